// Range requests for one object: the probe at open, which takes the size
// and the validator that pins the version, and the fetch of a range, which
// checks every answer against the pin and retries what is worth retrying.
#ifndef DISKIMAGE_REMOTE_RANGE_FETCH_H
#define DISKIMAGE_REMOTE_RANGE_FETCH_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "diskimage/remote/remote_request.h"

namespace diskimage_remote {

// What curl would take from the environment, read once when the object is
// opened, so that every request of it goes the same way.
struct transfer_environment {
  std::string proxy;       // for the URL's scheme; "" for none
  std::string no_proxy;    // hosts reached directly
  std::string netrc_file;  // $HOME/.netrc, or "" for curl's own choice
};

// The environment's settings for requests to `url`: http_proxy for http,
// https_proxy / HTTPS_PROXY for https, else all_proxy / ALL_PROXY; no_proxy /
// NO_PROXY; and the .netrc of $HOME.
transfer_environment capture_environment(const std::string &url);

// One object and the settings it was opened with.
struct remote_target {
  remote_request_auth request;
  remote_settings settings;
  transfer_environment environment;
};

// The version of the object fixed at open.
struct object_pin {
  uint64_t size = 0;
  std::string etag;           // a strong ETag, sent as If-Match; or empty
  std::string last_modified;  // sent as If-Unmodified-Since when there is no ETag
};

enum class fetch_outcome {
  ok,
  changed,    // the object is no longer the pinned version
  failed,     // a permanent failure, or the retries ran out
  cancelled,  // `cancel` was set
};

struct fetch_result {
  fetch_outcome outcome = fetch_outcome::ok;
  std::string error;  // for anything but ok: the display name, a colon, the reason
};

// Receives the bytes of a range in order; `at` is their offset in the object.
using range_sink = std::function<void(uint64_t at, const uint8_t *data, size_t count)>;

// Takes the size and the validator of the object (a one-byte range request).
fetch_result probe_object(const remote_target &target, object_pin &pin,
                          const std::atomic<bool> *cancel);

// Fetches bytes [offset, offset + length) of the pinned object into `sink`.
// A transfer cut short is resumed from the first byte missing.
fetch_result fetch_range(const remote_target &target, const object_pin &pin, uint64_t offset,
                         uint64_t length, const range_sink &sink,
                         const std::atomic<bool> *cancel);

}  // namespace diskimage_remote

#endif  // DISKIMAGE_REMOTE_RANGE_FETCH_H
