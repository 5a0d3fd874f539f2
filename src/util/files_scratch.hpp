// A job's own folder for the files it makes and removes again (a program's profile, a browser's
// downloads, an export's page and print), which a kill of the back end must not leave behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/unique_fd.hpp"

namespace halcyra::util {

// Why a folder may not hold this user's temporary files, or empty when it may: a place is
// taken only when its path is absolute and valid UTF-8 (children are handed it as text and in
// file:// URLs), it is a folder this user may write into, and it is this user's own or root's
// and, when anyone may write into it, sticky (as /tmp is). A folder others may write into
// without the sticky bit, or another user's, lets them rename what is made there away and put
// their own in its place.
std::string temporary_place_refusal(const std::filesystem::path& folder);

// The system's temporary folder, shared with the machine's other users: $TMPDIR (read as a
// set-user-ID program would, secure_getenv) when temporary_place_refusal takes it, else /tmp.
// A name kept there is own_temporary_folder's, a fresh one a ScratchFolder's.
std::filesystem::path system_temporary_folder();
// The same, with why $TMPDIR was passed over ("$TMPDIR VALUE (why)"; empty when it was taken or
// is unset), for a refusal that names each place tried.
std::filesystem::path system_temporary_folder(std::string& passed_over);

// A folder of a fixed name kept in the system's temporary folder (a profile, a renderer's
// files: "quentaro/mermaid", one name per level), this user's alone. Each level is made 0700
// where missing and opened without following a link (openat, O_NOFOLLOW); one found in its
// place is taken only when it is a real folder of this user with no group or other write, and
// is then narrowed to 0700. When the first level is not (another user made it first, or put a
// link there), "NAME-UID" beside it is used under the same rules; so another user can neither
// plant, read, swap nor redirect what is kept there. Throws FileError: EPERM when both names
// are another's, ELOOP or ENOTDIR for a link or a file at a deeper level.
struct OwnTemporaryFolder {
  std::filesystem::path path;
  UniqueFd fd;  // the folder, open (O_DIRECTORY), for names made and removed inside it
};
OwnTemporaryFolder own_temporary_folder(std::string_view name);
// The same rules with another shared folder as the base (the machine's /tmp, where the user's
// own temporary folder is too long for a child's sockets).
OwnTemporaryFolder own_temporary_folder(std::string_view name, const std::filesystem::path& base);

// An unlinked file for bytes that wait their turn (an answer spooled while its peer reads): in
// $TMPDIR where system_temporary_folder takes it, else /var/tmp (a disk, where /tmp may be memory), else /tmp; an unnamed file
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
