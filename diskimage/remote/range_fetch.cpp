// Range requests over libcurl (see range_fetch.h).  Each attempt checks the
// answer before it accepts a byte: 206 with exactly the Content-Range asked
// for, a Content-Length of that many bytes, no content coding, and the
// pinned validator; a 412, another size or another validator means the
// object changed.  Bodies longer than asked fail, shorter ones are resumed.
#include "diskimage/remote/range_fetch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "diskimage/remote/curl_session.h"
#include "diskimage/remote/transfer_stop.h"

namespace diskimage_remote {
namespace {

using namespace std::chrono_literals;

// A request that moves fewer bytes a second than this for --url-timeout
// seconds has stalled.
constexpr long kLowSpeedBytes = 1024;

// protocol: the answer is not what was asked for (a coding, a length);
// tried once more, then fatal.
enum class verdict { ok, changed, fatal, retry, protocol, cancelled };

// A default-built value means the answer is acceptable, so "return {}" in classify and run_attempt
// reads as success. The text in why goes into the final error message once finish has put the
// object's display name before it.
struct answer_check {
  verdict v = verdict::ok;
  std::string why;
  std::chrono::milliseconds wait{0};  // retry: the server's Retry-After
};

// Compares without regard to ASCII case, since HTTP header names and coding names may arrive in
// any case. The cast to unsigned char matters: std::tolower has undefined behaviour for the
// negative values a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Returns a view into the same characters, so the result lives no longer than its argument. CR and
// LF are stripped at the back because libcurl hands over header lines with their line ending still
// attached.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The phrase comes from this table and not from the server, as HTTP/2 answers carry none. A status
// that is not listed gives "", never NULL, and status_words then prints the bare number, for
// example "HTTP 418".
const char *reason_phrase(long status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_words(long status) {
  std::string words = "HTTP " + std::to_string(status);
  if (const char *reason = reason_phrase(status); *reason != '\0') words += std::string(" ") + reason;
  return words;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), or "bytes */TOTAL".
struct content_range {
  // Stays false until the whole text has been read. After a failed parse other fields may already
  // be filled, so callers must test this one first.
  bool valid = false;
  bool has_span = false;
  // Both ends are inclusive, as in the header: 0-0 is one byte.
  uint64_t first = 0, last = 0;
  bool has_total = false;
  uint64_t total = 0;
};

// Accepts plain decimal digits alone: no sign, no blanks, no empty text. The limit of 19 digits
// rules out overflow, because 9999999999999999999 is still below the largest uint64_t,
// 18446744073709551615. On failure value may hold a partial number and must not be used.
bool parse_number(std::string_view text, uint64_t &value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

content_range parse_content_range(std::string_view text) {
  content_range r;
  if (text.size() < 6 || !iequals(text.substr(0, 6), "bytes ")) return r;
  text = trim(text.substr(6));
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return r;
  const std::string_view span = text.substr(0, slash), total = text.substr(slash + 1);
  if (total != "*") {
    if (!parse_number(total, r.total)) return r;
    r.has_total = true;
  }
  if (span != "*") {
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos || !parse_number(span.substr(0, dash), r.first) ||
        !parse_number(span.substr(dash + 1), r.last) || r.last < r.first)
      return r;
    r.has_span = true;
  }
  r.valid = true;
  return r;
}

// One request: what was asked, what came back, where the bytes go.
struct attempt {
  // asked
  uint64_t first = 0;
  // The bytes still missing, not the length of the caller's whole read: with_retries shrinks it by
  // what earlier attempts delivered.
  uint64_t length = 0;
  const object_pin *pin = nullptr;  // NULL for the probe
  // Called from on_body while curl_easy_perform is running on this thread's handle. It must not
  // start another transfer on the same thread, since thread_easy_handle would reset the handle in
  // use.
  const range_sink *sink = nullptr;
  const std::atomic<bool> *cancel = nullptr;
  // answered
  long status = 0;
  std::string content_range_text, etag, last_modified, content_encoding, transfer_encoding,
      location, retry_after;
  int64_t content_length = -1;  // -1: no Content-Length
  // progress
  bool checked = false;
  // Holds the judgement of the answer once checked is set. on_body may later replace an ok with a
  // protocol error when too many bytes arrive.
  answer_check check;
  // Never exceeds length: on_body refuses a chunk that would pass it before counting any of that
  // chunk.
  uint64_t received = 0;
  uint64_t total = 0;   // the probe: the object's size
  bool empty = false;   // the probe: the object has no bytes at all

  // Forgets the headers of an answer that a redirect replaced.
  void new_answer() {
    // Without this, a header present in the first answer but absent from the next, such as an ETag
    // on a redirect, would be judged as part of the final one. The request fields and the progress
    // counters are left alone.
    status = 0;
    content_length = -1;
    for (std::string *field : {&content_range_text, &etag, &last_modified, &content_encoding,
                               &transfer_encoding, &location, &retry_after})
      field->clear();
  }
};

// Joins the process-wide stop with the caller's own flag, which may be NULL. Relaxed order is
// enough because the flag is a bare signal; no other data is read on the strength of it.
bool cancelled(const std::atomic<bool> *cancel) {
  return transfers_stopped() || (cancel != nullptr && cancel->load(std::memory_order_relaxed));
}

// Retry-After as a wait: delta-seconds or an HTTP date; 0 when absent or
// unreadable.  Capped at a day (the read's budget caps it much lower).
std::chrono::milliseconds retry_after_wait(const std::string &text) {
  // "120" gives two minutes. Text that is not a number is tried as a date and turned into the
  // distance from the local clock, so a date already past means no extra wait. The cap turns
  // "100000" into 86400 seconds.
  uint64_t seconds = 0;
  if (text.empty()) return 0ms;
  if (!parse_number(text, seconds)) {
    const time_t when = curl_getdate(text.c_str(), nullptr);
    const time_t now = std::time(nullptr);
    if (when == -1 || when <= now) return 0ms;
    seconds = static_cast<uint64_t>(when - now);
  }
  return std::chrono::seconds(std::min<uint64_t>(seconds, 86400));
}

// A body is used only as sent: no content coding (the request accepts
// identity only) and no transfer coding but chunked, which libcurl undoes.
std::string coding_refusal(const attempt &a) {
  if (!a.content_encoding.empty() && !iequals(a.content_encoding, "identity"))
    return "the server sent the bytes with Content-Encoding: " + a.content_encoding +
           ", though the request accepts identity only";
  if (!a.transfer_encoding.empty() && !iequals(a.transfer_encoding, "chunked") &&
      !iequals(a.transfer_encoding, "identity"))
    return "the server sent the bytes with Transfer-Encoding: " + a.transfer_encoding +
           ", which is not used for images";
  return {};
}

// Reached for a 3xx that libcurl did not follow: a signed request, for which following is switched
// off, or an answer that gives no address to go to.
std::string redirect_words(const attempt &a, const remote_request_auth &request) {
  std::string words = status_words(a.status);
  if (a.location.empty()) return words + " without a Location";
  words += " to " + display_url(a.location);
  if (!request.aws_sigv4.empty())
    words += ": a signed request is never sent on to another address (is the endpoint or the region right?)";
  return words;
}

// Judges the answer from its status and headers, before a body byte reaches the sink. The order
// counts: signs that the object changed are tested before the span, so a replaced object is
// reported as changed and not as a server that answered the wrong range.
answer_check classify(attempt &a, const remote_request_auth &request) {
  const long s = a.status;
  if (s == 412) return {verdict::changed, "the object changed on the server while open"};
  if (s == 206 || s == 416) {
    const content_range cr = parse_content_range(a.content_range_text);
    if (!cr.valid) return {verdict::fatal, status_words(s) + " without a usable Content-Range"};
    if (s == 416) {
      if (a.pin == nullptr && cr.has_total && cr.total == 0) {  // probe of an empty object
        a.empty = true;
        return {};
      }
      return {verdict::changed, "the object changed on the server while open (it is shorter now)"};
    }
    if (std::string refusal = coding_refusal(a); !refusal.empty()) return {verdict::protocol, refusal};
    if (!cr.has_span) return {verdict::fatal, "HTTP 206 without a byte range"};
    // A validator is compared when the answer repeats it; a server that leaves it out is still
    // held by the If-Match or If-Unmodified-Since that run_attempt sent. Last-Modified counts only
    // when no ETag was pinned.
    if (a.pin != nullptr) {
      if (cr.has_total && cr.total != a.pin->size)
        return {verdict::changed, "the object changed on the server while open (its size differs)"};
      if (!a.pin->etag.empty() && !a.etag.empty() && a.etag != a.pin->etag)
        return {verdict::changed, "the object changed on the server while open (its ETag differs)"};
      if (a.pin->etag.empty() && !a.last_modified.empty() && a.last_modified != a.pin->last_modified)
        return {verdict::changed, "the object changed on the server while open (Last-Modified differs)"};
    } else if (!cr.has_total) {
      return {verdict::fatal, "the server does not give the object's size"};
    } else {
      a.total = cr.total;
    }
    // The span must match exactly. A request for 1000-1499 of a 1200-byte object is commonly
    // answered with 1000-1199 and fails here, so callers have to keep their ranges within the
    // pinned size.
    if (cr.first != a.first || cr.last != a.first + a.length - 1)
      return {verdict::fatal, "the server answered bytes " + std::to_string(cr.first) + "-" +
                                  std::to_string(cr.last) + " to a request for " +
                                  std::to_string(a.first) + "-" +
                                  std::to_string(a.first + a.length - 1)};
    if (a.content_length >= 0 && static_cast<uint64_t>(a.content_length) != a.length)
      return {verdict::protocol, "HTTP 206 with Content-Length " + std::to_string(a.content_length) +
                                     " for the " + std::to_string(a.length) +
                                     " bytes of its Content-Range"};
    return {};
  }
  // A 200 means the server ignored the Range header and is sending the object from its first byte.
  // Taking those bytes would put them at the wrong offset, so the answer is refused even though
  // the request succeeded.
  if (s >= 200 && s < 300) return {verdict::fatal, "the server does not answer range requests (" + status_words(s) + ")"};
  if (s >= 300 && s < 400) return {verdict::fatal, redirect_words(a, request)};
  if ((s == 401 || s == 403) && !request.unsigned_note.empty())
    return {verdict::fatal, status_words(s) + ": " + request.unsigned_note};
  // These may pass with time, so they are the statuses that lead to another attempt, along with
  // any wait the server asked for. Everything left over, such as 404, would be answered the same
  // way again.
  if (s >= 500 || s == 408 || s == 429) return {verdict::retry, status_words(s), retry_after_wait(a.retry_after)};
  return {verdict::fatal, status_words(s)};
}

// The user pointer handed to the three libcurl callbacks. It lives on run_attempt's stack, so the
// callbacks may use it only while curl_easy_perform runs.
struct transfer {
  attempt *a;
  const remote_request_auth *request;
};

// Called by libcurl once per header line; the values are copied because the buffer is not kept.
// Returning anything but n would abort the transfer, so lines without a colon, including the blank
// line that ends the headers, are passed over.
size_t on_header(char *data, size_t size, size_t count, void *user) {
  attempt &a = *static_cast<transfer *>(user)->a;
  const size_t n = size * count;
  const std::string_view line = trim(std::string_view(data, n));
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {  // a new answer (after a redirect too)
    a.new_answer();
    // Takes the three characters after the first blank, which works for "HTTP/1.1 206 Partial
    // Content" as well as for "HTTP/2 206".
    const size_t space = line.find(' ');
    uint64_t code = 0;
    if (space != std::string_view::npos && parse_number(line.substr(space + 1, 3), code))
      a.status = static_cast<long>(code);
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
  if (iequals(name, "content-range")) a.content_range_text = value;
  else if (iequals(name, "etag")) a.etag = value;
  else if (iequals(name, "last-modified")) a.last_modified = value;
  else if (iequals(name, "content-encoding")) a.content_encoding = value;
  else if (iequals(name, "transfer-encoding")) a.transfer_encoding = value;
  else if (iequals(name, "location")) a.location = value;
  else if (iequals(name, "retry-after")) a.retry_after = value;
  else if (iequals(name, "content-length")) {
    uint64_t length = 0;
    a.content_length = parse_number(value, length) ? static_cast<int64_t>(length) : -2;
  }
  return n;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  const transfer &t = *static_cast<transfer *>(user);
  attempt &a = *t.a;
  const size_t n = size * count;
  // The headers are complete when the first body bytes arrive, so this is the earliest point to
  // judge them. Later chunks reuse the stored result.
  if (!a.checked) {
    a.check = classify(a, *t.request);
    a.checked = true;
  }
  if (a.check.v != verdict::ok) return 0;  // aborts the transfer; nothing accepted
  // Written as a subtraction so that it cannot overflow; received is never above length. A chunk
  // that goes too far is refused whole, not cut to fit: with 100 bytes missing, a chunk of 150
  // delivers nothing.
  if (n > a.length - a.received) {
    a.check = {verdict::protocol, "the server sent more bytes than the range asked for"};
    return 0;
  }
  // The offset is absolute within the object. Bytes reach the sink as they come and stay delivered
  // if the attempt fails later, which is why received must advance by exactly what was passed on.
  if (a.sink != nullptr) (*a.sink)(a.first + a.received, reinterpret_cast<const uint8_t *>(data), n);
  a.received += n;
  return n;
}

// libcurl calls this regularly, also while no data moves, so a stalled transfer can be stopped
// too. A non-zero result ends curl_easy_perform with an error, and run_attempt then reports the
// stop instead of that error.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancelled(static_cast<const transfer *>(user)->a->cancel) ? 1 : 0;
}

// Errors that come from the URL, the certificates, the login or the local libcurl, which another
// attempt would meet again. Codes not listed, such as a refused or broken connection, are retried.
bool permanent(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_NOT_BUILT_IN:
      return true;
    default:
      return false;
  }
}

struct slist_deleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// Cuts to tenths without rounding: 2350 ms gives 23 tenths and prints "2.3 s".
std::string seconds_text(std::chrono::steady_clock::duration d) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// Runs one request and judges it; `a.received` counts the bytes accepted.
// `limit` bounds the whole request (connecting included); zero: none.
answer_check run_attempt(const remote_target &target, attempt &a, std::chrono::milliseconds limit) {
  // The handle comes back reset to libcurl's defaults, so every option a request depends on has to
  // be set again below. What survives from earlier requests is the open connections.
  CURL *h = thread_easy_handle();
  if (h == nullptr) return {verdict::fatal, "cannot start a transfer (libcurl)"};
  const remote_settings &s = target.settings;
  const remote_request_auth &r = target.request;
  char error_text[CURL_ERROR_SIZE] = {};
  // Both ends are inclusive: first 1000 and length 500 give "1000-1499".
  const std::string range = std::to_string(a.first) + "-" + std::to_string(a.first + a.length - 1);
  std::unique_ptr<curl_slist, slist_deleter> headers;
  const auto add_header = [&headers](const std::string &line) {
    if (curl_slist *next = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      // curl_slist_append returns the head of the list, normally the same pointer the unique_ptr
      // holds. Ownership has to be released first, or reset would free the list it is about to
      // keep.
      headers.reset(next);
    }
  };
  // Bytes are taken as sent: a server must not compress them on its own.
  add_header("Accept-Encoding: identity");
  // The probe has no pin and sends no condition. Otherwise one of the two validators is set, as
  // probe_object fails when it finds neither, and the server answers 412 if the object no longer
  // matches it.
  if (a.pin != nullptr) {
    if (!a.pin->etag.empty()) add_header("If-Match: " + a.pin->etag);
    else add_header("If-Unmodified-Since: " + a.pin->last_modified);
  }
  for (const std::string &line : r.headers) add_header(line);
  transfer t{&a, &r};

  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // https stays https; a signed request is sent to its own address only
  // (its signature and token would go wherever a redirect points).
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, has_scheme(r.url, "https") ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.aws_sigv4.empty() ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 8L);
  // Keeps libcurl from using signals for its timeouts, which is not sound in a process where
  // several threads run transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  if (s.timeout_seconds > 0) {  // a stall or a trickle ends the request early
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.timeout_seconds));
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.insecure ? 0L : 1L);
  // 2 is the value that makes libcurl compare the certificate with the host name; it is not a
  // plain on/off switch.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.insecure ? 0L : 2L);
  if (!s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
  const transfer_environment &e = target.environment;
  // Set even when empty: an explicit "" stops libcurl from looking up the proxy variables itself,
  // so the values captured earlier stay in force.
  curl_easy_setopt(h, CURLOPT_PROXY, e.proxy.c_str());  // "": none
  if (!e.no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, e.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
  if (!e.netrc_file.empty()) curl_easy_setopt(h, CURLOPT_NETRC_FILE, e.netrc_file.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "libdiskimage_remote/1");
  if (!r.userpwd.empty()) curl_easy_setopt(h, CURLOPT_USERPWD, r.userpwd.c_str());
  // libcurl signs with the user name and password given through CURLOPT_USERPWD as key and secret.
  if (!r.aws_sigv4.empty()) curl_easy_setopt(h, CURLOPT_AWS_SIGV4, r.aws_sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call, while error_text and the header list do not. libcurl keeps
  // plain pointers to both, so they are detached before they go out of scope.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // Tested before rc, because a refusal in on_body shows up in rc as a mere write error. The
  // stored check has the real cause.
  if (a.checked && a.check.v != verdict::ok) return a.check;
  if (cancelled(a.cancel)) return {verdict::cancelled, "the transfer was stopped"};
  if (rc != CURLE_OK) {
    // libcurl reports a redirect to a scheme it may not follow as an unsupported protocol. The 3xx
    // status still on record tells this case from a bad scheme in the original URL.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && a.status >= 300 && a.status < 400)
      return {verdict::fatal, status_words(a.status) + " to " + display_url(a.location) +
                                  ": an https:// image is read over https only"};
    // Covers both the limit on the whole request and the low-speed rule, as libcurl uses one code
    // for them. Bytes that did arrive are kept, and the next attempt resumes after them.
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return {verdict::retry, "no complete answer in " +
                                  seconds_text(std::chrono::steady_clock::now() - started) + " (" +
                                  std::to_string(a.received) + " of " + std::to_string(a.length) +
                                  " bytes arrived)"};
    std::string why = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return {permanent(rc) ? verdict::fatal : verdict::retry, why};
  }
  // No body byte came, so on_body never judged the answer. An error status with an empty body ends
  // up here.
  if (!a.checked) {
    a.check = classify(a, r);
    a.checked = true;
    if (a.check.v != verdict::ok) return a.check;
  }
  // A body can end early without an error from libcurl, for instance when it is chunked and its
  // length was not announced. The rest is then fetched by another attempt.
  if (a.received < a.length && !a.empty)
    return {verdict::retry, "the server sent " + std::to_string(a.received) + " of " +
                                std::to_string(a.length) + " bytes"};
  return {};
}

// Waits `delay`, or less when the transfers are stopped meanwhile.
void back_off(std::chrono::milliseconds delay, const std::atomic<bool> *cancel) {
  // Sleeps in slices of at most 20 ms, so a stop is noticed quickly even during a long
  // Retry-After.
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (cancelled(cancel)) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        20ms, until - std::chrono::steady_clock::now()));
  }
}

