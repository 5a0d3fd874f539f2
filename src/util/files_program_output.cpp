// A file another program writes by name, published over its target only once it succeeded.
#include <cerrno>

#include "util/files.hpp"

namespace halcyra::util {

ProgramOutput::ProgramOutput(const std::filesystem::path& target, ReplaceOptions options)
    : path_(target) {
  options.named = true;
  try {
    file_ = std::make_unique<AtomicReplacement>(target, options);
    path_ = file_->new_content_path();
  } catch (const FileError& e) {
    // Refusals the program meets too at the target: it is handed the target and words them.
    const int error = e.error_number();
    if (error != ENOENT && error != ENOTDIR && error != EACCES && error != EPERM &&
        error != EROFS && error != EISDIR)
      throw;
  }
}

ProgramOutput::~ProgramOutput() = default;

void ProgramOutput::publish() {
  if (file_) file_->commit();
  file_.reset();
}

}  // namespace halcyra::util
