/*
 * The library's own parser decides which texts are valid, and the option's check runs it during
 * command-line parsing, so an accepted text converts again later.
 */
#include "write_compression_option.h"

#include <CLI/CLI.hpp>

#include "diskimage/diskimage.h"

namespace dsktool {

bool parse_write_compression(const std::string &text, uint32_t &form) {
  return diskimage_parse_write_form(text.c_str(), &form) == DISKIMAGE_ERR_NONE;
}

CLI::Option *add_write_compression_option(CLI::App *command, std::string &value) {
  // The help only names the default: without the option, `value` keeps what the caller put there,
  // unchecked.
  return command
      ->add_option("--write-compression", value,
                   "when written blocks are deflated (--deflate): level, each before its write "
                   "is acknowledged; fast, none: blocks are stored raw and deflated in the "
                   "background once writes pause for 100 ms (or 1 GiB of them waits), and at "
                   "the latest when the image is closed; auto, raw only while deflating them "
                   "would be over half of the server's processor time (default " +
                       std::string(kWriteCompressionDefault) + ")")
      ->check([](const std::string &text) {
        // `form` is discarded, as only the text is kept; CLI11 takes an empty string as success
        // and any other as the error message.
        uint32_t form = 0;
        return parse_write_compression(text, form) ? std::string()
                                                   : std::string(DISKIMAGE_WRITE_FORM_OPTION_TEXT);
      });
}

}  // namespace dsktool