fetch_result finish(const remote_target &target, verdict v, const std::string &why) {
  fetch_result result;
  // A retry verdict that arrives here has run out of attempts or time, so it falls under default
  // and counts as failed.
  switch (v) {
    case verdict::ok: return result;
    case verdict::changed: result.outcome = fetch_outcome::changed; break;
    case verdict::cancelled: result.outcome = fetch_outcome::cancelled; break;
    default: result.outcome = fetch_outcome::failed; break;
  }
  result.error = target.request.display_name + ": " + why;
  return result;
}

std::string attempts_text(uint32_t attempts) {
  return attempts > 1 ? " after " + std::to_string(attempts) + " attempts" : std::string();
}

// Runs attempts for [offset, offset + length) until it is done, fails for
// good, the retries run out or the read's budget is spent.  An attempt that
// moved bytes restarts the count of retries (a resumed transfer is making
// progress), but not the budget: timeout x (retries + 1) from the first
// attempt, back-offs and Retry-After waits included, bounds the whole read.
// A protocol error (a body not as asked for) is tried once more at most.
template <typename Prepare, typename Accept>
fetch_result with_retries(const remote_target &target, uint64_t offset, uint64_t length,
                          Prepare &&prepare, Accept &&accept) {
  using clock = std::chrono::steady_clock;
  const remote_settings &s = target.settings;
  const bool bounded = s.timeout_seconds > 0;
  const std::chrono::milliseconds per_request = std::chrono::seconds(s.timeout_seconds);
  // With a timeout of 30 seconds and 5 retries this is 180 seconds. The retries are widened to 64
  // bits before the addition so that the largest uint32_t does not wrap to 0. With a timeout of 0
  // the budget is 0 too, and bounded keeps it from being applied.
  const std::chrono::milliseconds budget = per_request * (static_cast<int64_t>(s.retries) + 1);
  const clock::time_point deadline = clock::now() + budget;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  };
  uint64_t done = 0;
  // attempts counts every request and is used for messages; failures counts those since bytes last
  // moved and is what the retry limit looks at. protocol_errors is not reset by progress.
  uint32_t attempts = 0, failures = 0, protocol_errors = 0;
  std::chrono::milliseconds delay = 100ms;
  for (;;) {
    attempt a;
    // Resumes after the bytes already delivered: a read of 500 bytes at 1000 that got 200 goes on
    // with 1200-1499.
    a.first = offset + done;
    a.length = length - done;
    prepare(a);
    if (cancelled(a.cancel)) return finish(target, verdict::cancelled, "the transfer was stopped");
    // The request gets its own timeout or what is left of the budget, whichever is shorter. At
    // least 1 ms is kept because libcurl takes 0 as no limit, which would turn a spent budget into
    // an endless request.
    const std::chrono::milliseconds limit = bounded ? std::max(1ms, std::min(per_request, left())) : 0ms;
    answer_check check = run_attempt(target, a, limit);
    ++attempts;
    // Added whatever the verdict, since the sink already has these bytes.
    done += a.received;
    if (check.v == verdict::ok) accept(a);
    if (check.v == verdict::protocol) {
      // The first protocol error becomes an ordinary retry and also uses up one of the retries;
      // with retries set to 0 it already ends the read below.
      check.v = ++protocol_errors > 1 ? verdict::fatal : verdict::retry;
      if (check.v == verdict::fatal) check.why += attempts_text(attempts);
    }
    if (check.v != verdict::retry) return finish(target, check.v, check.why);
    if (a.received > 0) {
      failures = 0;
      delay = 100ms;
    }
    // With 5 retries the sixth failure in a row ends the read, hence "after 6 attempts".
    if (++failures > s.retries) return finish(target, check.v, check.why + attempts_text(attempts));
    const std::chrono::milliseconds wait = std::max(delay, check.wait);
    // Fails now instead of sleeping through a wait that would end past the deadline. This case
    // comes before the general one so that the message can name the server's demand.
    if (bounded && check.wait > 0ms && check.wait >= left())
      return finish(target, check.v,
                    check.why + attempts_text(attempts) + "; it asks to wait " +
                        seconds_text(check.wait) + ", more than is left of the " +
                        seconds_text(budget) + " one read may take");
    if (bounded && wait >= left())
      return finish(target, check.v,
                    check.why + attempts_text(attempts) + ", in the " + seconds_text(budget) +
                        " one read may take");
    back_off(wait, a.cancel);
    // Without progress the waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
    delay = std::min<std::chrono::milliseconds>(delay * 2, 5000ms);
  }
}

