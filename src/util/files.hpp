// Whole-file reads and writes and small path helpers shared by the features that work on
// the user's files (explorer, search, log viewer, .gitignore generator).
#pragma once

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
// Everything left to read from the open file or pipe, up to its end. Throws FileError.
std::string read_all(int fd);
// Writes every byte to the open file, going on after interruptions. Throws FileError (EIO for
// a write that takes no byte, which would otherwise be tried forever).
void write_all(int fd, std::string_view bytes);
// Creates or truncates the file and writes every byte; with owner_only the file is 0600
// (private data). Throws FileError.
void write_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only = false);
// Writes to a temporary file in the target's folder, flushes it to the disk and renames it
// over the target, so a failed or interrupted write leaves the old content whole. The
// target's permission bits (and owner, where the process may set it) are kept; a new file
// gets 0666 less the umask. With owner_only the file is made 0600 whatever it was before
// (private data). A link is written through: the file it names is replaced and the link
// stays. Throws FileError.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             bool owner_only = false);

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
