// What the recovery folder (older_copies_folder()) holds for the writers: the older copies and
// records of saves written in place, and the records of the temporaries a kill would leave (named
// temporaries in a user's folder, the hidden trees of folder copies, scratch files and folders).
// Internal to the util layer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/unique_fd.hpp"

namespace halcyra::util {

// While one lives on a thread, the tests' commit hook is not run there: a record's own write
// is no step of the commit a test stops at (it would be killed before the record it writes).
class CommitHookPause {
 public:
  CommitHookPause();
  ~CommitHookPause();
  CommitHookPause(const CommitHookPause&) = delete;
  CommitHookPause& operator=(const CommitHookPause&) = delete;
};

// older_copies_folder(), made (0700) where it is missing. Throws FileError when it cannot be,
// or when it is not the process's own.
std::filesystem::path ready_older_copies_folder();

// A save written in place, under way: before any byte goes over the target, a record
// ("NAME.older-<UTC time>-XXXXXXXX.save": the target, its identity, the new content's size and
// the hashes of its 4 KiB blocks) and then the older content's copy (the record's name without
// ".save", written under a ".part" name and renamed once whole) are flushed with their folder,
// both locked while the save runs. A start after a kill finds the record
// (restore_interrupted_saves_in_place). Throws FileError, with nothing of either left.
class InPlaceSave {
 public:
  // The target, open for writing, and the new content's file, read from offset 0 for its size.
  InPlaceSave(int target_fd, const std::filesystem::path& target, int newer_fd,
              std::uint64_t newer_size);
  ~InPlaceSave() = default;
  InPlaceSave(const InPlaceSave&) = delete;
  InPlaceSave& operator=(const InPlaceSave&) = delete;

  const std::string& copy_path() const { return copy_; }
  // The new content is on the disk: the copy goes, then the record.
  void finished();
  // Puts the older content back over the target, whole (the record first says so, so that a kill
  // meanwhile is finished by the next start); true once it is back and the copy and record gone.
  bool roll_back(int target_fd);

 private:
  std::string record_;
  std::string copy_;
  UniqueFd record_fd_;  // held, locked, while the save runs
  UniqueFd copy_fd_;
};

// An append under way (append_to_open_file): before its first byte, a record of where the file
// ends and how much the append adds ("append-XXXXXXXX.record": the file's identity, the two
// numbers, the digests of what it writes and its path), flushed and locked while it runs, so the
// next start cuts back an append a kill interrupted, and only its own bytes
// (cut_back_interrupted_appends). The digests are fnv1a_64 of each kAppendBlock of the file
// the append fills (the first from where it begins to the next multiple of kAppendBlock): the
// append writes in pieces that end at such multiples, and a kill leaves a file written up to
// one. A record that cannot be written leaves the append unrecorded, never refused. bytes must
// outlive the record.
inline constexpr std::size_t kAppendBlock = 4096;
class AppendRecord {
 public:
  AppendRecord(int fd, std::string_view bytes);
  ~AppendRecord();
  AppendRecord(const AppendRecord&) = delete;
  AppendRecord& operator=(const AppendRecord&) = delete;
  // Where the first piece landed, when another writer moved the end meanwhile.
  void landed_at(off_t first);
  // Every byte is there: flushed, then the record goes.
  void finished(int fd) noexcept;

 private:
  void abandon() noexcept;
  std::string path_;
  UniqueFd fd_;
  struct stat st_ {};
  std::string target_;
  off_t start_ = 0;
  std::size_t length_ = 0;
  std::string_view bytes_;
};

// Records that a temporary of the program's own stands at the path (the open file's or
// folder's identity with it, and the identity of the folder it stands in, so that it is still
// found should that folder be renamed), in the recovery folder: what proves it the program's
// where no mark can be set, and what the start's sweep (remove_recorded_temporaries) removes
// should the writer be killed (a program that writes it by name included). Whoever records one
// holds it locked (flock) while it is used, so no sweep meets it. A record is written whole or
// not at all (an atomic replacement), never empty on a full disk. False with errno where it could
// not be written: the temporary is then only not proved the program's.
bool record_temporary(const std::string& path, int fd);
// The same before the temporary is made (a folder made under a fresh name): the sweep removes
// what stands there only while it is empty (or marked as itself), and leaves the record alone
// for its first minute. Throws FileError where the record cannot be written (a full disk): the
// temporary is then not made at all, so none is ever left that nothing records.
void record_temporary_to_come(const std::string& path);
// The temporary at the path is gone or took the target's name: its record goes.
void forget_temporary(const std::string& path);
// Whether a record names the path with the identity of the file there (lstat's st).
bool is_recorded_temporary(const std::string& path, const struct stat& st);
// Removes a folder of the program's own with what it holds, its folders made writable first
// where a copy had given them a read-only source's bits; links in it removed, never followed.
void remove_own_folder(const std::filesystem::path& path);

}  // namespace halcyra::util
