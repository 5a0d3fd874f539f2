// Whole-file reads and writes and small path helpers shared by the features that work on
// the user's files (explorer, search, log viewer, .gitignore generator).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace halcyra::util {

// A failed file operation: the system's text "MESSAGE (os error N)" behind an optional
// prefix, with the error number kept for the callers that answer some causes differently
// (a missing file, a refused permission).
class FileError : public Error {
 public:
  FileError(int error_number, const std::string& prefix = "");
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The last normal component: trailing separators and "." components ignored; empty when
// the path ends in ".." or has no such component.
std::string last_component(std::string_view path);

// "." and the extension of the last component in ASCII lower case ("Report.DOCX" gives
// ".docx", "file." a lone "."); empty when the name has none (".gitignore", "notes"). Both
// separators count: workflow files and documents may carry Windows paths.
std::string path_dot_extension(std::string_view path);

// Something exists at the path when its metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);

// The whole file's bytes. Throws FileError.
std::string read_file(const std::filesystem::path& path);
// Everything left to read from the open file or pipe, up to its end. Throws FileError; with
// a limit, FileError(EFBIG) as soon as the source holds more than `limit` bytes (never more
// than that is held, whatever the source).
std::string read_all(int fd, std::size_t limit = static_cast<std::size_t>(-1));
// Writes every byte to the open file, going on after interruptions. Throws FileError (EIO for
// a write that takes no byte, which would otherwise be tried forever).
void write_all(int fd, std::string_view bytes);
// Creates or truncates the file and writes every byte; with owner_only the file is 0600
// (private data). Throws FileError.
void write_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only = false);
// Adds every byte at the file's end, creating it with the mode (less the umask) when it is
// missing. An append that fails part-way (a full disk) is cut back to the file's earlier
// length, so a retry never doubles a tail and no partial tail stays. Throws FileError.
void append_to_file(const std::filesystem::path& path, std::string_view bytes,
                    unsigned mode = 0666);

// How a file is replaced: owner_only makes it 0600 whatever it was before (private data);
// without flush the new content is not forced to the disk (a long export of copies), though
// the rename still leaves the old or the new content whole after a crash of the process.
struct ReplaceOptions {
  bool owner_only = false;
  bool flush = true;
};

// A replacement in two steps, for callers that answer a failure to create the file apart
// from a failure to write it: the constructor makes the temporary file beside the target,
// commit writes, flushes and renames it over the target. A replacement never committed
// removes its temporary. The target's permission bits (and owner, where the process may set
// it) are kept; a new file gets 0666 less the umask. A link is written through: the file it
// names is replaced and the link stays. An existing target that is no regular file (a
// device, a pipe) is written in place, as nothing of it can be lost. A path that names a
// folder (a trailing separator, "." or "..", an existing folder) fails with EISDIR before
// anything is made. Both steps throw FileError.
class AtomicReplacement {
 public:
  explicit AtomicReplacement(const std::filesystem::path& path, ReplaceOptions options = {});
  ~AtomicReplacement();
  AtomicReplacement(const AtomicReplacement&) = delete;
  AtomicReplacement& operator=(const AtomicReplacement&) = delete;

  // Adds bytes to the new content, for a writer that renders it in pieces.
  void write(std::string_view bytes);
  // Writes the last bytes, then flushes and renames: the new content takes the file's place.
  void commit(std::string_view bytes = {});
  // The open new file, for a writer that places its bytes itself (pwrite, a ChunkWriter);
  // -1 once committed.
  int fd() const { return fd_; }
  // The file that takes the target's place; the target itself when written in place.
  const std::filesystem::path& target() const { return target_; }

 private:
  std::filesystem::path target_;
  std::string temporary_;  // empty when the target is written in place
  int fd_ = -1;
  ReplaceOptions options_;
};

// Both steps at once: a failed or interrupted write leaves the old content whole. Every save
// of a file the user named or owns goes through it; util::write_file stays for files that are
// new and the program's own. Throws FileError.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             bool owner_only = false);
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             ReplaceOptions options);

// What tells one version of an open file from another: its size, its last modification and
// its last change of anything, in nanoseconds (fstat). Throws FileError.
struct FileVersion {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
FileVersion file_version(int fd);

// A copy's source that changed while it was read (cut short, grown or written): nothing of it
// was published.
class SourceChangedError : public Error {
 public:
  SourceChangedError();
};

// Copies the source's bytes over the target through an AtomicReplacement: a failure (a full
// disk, a source cut short) or a kill leaves an older target as it was, and the error is the
// system's own (ENOSPC reads "No space left on device"). A regular source is copied only as
// the version it was when opened: its size, last modification and last change (fstat) then
// and at the end must agree, and it must hold that many bytes, else SourceChangedError
// ("源文件在复制中被修改"). A new target takes the source's permission bits; an older one
// keeps its own. Throws FileError.
void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                          ReplaceOptions options = {});

// Whether the name is that of a temporary file of an atomic replacement ("." + the target's
// name + ".tmp-" + eight lower-case hexadecimal digits): what a watcher leaves out and what
// the start-up sweep may remove once it is old.
bool is_replacement_temporary(std::string_view file_name);

// Whether the name is a temporary of a replacement of the file named target_name.
bool is_replacement_temporary_of(std::string_view file_name, std::string_view target_name);

// For a listing of a folder the user sees: whether the entry is the temporary of an atomic
// replacement, which the listing leaves out. One left by an interrupted write (last changed
// at least min_age ago and held open by no writer) is removed on the way.
bool hide_replacement_temporary(const std::filesystem::path& entry,
                                std::chrono::seconds min_age = std::chrono::minutes(1));

// Removes the file when it is the temporary of an interrupted replacement: our name form, a
// regular file (links are left), last changed at least min_age ago and locked by no writer
// (each replacement holds a lock on its temporary while it is open). Answers whether it went.
bool remove_interrupted_temporary(const std::filesystem::path& file, std::chrono::seconds min_age);

// Whether the path names a folder rather than a file: a trailing separator, a last
// component "." or "..", or an existing folder (links followed).
bool names_folder(const std::filesystem::path& path);

// Whether path begins with root's components (a trailing separator of root ignored).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& root);

// The deepest existing folder of the path resolved through links, the rest appended.
std::filesystem::path resolve_existing_prefix(const std::filesystem::path& lexical);

// Whether target lies inside root (already resolved through links). The target is made
// lexical (".." applied to the text), its deepest existing folder is resolved through links and
// the rest appended; with follow_final an existing target that is a link must resolve inside
// too. Components are compared whole, so proj2 is not inside proj.
bool path_within_project(const std::filesystem::path& canonical_root,
                         const std::filesystem::path& target, bool follow_final);

// Where a link leads: its destination (relative to the link's folder) with the links of the
// existing part resolved; the link itself when it cannot be read.
std::filesystem::path link_destination(const std::filesystem::path& link);

}  // namespace halcyra::util
