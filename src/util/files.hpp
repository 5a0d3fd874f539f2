// Whole-file reads and writes and small path helpers shared by the features that work on
// the user's files (explorer, search, log viewer, .gitignore generator).
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {

// A failed file operation: the system's text "MESSAGE (os error N)" behind an optional
// prefix, with the error number kept for the callers that answer some causes differently
// (a missing file, a refused permission).
class FileError : public Error {
 public:
  FileError(int error_number, const std::string& prefix = "");
  int error_number() const { return error_number_; }
  // A failure whose whole text is given rather than the system's (a refused path's).
  static FileError with_text(int error_number, const std::string& text) {
    return FileError(WholeText{}, error_number, text);
  }

 protected:
  struct WholeText {};
  FileError(WholeText, int error_number, const std::string& text)
      : Error(text), error_number_(error_number) {}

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

// The whole file's bytes. Throws FileError; with a limit, FileError(EFBIG) once the file holds
// more than `limit` bytes (never more is held).
std::string read_file(const std::filesystem::path& path,
                      std::size_t limit = static_cast<std::size_t>(-1));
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
// missing. An append that fails part-way (a full disk) is cut back to where it began when the
// file still ends where its own bytes end and no other process has it open (checked under a
// write lease, so nothing lands between the check and the cut), so a retry never doubles a
// tail; otherwise nothing is cut (another writer's lines stay) and the error says the append
// failed part-way. A kill part-way is cut back by the next start in the same way
// (cut_back_interrupted_appends). Throws FileError.
void append_to_file(const std::filesystem::path& path, std::string_view bytes,
                    unsigned mode = 0666);
// append_to_file's append to a file already opened with O_APPEND (open_file_beneath), closed
// at the end. Throws FileError.
void append_to_open_file(UniqueFd fd, std::string_view bytes);

// Where a save written in place (see AtomicReplacement) keeps the older content until the new
// content is on the disk: the app sets its data folder's "recovery" at start; unset, a private
// "halcyra-recovery-UID" in the system's temporary folder. Made (0700) when first needed.
void set_older_copies_folder(const std::filesystem::path& folder);
std::filesystem::path older_copies_folder();

// What the start does in older_copies_folder() after a kill, before anything reads the user's
// files: each save in place that did not end (see AtomicReplacement) is settled: a target left
// torn by the save's own writes (the new content from its start, the older after it) and still
// the same file gets its older content back, whole; a target whole, old or new, only loses the
// copy; one changed or replaced since keeps it, and the copy stays. What a kill left while a copy
// was written goes. Answers a text for the log of each restore and of each copy kept.
std::vector<std::string> restore_interrupted_saves_in_place();

// What the start does with the records of the temporaries a kill would leave (a program's output
// the back end's children wrote by name, a write on a file system without unnamed files, the
// hidden tree of a folder copy, a job's scratch file or folder): each recorded one still there,
// the same file or folder (a folder also when marked as itself) and held by no one, goes with
// what it holds, never through a link, and so does its record; a record of one to come takes
// only an empty one, and not in its first minute. Every folder copy runs it first too. Answers
// the paths removed.
std::vector<std::string> remove_recorded_temporaries();

// What the start does with the records of appends a kill interrupted (append_to_file and
// append_to_open_file record each one before its first byte): a file still the one recorded,
// ending past where it ended before the append and short of the append's end, open in no other
// process, and holding after that end only the append's own bytes (the record's digests of its
// blocks), is cut back to where it ended, so it holds its older bytes or its older bytes and the
// whole append. A file with other bytes there (another program's line) is left as it is and its
// record set aside ("….record.aside"). Answers a text for the log of each file cut back or left.
std::vector<std::string> cut_back_interrupted_appends();

// What tells one version of an open file from another: its size, its last modification and
// its last change of anything, in nanoseconds (fstat). Throws FileError.
struct FileVersion {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
FileVersion file_version(int fd);

// The file a read-modify-write read: which file it is (device and inode) and its version when
// read. Throws FileError.
struct FileSeen {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileVersion version;
  bool operator==(const FileSeen&) const = default;
};
FileSeen file_seen(int fd);

// A replacement refused because the file it would replace is no longer the one read (another
// program saved it meanwhile): "文件在读取后已被其他程序修改: PATH". Nothing was replaced.
class ChangedSinceReadError : public Error {
 public:
  explicit ChangedSinceReadError(const std::string& path_text);
};

// How a file is replaced: owner_only makes it 0600 whatever it was before (private data);
// without flush the new content is not forced to the disk (a long export of copies), though
// the rename still leaves the old or the new content whole after a crash of the process.
// With create_only the commit gives the new file the target's name only while that name is
// free and otherwise fails with FileError EEXIST, replacing nothing: for a file made once that
// another process may be making at the same moment (a key), whose loser then reads the
// winner's. Anything at the name counts as taken, a link too (it is not followed).
struct ReplaceOptions {
  bool owner_only = false;
  bool flush = true;
  bool create_only = false;
  // The name itself is replaced: a link at it is never followed (FileError ELOOP when one is
  // there at the start, and a link put there later is replaced, not written through), a file
  // that is not regular is replaced like a regular one, and the in-place saves open the name
  // without following a link. For a folder held open and named through /proc/self/fd, so that
  // nothing at the name can lead the write out of that folder.
  bool at_name = false;
  // The commit gives the new file the first free one of the target's name and its numbered
  // forms ("NAME (1).EXT", "NAME (2).EXT", … up to 9999), replacing nothing, as create_only
  // does (FileError EEXIST only once all are taken); target() then answers the one it took.
  // For a file of a new name each time that may meet another of that name (a backup).
  bool first_free_name = false;
  // The new content is a named file beside the target from the start, for a writer that opens
  // it by name (another program, SQLite): new_content_path(), a name derived from the target's
  // that keeps its extension (".NAME.tmp-XXXXXXXX.EXT", so a program that picks its format from
  // the extension still does; a new target's derived from "halcyra-new"), marked, locked while
  // the replacement lives, hidden from listings and taken over by the next write of the target
  // (for a new target's: of a new file of that extension another program writes into the
  // folder, or of any new file where the file system has no unnamed files). Commit renames it
  // over the target; a replacement that goes uncommitted (the writer failed) removes it.
  bool named = false;
  // The commit replaces only this file as it was read: just before its rename the target is
  // looked at by name, and another file there, none, or this one changed since (its size or
  // times) gives ChangedSinceReadError with nothing replaced, so another program's save made
  // between the read and the rename is kept. For a rewrite of what was read (a replace).
  std::optional<FileSeen> only_over = std::nullopt;
};

// Starts the write-back of a file's bytes while they are still being written, a few MiB at a
// time, so a flush at the end waits only for the tail rather than for the whole file. Errors
// are left to that flush.
class WriteBack {
 public:
  // Bytes [offset, offset + length) of the open file were written.
  void wrote(int fd, std::uint64_t offset, std::uint64_t length);

 private:
  static constexpr std::uint64_t kStep = 8u << 20;
  std::uint64_t from_ = UINT64_MAX;
  std::uint64_t to_ = 0;
};

// The extended attribute that marks a named temporary of a replacement as the program's own;
// its value is the temporary's own file name. Nothing else makes a file count as one.
inline constexpr const char* kReplacementMark = "user.halcyra.replacement";

// A replacement in two steps, for callers that answer a failure to create the file apart
// from a failure to write it: the constructor makes the new file, unnamed (O_TMPFILE) in the
// target's folder, commit writes, flushes, gives it a name and renames it over the target (a
// new target gets its name at once), so a kill at any moment before the commit leaves nothing
// behind and frees its space. An older target is replaced through a name derived from its own
// (".NAME.tmp-XXXXXXXX", marked with kReplacementMark, locked) for the moment between link and
// rename. Only where the file system has no unnamed files is the new file a named temporary
// beside the target from the start, of such a derived name (a new target's: one derived from
// "halcyra-new", shared by every new file of the folder), locked while it is written and
// renamed before the lock goes. Every write first removes the abandoned temporaries (marked,
// locked by no one) of those few names, so a kill at any step leaves nothing once the next
// write of that target, or of any new file into that folder, begins (a dump with a new name
// each time included). Where no new name can be had beside the target (the folder refuses a
// new file, the target is a mount point such as a bind-mounted file), an existing target is
// saved in place: the new content is staged in older_copies_folder(), the save is recorded there
// and the older content copied there ("NAME.older-<UTC time>-XXXX", published under that name
// only once whole), both flushed, the new content written over the target and flushed, then the
// copy and the record go; a failure part-way puts the older content back (and only where that
// fails too names the copy in its text and keeps it); a kill leaves the record, from which the
// next start restores the older content (restore_interrupted_saves_in_place). The target's
// permission bits (and owner, where the process may set it) are kept; a new file gets 0666
// less the umask. A link is written through: the file it names is replaced and the link
// stays. An existing target that is no regular file (a device, a pipe) is written in place,
// as nothing of it can be lost. A path that names a folder (a trailing separator, "." or "..",
// an existing folder) fails with EISDIR before anything is made. The cost of a replacement
// does not depend on what else is in the folder. Both steps throw FileError.
class AtomicReplacement {
 public:
  explicit AtomicReplacement(const std::filesystem::path& path, ReplaceOptions options = {});
  ~AtomicReplacement();
  AtomicReplacement(const AtomicReplacement&) = delete;
  AtomicReplacement& operator=(const AtomicReplacement&) = delete;

  // Adds bytes to the new content, for a writer that renders it in pieces; their write-back
  // starts as they go.
  void write(std::string_view bytes);
  // Writes the last bytes, then flushes and renames: the new content takes the file's place.
  void commit(std::string_view bytes = {});
  // The open new file, for a writer that places its bytes itself (pwrite, a ChunkWriter);
  // -1 once committed.
  int fd() const { return fd_; }
  // For a writer through fd(): bytes [offset, offset + length) were written, so their
  // write-back starts and the commit's flush waits only for the tail.
  void wrote(std::uint64_t offset, std::uint64_t length);
  // The file that takes the target's place; the target itself when written in place. With
  // ReplaceOptions::first_free_name, the name the commit took once it is done.
  const std::filesystem::path& target() const { return target_; }
  // With ReplaceOptions::named, the file a writer opens by name to write the new content (the
  // target itself where that is written in place: a device, a pipe).
  std::filesystem::path new_content_path() const {
    return temporary_.empty() ? target_ : std::filesystem::path(temporary_);
  }

 private:
  void open_new_content(const std::filesystem::path& beside, bool new_target);
  void publish_unnamed();
  void publish_named();
  void save_in_place(int target_fd);
  void save_over_mount_point(int error);
  // O_NOFOLLOW where the name itself is replaced (ReplaceOptions::at_name), else nothing.
  int no_follow() const { return options_.at_name ? O_NOFOLLOW : 0; }

  std::filesystem::path target_;
  std::string temporary_;  // the named temporary of a file system without unnamed files
  int fd_ = -1;
  int in_place_fd_ = -1;  // the target, open, when its folder takes no new file
  bool unnamed_ = false;
  bool replaces_ = false;  // an older target's name is taken through a temporary one
  ReplaceOptions options_;
  std::uint64_t position_ = 0;  // where write() goes on
  WriteBack write_back_;
};

// A file another program writes by name (ffmpeg's output), put over the target only once the
// program succeeded: path() is what the program is handed, a named new file beside the target
// (ReplaceOptions::named, so the extension the program reads its format from is kept); publish()
// after the program succeeded; going without it (the program failed or was killed) removes the
// file, so no torn output ever stands under the target's name and an older target stays whole.
// Where no file can be made there for a cause the program meets as well (a missing folder, a
// refused permission, a folder's name), path() is the target itself, so the program reports the
// cause in its own words, as it would without this; so too for a target that is no regular file
// (a device, a pipe) and for a name that asks for several files (a "%" pattern, a .m3u8 or .mpd
// playlist), which the program writes itself. Throws FileError for any other cause.
class ProgramOutput {
 public:
  explicit ProgramOutput(const std::filesystem::path& target, ReplaceOptions options = {});
  ~ProgramOutput();
  ProgramOutput(const ProgramOutput&) = delete;
  ProgramOutput& operator=(const ProgramOutput&) = delete;

  // The path to hand the program.
  const std::filesystem::path& path() const { return path_; }
  // Whether the program wrote anything there (a file made beside the target exists at once).
  bool wrote_anything() const;
  // The program succeeded: its file takes the target's place. Throws FileError.
  void publish();

 private:
  std::unique_ptr<AtomicReplacement> file_;
  std::filesystem::path path_;
};

// Both steps at once: a failed or interrupted write leaves the old content whole. Every save
// of a file the user named or owns goes through it; util::write_file stays for files that are
// new and the program's own. Throws FileError.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             bool owner_only = false);
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             ReplaceOptions options);

// Gives the file the new name only while nothing is at that name (a link counts, and is not
// followed): one step, so a file made there a moment before is never replaced (renameat2
// RENAME_NOREPLACE; where the file system has no such rename, a second name, which link refuses
// where one is, then the first goes; where it has no hard links either (FAT, exFAT), the name is
// claimed by an exclusive create (O_CREAT|O_EXCL) and the file renamed over that claim, so a kill
// in that moment leaves an empty file at the name, never a file of someone else's replaced).
// Throws FileError, EEXIST when the name is taken.
void rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the open file's permission bits. A file system without them (FAT, exFAT, a FUSE driver
// of those) refuses even the owner (EPERM, ENOSYS, EOPNOTSUPP): for a file of this process's own
// user that is no failure, the file keeps what the mount gives every file. False with errno
// otherwise.
bool set_file_mode(int fd, unsigned mode);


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
// Answers the name the copy took (ReplaceOptions::first_free_name may make it a numbered form).
// A stop, when raised, ends the copy between two pieces (FileError ECANCELED), the target as
// it was.
std::filesystem::path copy_file_atomically(const std::filesystem::path& source,
                                           const std::filesystem::path& target,
                                           ReplaceOptions options = {},
                                           std::stop_token stop = {});

// Moves the file to the name without replacing anything there (a link counts): a rename where
// both are on one file system (rename_without_replacing), else move_across_file_systems (a copy
// that takes the name only while it is free, flushed with its folder, the source removed only as
// the version copied). With first_free_name, the first free one of the name and its numbered forms
// (numbered_file_name). Answers the name taken. Throws FileError, EEXIST when none is free.
std::filesystem::path move_file_without_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to,
                                                  bool first_free_name = false);

// The name (n = 0) or its nth numbered form: "NAME (n).EXT".
std::filesystem::path numbered_file_name(const std::filesystem::path& target, int n);

namespace detail {

// What the replacements of this process take the file system to refuse from the call on, for
// the tests of the paths of file systems that cannot be mounted here: unnamed files (O_TMPFILE
// answers EOPNOTSUPP), extended attributes (ENOTSUP, for marking and for reading marks), hard
// links (link answers EPERM, as FAT's do), the rename that replaces nothing (renameat2
// RENAME_NOREPLACE answers EINVAL) and permission bits (fchmod answers EPERM).
// The shipped program never calls it.
struct RefusedByFileSystem {
  bool unnamed_files = false;
  bool extended_attributes = false;
  bool hard_links = false;
  bool exclusive_rename = false;
  bool modes = false;
};
void simulate_refusals_for_tests(RefusedByFileSystem refused);

// The steps of a commit, for the tests that end a writer at each: naming the unnamed file under
// its temporary name (link), marking a new file as the program's (mark), renaming it over the
// target (rename), where a file system has no rename that replaces nothing, removing its first
// name once the second is made (first_name_removal), and in a save in place, the moment its
// older copy is written but not yet under its name (keep) and the moment after each piece went
// over the target (in_place). The hook runs just before the step; the shipped program sets none.
enum class CommitStep { mark, link, rename, in_place, keep, first_name_removal };
void set_commit_hook_for_tests(void (*hook)(CommitStep step));
// Runs the hook set, if any (the writers' steps).
void run_commit_hook_for_tests(CommitStep step);

}  // namespace detail

// Whether the name has the form of a replacement's named temporary ("." + the target's name
// + ".tmp-" + eight lower-case hexadecimal digits, the target's extension after them for one a
// program writes by name). The form alone never makes a file the program's: a user may have
// files of that name (see is_replacement_temporary_file).
bool is_replacement_temporary(std::string_view file_name);

// Whether the name has that form for the file named target_name.
bool is_replacement_temporary_of(std::string_view file_name, std::string_view target_name);

// Whether the entry (links not followed) is a named temporary of the program's own: the name
// form and kReplacementMark naming it; on a file system without extended attributes, the name
// one of the few the program derives from its target's name (no user picks those by chance).
bool is_replacement_temporary_file(const std::filesystem::path& entry);

// For a listing of a folder the user sees: whether the entry is a replacement's temporary
// (is_replacement_temporary_file), which the listing leaves out. Nothing is removed: a user's
// file of that name form shows and stays.
bool hide_replacement_temporary(const std::filesystem::path& entry);

// Removes the file when it is the temporary of an interrupted replacement: the program's own
// (is_replacement_temporary_file, or an empty unmarked file of a derived name, which a write
// killed before it marked its temporary leaves), a regular file, last changed at least min_age
// ago and locked by no writer (each replacement holds a lock on its file while it is open).
// Answers whether it went.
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
