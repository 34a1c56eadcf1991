// A new file written under a temporary name beside its target and renamed
// over the target only when complete, so that the target is either its old
// self or the finished new file, never a partial one.
#ifndef DSKTOOL_REPLACEMENT_FILE_H
#define DSKTOOL_REPLACEMENT_FILE_H

#include <string>

namespace dsktool {

class ReplacementFile {
 public:
  // Nothing is created yet.
  explicit ReplacementFile(std::string target);
  // Removes the temporary file unless commit() succeeded.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile &) = delete;
  ReplacementFile &operator=(const ReplacementFile &) = delete;

  // Creates an empty temporary file ".NAME.XXXXXX" in the target's
  // directory, with the target's permissions, or for a new target those a
  // new file gets (0666 less the umask).
  // False with a message for the user in `error`.
  bool create(std::string &error);
  // The temporary file's name, to be written through the library.
  const std::string &path() const { return temp_; }
  const std::string &target() const { return target_; }
  // Renames the temporary file over the target.  False with a message in
  // `error`; the temporary file is then removed by the destructor.
  bool commit(std::string &error);

 private:
  std::string target_;
  std::string temp_;
  bool committed_ = false;
};

}  // namespace dsktool

#endif
