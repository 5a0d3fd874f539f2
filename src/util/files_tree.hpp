// Folder trees copied and moved whole or not at all: a tree is built under a hidden name beside
// its target and takes the target's name in one step at the end, and a move removes from its
// source only what it copied, unchanged.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::util {

// What a tree copy copied: each entry of the source below its top, in the order copied (a folder
// before what it holds), with what told that version of it from any other when it was read
// (links not followed).
struct CopiedEntry {
  enum class Kind { folder, file, link };
  std::filesystem::path relative;  // below the source's top
  Kind kind = Kind::file;
  dev_t device = 0;
  ino_t inode = 0;
  FileVersion version;
  bool operator==(const CopiedEntry&) const = default;
};

struct TreeCopyOptions {
  // Every file and folder of the copy forced to the disk before it takes its name (a move,
  // which then removes the source); without it a kill of the process still leaves the whole
  // tree or none.
  bool flush = false;
  // Links in the source followed: a link to a folder copied as that folder's tree, one to a
  // file as its content (a dangling one fails). Without it a link is copied as a link.
  bool follow_links = false;
};

// A copy of a folder's tree published under the target's name in one step. The tree is built
// under ".NAME.tmp-XXXXXXXX" beside the target (the write facility's form, marked with
// kReplacementMark where the file system takes attributes, locked, and recorded among the
// temporaries a kill would leave, record_temporary), its folders made, each regular file copied through
// copy_file_atomically (so as the version it was when opened, else SourceChangedError), links
// kept as links (never followed); then, unless something of the source changed or was added
// meanwhile (SourceChangedError), it is renamed to the target only while that name is free
// (FileError EEXIST otherwise, and nothing replaced). Anything but a folder, a regular file or a
// link (a pipe, a device) has no copy (FileError ENOTSUP). A failure or a kill leaves nothing
// under the target's name; what a kill leaves hidden goes with the next tree copy or start
// (remove_recorded_temporaries). A target inside the source is refused (FileError EINVAL). Answers
// what was copied. Throws FileError, SourceChangedError.
std::vector<CopiedEntry> copy_tree_atomically(const std::filesystem::path& source,
                                              const std::filesystem::path& target,
                                              TreeCopyOptions options = {});

// Copies the folder's tree at source into target, merging: where nothing is at the target the
// tree is published whole (copy_tree_atomically); an existing folder there keeps what it holds
// and takes each entry the same way (a folder merged, a file replaced whole through
// copy_file_atomically, so a failure or a kill leaves the older file as it was; a link, unless
// followed, as a link, over a file or link of its name in one rename). Answers what was copied
// (relative to the source's top, a folder before what it holds). Throws FileError (ENOTDIR for a
// folder whose place a file holds, EISDIR for a file or link whose place a folder holds),
// SourceChangedError.
std::vector<CopiedEntry> copy_tree_merging(const std::filesystem::path& source,
                                           const std::filesystem::path& target,
                                           TreeCopyOptions options = {});

// A move of a tree (or of one regular file or link) onto another file system, whose source part
// stayed where it was because it changed after it was copied: a newer version of a file, or an
// entry added in the source meanwhile. The target holds the copy of the rest (and of the older
// version of a changed file).
class MovePartlyDoneError : public Error {
 public:
  MovePartlyDoneError(std::size_t left, const std::filesystem::path& first_left);
  std::size_t left() const { return left_; }

 private:
  std::size_t left_;
};

// Moves the folder's tree, a regular file or a link at source to target, which lie on different
// file systems: copied (a tree through copy_tree_atomically, a file through copy_file_atomically,
// both forced to the disk with their folders before the source is touched), published only
// while the target's name is free, and then each source entry removed only when it is still the
// version that was copied (the same device, inode, size, modification and change times): a
// source changed before the copy was published publishes nothing (SourceChangedError, the
// source whole); one changed or added after that stays in the source, with its folders, and the
// move throws MovePartlyDoneError naming it. Throws FileError, SourceChangedError,
// MovePartlyDoneError.
void move_across_file_systems(const std::filesystem::path& source,
                              const std::filesystem::path& target);

// A move that takes what is at the target as a copy would (the workflow's move where a rename
// cannot: onto another file system or a folder that holds entries): a free target as
// move_across_file_systems; a folder merged into the folder there (copy_tree_merging, links kept
// as links, everything flushed), a file or link over the file or link there; then each source
// entry removed only while it is still the version copied (several names of one file all go),
// so what another program wrote or added meanwhile stays in the source, with its folders, and
// the move throws MovePartlyDoneError naming it. Throws FileError, SourceChangedError,
// MovePartlyDoneError.
void move_merging(const std::filesystem::path& source, const std::filesystem::path& target);

// The folders missing above a target, made for a copy or a move into it and removed again
// (each only while still empty, the deepest first) when the object goes before keep(): a copy
// that fails leaves no folder it made. A folder that cannot be made is left to the copy's own
// failure to say.
class MadeParents {
 public:
  explicit MadeParents(const std::filesystem::path& target);
  ~MadeParents();
  MadeParents(const MadeParents&) = delete;
  MadeParents& operator=(const MadeParents&) = delete;
  void keep() { made_.clear(); }

 private:
  std::vector<std::filesystem::path> made_;  // the highest first
};

namespace detail {

// The steps of a tree copy, for tests that change the source at each: every entry copied, not
// yet checked against the source (copied); the tree under the target's name, no source entry
// removed yet (published). The shipped program sets none.
enum class TreeStep { copied, published };
void set_tree_hook_for_tests(void (*hook)(TreeStep step));

}  // namespace detail

}  // namespace halcyra::util
