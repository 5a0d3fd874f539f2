// Work on entries inside a folder the user or a peer controls (a project, a repository, a
// destination): the folder is resolved once and held open, every way down is opened beneath it
// without following a link, and creates, writes, renames and removals happen relative to the
// folder held. A path checked and then used by name could be swapped for a link in between and
// lead the write out; a folder held open cannot.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {

// A way down that leaves the folder held: a link on the way (ELOOP), or ".." / an absolute
// path / a rename racing the look-up (EXDEV). Nothing was made or written. The text names the
// way asked for; callers that speak of a scope of their own catch it and say so.
class LeftFolderError : public FileError {
 public:
  LeftFolderError(int error_number, const std::filesystem::path& way);
};

// A missing folder on the way could not be made (a file in its place, no permission, a full
// disk): the errno of the refusal, the text "无法创建目录: " and the system's.
class FolderNotMadeError : public FileError {
 public:
  explicit FolderNotMadeError(int error_number);
};

// The folder itself, opened as named (links in the path followed: it is the place the caller
// chose and checked). Throws FileError ("无法访问目录: " and the system's text).
UniqueFd open_folder(const std::filesystem::path& folder);

// Opens the folder at `relative` beneath the folder held in `folder`, never following a link
// and never leaving it: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one component at
// a time with O_NOFOLLOW where the kernel lacks openat2. An empty way or "." answers the folder
// itself (a new descriptor). With create_missing, missing folders are made one at a time, each
// beneath the one opened before (mode 0777 less the umask). Throws LeftFolderError,
// FolderNotMadeError, or FileError ("无法访问目录: " and the system's text: ENOENT missing,
// ENOTDIR a file on the way).
UniqueFd open_folder_beneath(int folder, const std::filesystem::path& relative,
                             bool create_missing = false);

// A file's place beneath a folder: the file's own folder held open, reached from the root
// without following any link, and the file's name in it. Work done relative to `folder`
// stays there even when a folder on the way is swapped for a link afterwards.
struct PlaceBeneath {
  UniqueFd folder;
  std::string name;
  std::filesystem::path path;  // the root joined with the way down, for messages
};

// The place of `relative` (a way down ending in a name: no "..", not absolute, not empty)
// beneath the folder held in `root`; root_path is only for PlaceBeneath::path. Throws as
// open_folder_beneath does, LeftFolderError EXDEV for a way that names no entry inside.
PlaceBeneath place_beneath(int root, const std::filesystem::path& root_path,
                           const std::filesystem::path& relative, bool create_folders = false);

// The place of `target` beneath canonical_root, the place path_within_project checks (the
// target's existing folders resolved through links, the rest appended): the root is opened,
// then the way from it opened beneath as place_beneath does. Throws LeftFolderError EXDEV when
// that place lies outside the root, else as place_beneath.
PlaceBeneath place_beneath_root(const std::filesystem::path& canonical_root,
                                const std::filesystem::path& target, bool create_folders = false);

// place_beneath_root for a file that is written or read through a link at its name: a link
// there is followed once, when what it names lies inside the root too (and is reached beneath
// it the same way); one leading outside, or to another link, is LeftFolderError ELOOP.
PlaceBeneath file_place_beneath_root(const std::filesystem::path& canonical_root,
                                     const std::filesystem::path& target,
                                     bool create_folders = false);

// Makes the folder at `target` beneath canonical_root, as place_beneath_root reaches it with
// create_folders: every missing folder on the way, then the last, each made with mkdirat on the
// folder held before (mode 0777 less the umask), so a folder on the way swapped for a link
// meanwhile is refused (LeftFolderError) rather than made through. A folder already there (or
// a link at the name to one) is no failure. Throws as place_beneath_root does,
// NotRegularFileError for a named pipe, a socket or a device at the name, and
// FolderNotMadeError (ENOTDIR for a file there).
void make_folder_beneath_root(const std::filesystem::path& canonical_root,
                              const std::filesystem::path& target);

// The name of an entry of a held folder for a facility that takes a path (AtomicReplacement,
// open_regular_file, rename_without_replacing): "/proc/self/fd/N/NAME", which reaches the folder
// held whatever its path names now. Throws LeftFolderError EXDEV for a name that is no single
// entry ("", ".", "..", or one holding "/").
std::filesystem::path path_in_folder(int folder, std::string_view name);

// Writes bytes at the name in the held folder through AtomicReplacement with
// ReplaceOptions::at_name: the new content is an unnamed file in that folder, flushed and
// renamed over the name, so a kill leaves the old content whole; a link at the name is
// refused (LeftFolderError ELOOP) and one that appears there meanwhile is replaced, never
// followed; a named pipe, a socket or a device there is refused (NotRegularFileError); an
// existing file keeps its permission bits, and with options.owner_only the file is 0600. Answers a descriptor of the file written (invalid when none could be kept), which
// stays that file whatever later takes its name. Throws FileError.
UniqueFd write_file_beneath(int folder, std::string_view name, std::string_view bytes,
                            ReplaceOptions options = {});

// Opens the entry at the name in the held folder as open_regular_file does (flags as open(2)
// takes them; O_CREAT makes it with the mode less the umask), a link at the name never
// followed (LeftFolderError ELOOP). For reading, appending or writing a file in place.
UniqueFd open_file_beneath(int folder, std::string_view name, int flags, unsigned mode = 0666);

// Adds every byte at the end of the file at the name in the held folder (made with the mode
// less the umask when missing), as append_to_file does, a link at the name never followed.
void append_beneath(int folder, std::string_view name, std::string_view bytes,
                    unsigned mode = 0666);

// Kind of the entry at the name, a link not followed; ENOENT is none. Throws FileError.
enum class EntryKind { none, file, folder, link, other };
EntryKind entry_kind_beneath(int folder, std::string_view name);

// Removes the entry at the name in the held folder (a link itself, never what it names; a
// folder only with remove_folder, and only when empty). Throws FileError.
void remove_beneath(int folder, std::string_view name, bool remove_folder = false);

// Renames an entry of one held folder to a name in another (or the same), never through a
// link on either side; without replace the name must be free (rename_without_replacing).
// Throws FileError, EEXIST when the name is taken.
void rename_beneath(int from_folder, std::string_view from_name, int to_folder,
                    std::string_view to_name, bool replace = false);

namespace detail {
// Makes this process's walks take the component-by-component way, as on a kernel without
// openat2, while on is true. For tests only.
void force_walk_without_openat2_for_tests(bool on);
}  // namespace detail

}  // namespace halcyra::util