// Returns the first variable that is set and not empty, so an empty https_proxy falls through to
// the next name. The value is copied, as a later change of the environment may invalidate what
// getenv returned.
std::string first_set(std::initializer_list<const char *> names) {
  for (const char *name : names)
    if (const char *value = std::getenv(name); value != nullptr && *value != '\0') return value;
  return {};
}

}  // namespace

// Reads the environment once into plain strings that run_attempt uses for its requests. The proxy
// for the URL's own scheme wins over all_proxy. Without HOME the netrc path stays empty and
// libcurl is left to its default.
transfer_environment capture_environment(const std::string &url) {
  transfer_environment e;
  // As curl: http_proxy only in lower case (HTTP_PROXY may come from a CGI
  // request's Proxy header).
  e.proxy = has_scheme(url, "https") ? first_set({"https_proxy", "HTTPS_PROXY"}) : first_set({"http_proxy"});
  if (e.proxy.empty()) e.proxy = first_set({"all_proxy", "ALL_PROXY"});
  e.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0')
    e.netrc_file = std::string(home) + "/.netrc";
  return e;
}

// Asks for the single byte 0-0, as the Content-Range of the answer carries the full size: "bytes
// 0-0/1048576" gives 1048576. The byte itself is dropped, since no sink is set.
fetch_result probe_object(const remote_target &target, object_pin &pin,
                          const std::atomic<bool> *cancel) {
  pin = object_pin{};
  std::string etag, last_modified;
  fetch_result result = with_retries(
      target, 0, 1, [&](attempt &a) { a.cancel = cancel; },
      [&](const attempt &a) {
        // Runs only for an accepted answer, so size and validators come from the same one and
        // never from a failed attempt.
        pin.size = a.empty ? 0 : a.total;
        etag = a.etag;
        last_modified = a.last_modified;
      });
  if (result.outcome != fetch_outcome::ok) return result;
  // If-Match compares strongly: a weak ETag would never match.
  if (!etag.empty() && etag.rfind("W/", 0) != 0) pin.etag = etag;
  else if (!last_modified.empty()) pin.last_modified = last_modified;
  else {
    // Reached when the ETag is missing or weak, such as W/"abc", and there is no Last-Modified.
    // Later ranges would have nothing to compare with, so the open is refused here.
    result.outcome = fetch_outcome::failed;
    result.error = target.request.display_name +
                   ": the server gives neither a strong ETag nor Last-Modified, so a change of the "
                   "object could not be noticed";
  }
  return result;
}

// Blocks until the range is complete or has failed for good. On failure the sink may already have
// received a leading part of the range, so the caller must look at the outcome before using the
// data.
fetch_result fetch_range(const remote_target &target, const object_pin &pin, uint64_t offset,
                         uint64_t length, const range_sink &sink,
                         const std::atomic<bool> *cancel) {
  // An empty range cannot be written in HTTP, where both ends are inclusive: offset 1000 with
  // length 0 would become "1000-999".
  if (length == 0) return {};
  return with_retries(target, offset, length, [&](attempt &a) {
    // Plain pointers to the caller's objects are enough, because with_retries does not return
    // before the last attempt is over. Nothing is left for the accept step to do, as the sink has
    // taken the bytes by then.
    a.pin = &pin;
    a.sink = &sink;
    a.cancel = cancel;
  }, [](const attempt &) {});
}

}  // namespace diskimage_remote
