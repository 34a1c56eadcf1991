// The one rule for showing names that may hold secrets: a URL's user
// information ("user:password@"), query ("?X-Amz-Signature=...") and
// fragment never appear in any text this project shows -- messages, JSON
// fields, Python reprs, log lines, process titles.
//
// A URL, in a text, is a run that starts with a scheme (a letter, then
// letters, digits, '+', '-' or '.') right after the start or a character
// that is not a letter or digit, then "://", and ends at the next blank,
// quote or control character; a final ':', ',', ';' or ')' stays outside
// it (a URL at the end of a sentence, or before the colon of a message).
// Every scheme counts, known or not: a mistyped "htp://user:pw@host/x" is
// shown without its password too.
#ifndef DISKIMAGE_REMOTE_URL_REDACTION_H
#define DISKIMAGE_REMOTE_URL_REDACTION_H

#include <string>
#include <string_view>

namespace diskimage_remote {

// One URL as shown: scheme, host, port and path ("https://host/disk.img").
// Text without "://" loses only a query and a fragment.
std::string display_url(std::string_view url);

// `text` with every URL in it shown as display_url() shows it; the rest
// unchanged.
std::string redact_urls(std::string_view text);

}  // namespace diskimage_remote

#endif  // DISKIMAGE_REMOTE_URL_REDACTION_H
