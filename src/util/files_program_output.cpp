// A file another program writes by name, published over its target only once it succeeded.
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "util/files.hpp"

namespace halcyra::util {

namespace {

// A name that asks the program for several files (an image sequence "img_%04d.png", a playlist
// whose segments are named after it): the program writes them under the target's own name.
bool names_several_files(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const std::string extension = path_dot_extension(name);
  return name.find('%') != std::string::npos || extension == ".m3u8" || extension == ".mpd";
}

}  // namespace

ProgramOutput::ProgramOutput(const std::filesystem::path& target, ReplaceOptions options)
    : path_(target) {
  // A device or a pipe is written as it is (nothing of it can be torn), and never opened here,
  // where a pipe without a reader would wait.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  if (names_several_files(target)) return;
  options.named = true;
  try {
    file_ = std::make_unique<AtomicReplacement>(target, options);
    path_ = file_->new_content_path();
  } catch (const FileError& e) {
    // Refusals the program meets too at the target: it is handed the target and words them.
    // Never a file of the user's it could write over: that one is saved through the facility.
    const int error = e.error_number();
    if (error != ENOENT && error != ENOTDIR && error != EACCES && error != EPERM &&
        error != EROFS && error != EISDIR)
      throw;
    if (S_ISREG(st.st_mode) && ::access(target.c_str(), W_OK) == 0) throw;
  }
}

ProgramOutput::~ProgramOutput() = default;

bool ProgramOutput::wrote_anything() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && st.st_size > 0;
}

void ProgramOutput::publish() {
  if (file_) file_->commit();
  file_.reset();
}

}  // namespace halcyra::util
