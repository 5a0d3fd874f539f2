// A job's own folder for the files it makes and removes again (a program's profile, a browser's
// downloads, an export's page and print), which a kill of the back end must not leave behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/unique_fd.hpp"

namespace halcyra::util {

// The system's temporary folder ($TMPDIR, else /tmp), shared with the machine's other users.
std::filesystem::path system_temporary_folder();

// An unlinked file for bytes that wait their turn (an answer spooled while its peer reads): in
// $TMPDIR, else /var/tmp (a disk, where /tmp may be memory), else /tmp; an unnamed file
// (O_TMPFILE), or on a file system without them a named one unlinked at once, so nothing of it
// outlives its descriptor. Invalid when none can be made.
UniqueFd unnamed_scratch_file();

// A folder made under a fresh name (the prefix and 8 hex digits) in the parent folder:
// owner-only (0700), never one found in its place, held locked while
// the object lives and recorded among the temporaries a kill would leave, so the next start
// removes it (remove_recorded_temporaries); removed with what it holds, links not followed, when
// the object goes. Throws FileError (its errno only, for the caller's words).
class ScratchFolder {
 public:
  ScratchFolder(const std::filesystem::path& parent, std::string_view prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder, open (O_DIRECTORY), for names made inside it without following a link.
  int fd() const { return fd_.get(); }
  // The folder was renamed to a name of its own (a tree published): it stays, and so does
  // nothing of its record.
  void kept();

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

}  // namespace halcyra::util
