// Images named by URL, as the commands see them: which names are URLs, how
// a URL is shown in messages (never with its user information, query or
// fragment, which may hold a password or a signature), and the one refusal
// of every command that would write to one.
#ifndef DSKTOOL_REMOTE_NAMES_H
#define DSKTOOL_REMOTE_NAMES_H

#include <string>
#include <string_view>
#include <vector>

namespace dsktool {

// True for names the remote file table opens itself (http://, https://,
// s3://).
bool is_url(const std::string &name);

// `name` as messages show it: a URL without "user:password@", "?query" and
// "#fragment"; any other name unchanged.
std::string shown_name(const std::string &name);

// `text` with every URL in it shown as shown_name() shows it: the remote
// table's one redaction (diskimage_remote_redact()).  The reporter passes
// every message through this, and the process title is made with it.
std::string hide_url_secrets(std::string_view text);

// The scheme of a name written as a URL whose scheme the remote table does
// not know ("htp" of "htp://host/disk.img"), or "".
std::string unknown_url_scheme(const std::string &name);

// "cannot write to a URL: https://host/disk.img (images named by URL are
// read only<hint>)".
std::string url_write_refusal(const std::string &name, std::string_view hint = {});

// Prints url_write_refusal() and ends the command (status 1) when `name`
// is a URL: for the files a command would write.
void refuse_url_output(const std::string &name, std::string_view hint = {});
void refuse_url_outputs(const std::vector<std::string> &names, std::string_view hint = {});

// Why the remote table could not open `name`, without the URL when the
// table's text begins with it; empty when it gave no reason.
std::string remote_open_reason(const std::string &name);

}  // namespace dsktool

#endif
