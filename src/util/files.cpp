#include "util/files.hpp"
#include "util/files_older_copies.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "util/error_texts.hpp"
#include "util/files_open.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {

FileError::FileError(int error_number, const std::string& prefix)
    : Error(prefix + os_error_text(error_number)), error_number_(error_number) {}

std::string path_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

std::string last_component(std::string_view path) {
  // Walk the components from the end, skipping empty ones (repeated or trailing "/")
  // and "." ones.
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t start = path.rfind('/', end - 1);
    start = (start == std::string_view::npos) ? 0 : start + 1;
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == ".") {
      if (start == 0) break;
      end = start - 1;
      continue;
    }
    if (component == "..") return {};
    return std::string(component);
  }
  return {};
}

std::string path_dot_extension(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." || name == ".") return "";
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return "";
  std::string out = ".";
  for (char c : extension) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  // A NUL in the text names nothing: the system would look at the path cut there.
  return path.native().find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

using Descriptor = UniqueFd;

void write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno);
    }
    if (n == 0) throw FileError(EIO);
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd, std::size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A file already larger than the limit is refused by its size, before any byte is read.
    if (static_cast<std::uint64_t>(st.st_size) > limit) throw FileError(EFBIG);
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  }
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const auto count = static_cast<std::size_t>(n);
      if (count > limit - out.size()) throw FileError(EFBIG);
      // Grown by doubling, but never past the limit: a bound of 512 MiB holds 512 MiB at most.
      if (out.size() + count > out.capacity())
        out.reserve(std::min(std::max(out.capacity() * 2, out.size() + count), limit));
      out.append(buffer, count);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw FileError(errno);
    }
  }
  return out;
}

std::string read_file(const std::filesystem::path& path, std::size_t limit) {
  // A named pipe, a socket or a device is refused at once, never waited on.
  return read_all(open_regular_file(path, O_RDONLY).get(), limit);
}

void write_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only) {
  Descriptor fd = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, owner_only ? 0600 : 0666);
  if (owner_only && !set_file_mode(fd.get(), 0600)) throw FileError(errno);
  write_all(fd.get(), bytes);
  if (!fd.close()) throw FileError(errno);
}

namespace {

// Cuts the file back to `from` when it still ends at `end`, where the caller's own bytes end:
// under a write lease, which is only granted while no other process has the file open and which
// holds any that opens it until the cut is done, so no one's bytes can land between the check
// and the cut. Where leases are not to be had at all, the check and the cut come at once. False
// when the file was left as it is.
bool cut_back_own_tail(int fd, off_t from, off_t end) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // An open elsewhere while the lease is held tells the holder by a signal: one whose default
  // is to be ignored, where SIGIO's would end the process.
  ::fcntl(fd, F_SETSIG, SIGURG);
  const bool leased = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  if (!leased && errno != EINVAL && errno != ENOLCK && errno != EACCES) return false;  // open elsewhere
  const bool cut = ::fstat(fd, &st) == 0 && st.st_size == end && ::ftruncate(fd, from) == 0;
  if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return cut;
}

}  // namespace

void append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // A named pipe, a socket or a device is refused at once, never waited on.
  append_to_open_file(open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND, mode), bytes);
}

void append_to_open_file(UniqueFd fd, std::string_view bytes) {
  // Each piece goes at the end as one call, so where it landed is known: it ends at the file's
  // size seen right after it, unless another writer appended since.
  std::optional<off_t> first;  // where the first piece landed
  off_t end = 0;               // where the last piece ended
  bool interleaved = false;    // another writer's bytes came between two of our pieces
  std::size_t done = 0;
  // Where the file ends now, on the disk before any byte goes, for the next start should a kill
  // come part-way.
  AppendRecord record(fd.get(), bytes);
  // Pieces that end at multiples of 1 MiB in the file (so of the record's blocks), so a kill
  // leaves whole blocks the record's digests prove the append's own.
  constexpr off_t kPiece = off_t{1} << 20;
  off_t expected_end = ::lseek(fd.get(), 0, SEEK_END);
  while (done < bytes.size()) {
    std::size_t want = bytes.size() - done;
    if (expected_end >= 0)
      want = std::min<std::size_t>(want, static_cast<std::size_t>(kPiece - expected_end % kPiece));
    const ssize_t n = ::write(fd.get(), bytes.data() + done, want);
    if (n > 0) {
      // With O_APPEND the file position is the end of what was just written.
      const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
      if (!first) {
        first = at - n;
        record.landed_at(*first);
      } else if (at - n != end) {
        interleaved = true;
      }
      end = at;
      expected_end = at;
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    if (!first) throw FileError(error);
    if (!interleaved && cut_back_own_tail(fd.get(), *first, end)) throw FileError(error);
    // Another writer's bytes follow ours (or the cut failed): nothing of theirs is cut.
    throw FileError(error, "the append failed part-way, " + std::to_string(done) + " of " +
                               std::to_string(bytes.size()) + " bytes written: ");
  }
  record.finished(fd.get());
  if (!fd.close()) throw FileError(errno);
}

namespace {

// How much of the target's name its temporary's name keeps: "." + name + ".tmp-" + eight
// digits stays within the system's limit of 255 bytes.
constexpr std::size_t kBaseLimit = 255 - 1 - 5 - 8;

// Where a write to the path lands: a link (or a chain of them) is followed to the file it
// names, which need not exist yet. Throws FileError ELOOP for a chain that does not end.
// `found` tells whether something is there, `st` what (one lstat where no link is on the way).
std::filesystem::path write_destination(const std::filesystem::path& path, struct stat& st,
                                        bool& found) {
  std::filesystem::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    found = ::lstat(target.c_str(), &st) == 0;
    if (!found || !S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    std::filesystem::path link = std::filesystem::read_symlink(target, ec);
    if (ec) throw FileError(ec.value());
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  throw FileError(ELOOP);
}

// The name of a named temporary of the target: "." + base + ".tmp-" + the digits, and the
// extension kept after them for one a program writes by name.
std::string temporary_name(std::string_view base, std::uint32_t digits,
                           std::string_view extension = {}) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(digits));
  std::string name = ".";
  name.append(base).append(".tmp-").append(hex).append(extension);
  return name;
}

// The longest extension a temporary keeps: more is no format's.
constexpr std::size_t kExtensionLimit = 16;

// The extension of the file name (".mp4"), which a temporary written by name keeps; empty when
// it has none or one longer than kExtensionLimit.
std::string kept_extension(const std::filesystem::path& name) {
  std::string extension = name.filename().extension().string();
  return extension.size() > kExtensionLimit ? std::string() : extension;
}

// The few names the program derives from a target's name for its temporaries (the moment between
// link and rename; a file system without unnamed files throughout): the next write of the target
// finds what an interrupted one left. Only more writes of one target at the same moment than
// this take a random name, which only the start-up sweep of the program's own folders finds.
constexpr std::uint32_t kDerivedNames = 8;
// Of the form a program writes by name (the extension after the digits), fewer: one target is
// seldom the output of several programs at once, and every write looks these up too.
constexpr std::uint32_t kDerivedProgramNames = 2;
std::uint32_t derived_count(std::string_view extension) {
  return extension.empty() ? kDerivedNames : kDerivedProgramNames;
}

// The name the temporaries of new targets are derived from on a file system without unnamed
// files: shared by every new file of a folder, so the next one finds what a killed write of a
// name never written again (a dump's, a download's) left.
constexpr const char* kNewTargetBase = "halcyra-new";
std::uint32_t derived_digits(std::string_view base, std::uint32_t n) {
  return fnv1a(base) + n * 0x9e3779b9u;
}

std::string base_of(const std::filesystem::path& target) {
  return target.filename().string().substr(0, kBaseLimit);
}

// The nth name derived from the target's name (with the extension after the digits, when
// given): what its temporaries are called, and what the next write looks for.
std::string derived_temporary(std::string_view name, std::string_view extension, std::uint32_t n) {
  const std::string_view base = name.substr(0, kBaseLimit - extension.size());
  return temporary_name(base, derived_digits(base, n), extension);
}

// Whether the name is ".NAME.tmp-" and eight lower-case hexadecimal digits, with nothing after.
bool is_plain_temporary_form(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kDigits = 8;
  if (name.size() < 2 + kMarker.size() + kDigits || name.front() != '.') return false;
  for (char c : name.substr(name.size() - kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(name.size() - kDigits - kMarker.size(), kMarker.size()) == kMarker;
}

// Where the plain form of a temporary's name ends: the whole name, or before the extension a
// temporary written by name keeps; npos when it has neither form.
std::size_t plain_form_end(std::string_view name) {
  if (is_plain_temporary_form(name)) return name.size();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot < 2 ||
      name.size() - dot > kExtensionLimit || !is_plain_temporary_form(name.substr(0, dot)))
    return std::string_view::npos;
  return dot;
}

// What the tests make the replacements take the file system to refuse.
std::atomic<bool> refuse_unnamed_files{false};
std::atomic<bool> refuse_extended_attributes{false};
std::atomic<bool> refuse_hard_links{false};
std::atomic<bool> refuse_exclusive_rename{false};
std::atomic<bool> refuse_modes{false};

// What the tests run at each step of a commit (none in the program).
std::atomic<void (*)(detail::CommitStep)> commit_hook{nullptr};
thread_local int commit_hook_paused = 0;
void at_step(detail::CommitStep step) {
  if (commit_hook_paused > 0) return;
  if (auto hook = commit_hook.load()) hook(step);
}

// Marks the open file as the program's temporary under the name; false where the file system
// takes no extended attributes.
bool mark_temporary(int fd, const std::string& name) {
  if (refuse_extended_attributes) return errno = ENOTSUP, false;
  return ::fsetxattr(fd, kReplacementMark, name.data(), name.size(), 0) == 0;
}

// Takes the mark off the open file, once it no longer has a temporary's name.
void unmark(int fd) {
  if (!refuse_extended_attributes) ::fremovexattr(fd, kReplacementMark);
}

// The mark's value at the entry (links not followed), as lgetxattr answers.
ssize_t read_mark(const std::filesystem::path& entry, char* value, std::size_t size) {
  if (refuse_extended_attributes) return errno = ENOTSUP, -1;
  return ::lgetxattr(entry.c_str(), kReplacementMark, value, size);
}

// Whether the entry carries the mark naming it (not a file system's lack of marks).
bool marked_as_itself(const std::string& path) {
  char value[256];
  const ssize_t n = read_mark(path, value, sizeof value);
  return n >= 0 && std::string_view(value, static_cast<std::size_t>(n)) ==
                       std::filesystem::path(path).filename().string();
}

// Whether the name is one of the few the program derives from the target's name it holds.
bool has_derived_name(const std::string& name) {
  const std::size_t end = plain_form_end(name);
  if (end == std::string::npos) return false;
  const std::string base = name.substr(1, end - 1 - 5 - 8);
  const std::string_view extension = std::string_view(name).substr(end);
  for (std::uint32_t n = 0; n < derived_count(extension); ++n)
    if (temporary_name(base, derived_digits(base, n), extension) == name) return true;
  return false;
}

// Whether the open file is a regular file that is still the lone file of that name (checked
// under its lock: a write renames its temporary before it lets the lock go); with twins, one
// that has other names too.
bool still_named(int fd, const std::string& path, bool twins = false) {
  struct stat st {}, named {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_nlink == 1 || twins) &&
         ::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
         named.st_ino == st.st_ino;
}

// A named temporary beside the target, for a file system without unnamed files: the first of
// the derived names that is free or holds an earlier write's leftover (marked as ours and held
// by no writer, which is then emptied and taken over), else a random one. Answers its
// descriptor, locked while the write runs, and fills path. The name is derived from `from`
// (the target's name, or the folder's shared one for a new target), the extension after it.
int open_named_temporary(const std::filesystem::path& target, std::string_view from,
                         std::string_view extension, std::string& path, bool owner_only) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const unsigned mode = owner_only ? 0600 : 0666;
  const std::string_view base = from.substr(0, kBaseLimit - extension.size());
  const std::uint32_t derived = derived_count(extension);
  for (std::uint32_t n = 0; n < derived + 16; ++n) {
    const std::string name = n < derived
                                 ? derived_temporary(from, extension, n)
                                 : temporary_name(base, random_u32(), extension);
    path = (folder / name).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Whoever holds the lock owns the file; it is held while the write runs, so no sweep and
      // no other write takes it. Locked before it is marked, but where marks are refused a
      // derived name counts as a leftover at once: another write may lock it first, and may
      // even have published it and let the lock go before this one asks for it, so the file
      // is ours only while it is still the one of that name.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path)) {
        // Recorded before anything is written (a program may write it by name): the start
        // removes it should the writer be killed, and it is provably ours without a mark.
        record_temporary(path, fd);
        at_step(detail::CommitStep::mark);
        mark_temporary(fd, name);
        return fd;
      }
      ::close(fd);
      continue;
    }
    if (errno != EEXIST) throw FileError(errno);
    if (n >= derived || !is_replacement_temporary_file(path)) continue;
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Under the lock it must still be the lone file of that name: a write renames its temporary
    // before it lets the lock go, so one opened just before that rename is the target now.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path) && ::ftruncate(fd, 0) == 0 &&
        ::fcntl(fd, F_SETFL, 0) == 0) {
      record_temporary(path, fd);
      return fd;  // an interrupted write's leftover, taken over
    }
    ::close(fd);
  }
  throw FileError(EEXIST);
}

// Removes the entry when it is an abandoned temporary: the program's own, held by no writer and,
// under the lock, still the lone file of that name (a write renames its temporary before it
// lets the lock go). Answers whether it went.
// A write killed between making its named temporary and marking it leaves an empty file of a
// derived name without a mark: it counts as the program's too (no user picks those names by
// chance, and nothing of anyone's is in it).
// A temporary that a kill left with a second name (the target's, given by a link where the
// file system has no rename that replaces nothing) is a twin: only its temporary name goes, and
// the mark with it, so the target stays as published.
bool remove_if_abandoned(const std::string& path) {
  const bool ours = is_replacement_temporary_file(path);
  if (!ours && !has_derived_name(std::filesystem::path(path).filename().string())) return false;
  const bool marked = ours && marked_as_itself(path);
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      !still_named(fd.get(), path, marked))
    return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || (!ours && st.st_size != 0)) return false;
  if (st.st_nlink > 1) unmark(fd.get());
  if (::unlink(path.c_str()) != 0) return false;
  forget_temporary(path);
  return true;
}

// Removes what killed writes left under the names derived from `from` (the extension after the
// digits, when given) in the folder, held open as `dir`: a few lookups of one name each in that
// folder, whatever else it holds; only a name that is there costs more.
void remove_abandoned_of(int dir, const std::filesystem::path& folder, std::string_view from,
                         std::string_view extension = {}) {
  if (dir < 0) return;  // a folder that cannot be opened holds nothing to take over
  for (std::uint32_t n = 0; n < derived_count(extension); ++n) {
    const std::string name = derived_temporary(from, extension, n);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      remove_if_abandoned((folder / name).string());
  }
}

// Renames the file to the name only while nothing is there; false with errno (EEXIST when
// something is).
bool publish_without_replacing(const std::string& from, const std::filesystem::path& to) {
  if (refuse_exclusive_rename) {
    errno = EINVAL;
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that rename: a second name, which link refuses where one is, then
  // the first name goes.
  if (refuse_hard_links) {
    errno = EPERM;
  } else if (::link(from.c_str(), to.c_str()) == 0) {
    at_step(detail::CommitStep::first_name_removal);
    ::unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  // Nor hard links (FAT): the name is claimed by an exclusive create, which fails where anything
  // is, and the file renamed over that claim of its own.
  Descriptor claim(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (claim.get() < 0) return false;
  claim.close();
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return errno = error, false;
  }
  return true;
}

// How many numbered forms of a name a first-free-name commit tries.
constexpr int kNumberedNames = 10000;

std::filesystem::path numbered_name(const std::filesystem::path& target, int n) {
  return numbered_file_name(target, n);
}

// Links the open unnamed file at the path; false with EEXIST when something is there.
bool link_unnamed(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return true;
  if (errno != ENOENT) return false;
  // No /proc: linking the descriptor itself needs a capability the process may have.
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

namespace {

// Whether the path's text names a folder: a trailing separator, a last component "." or "..".
bool text_names_folder(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty()) return false;
  if (text.back() == '/') return true;
  const std::filesystem::path name = path.filename();
  return name == "." || name == "..";
}

}  // namespace

std::filesystem::path numbered_file_name(const std::filesystem::path& target, int n) {
  if (n == 0) return target;
  const std::filesystem::path name = target.filename();
  return target.parent_path() /
         (name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string());
}

bool names_folder(const std::filesystem::path& path) {
  if (path.native().empty() || path.native().find('\0') != std::string::npos) return false;
  if (text_names_folder(path)) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_replacement_temporary(std::string_view name) {
  return plain_form_end(name) != std::string_view::npos;
}

bool is_replacement_temporary_of(std::string_view name, std::string_view target_name) {
  if (const std::size_t end = plain_form_end(name); end != name.size() && end != name.npos)
    name = name.substr(0, end);  // the extension of one written by name
  const std::string base(target_name.substr(0, std::min<std::size_t>(target_name.size(), kBaseLimit)));
  return is_plain_temporary_form(name) && name.size() == 1 + base.size() + 5 + 8 &&
         name.substr(1, base.size()) == base;
}

bool is_replacement_temporary_file(const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  if (plain_form_end(name) == std::string::npos) return false;
  char value[256];
  const ssize_t n = read_mark(entry, value, sizeof value);
  if (n >= 0) return std::string_view(value, static_cast<std::size_t>(n)) == name;
  // A file system without extended attributes: the name alone proves nothing (a user's file may
  // have it). A record in the recovery folder does, or an empty file of a derived name (a write
  // killed before it recorded its temporary; nothing of anyone's is in it).
  if (errno != ENOTSUP) return false;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return is_recorded_temporary(entry.string(), st) || (st.st_size == 0 && has_derived_name(name));
}

bool hide_replacement_temporary(const std::filesystem::path& entry) {
  return is_replacement_temporary_file(entry);
}

bool remove_interrupted_temporary(const std::filesystem::path& file, std::chrono::seconds min_age) {
  if (plain_form_end(file.filename().string()) == std::string::npos) return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto changed = std::chrono::seconds(st.st_mtim.tv_sec);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (now - changed < min_age) return false;
  return remove_if_abandoned(file.string());
}

void WriteBack::wrote(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  from_ = std::min(from_, offset);
  to_ = std::max(to_, offset + length);
  if (to_ - from_ < kStep) return;
  // Only started: the writer goes on while the disk takes these pages.
  ::sync_file_range(fd, static_cast<off_t>(from_), static_cast<off_t>(to_ - from_),
                    SYNC_FILE_RANGE_WRITE);
  from_ = UINT64_MAX;
  to_ = 0;
}

void detail::simulate_refusals_for_tests(RefusedByFileSystem refused) {
  refuse_unnamed_files = refused.unnamed_files;
  refuse_extended_attributes = refused.extended_attributes;
  refuse_hard_links = refused.hard_links;
  refuse_exclusive_rename = refused.exclusive_rename;
  refuse_modes = refused.modes;
}

bool set_file_mode(int fd, unsigned mode) {
  if (refuse_modes) {
    errno = EPERM;
  } else if (::fchmod(fd, static_cast<mode_t>(mode)) == 0) {
    return true;
  }
  const int error = errno;
  if (error != EPERM && error != ENOSYS && error != EOPNOTSUPP) return false;
  // The owner may always set the bits where a file system has them: refused, it has none.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) return true;
  return errno = error, false;
}

void detail::set_commit_hook_for_tests(void (*hook)(CommitStep step)) { commit_hook = hook; }

CommitHookPause::CommitHookPause() { ++commit_hook_paused; }
CommitHookPause::~CommitHookPause() { --commit_hook_paused; }

void detail::run_commit_hook_for_tests(CommitStep step) { at_step(step); }

namespace {

// Writes every byte of the buffer at the offset. Answers 0, or the error number.
int write_at(int fd, const char* bytes, std::size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return 0;
}

}  // namespace

AtomicReplacement::AtomicReplacement(const std::filesystem::path& path, ReplaceOptions options)
    : options_(options) {
  if (path.empty()) throw FileError(ENOENT);
  system_path(path);  // a NUL in the text is refused before anything is looked at
  const bool by_name = options.create_only || options.first_free_name || options.at_name;
  if (by_name ? names_folder(path) : text_names_folder(path)) throw FileError(EISDIR);
  struct stat st {};
  bool exists = false;
  if (options.create_only || options.first_free_name) {
    // The name itself must be free; the commit finds out whether it still is (or which of its
    // numbered forms is).
    target_ = path;
    if (!options.first_free_name && ::lstat(target_.c_str(), &st) == 0) throw FileError(EEXIST);
  } else if (options.at_name) {
    target_ = path;
    if (::lstat(target_.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) throw FileError(ELOOP);
      if (S_ISDIR(st.st_mode)) throw FileError(EISDIR);
      exists = S_ISREG(st.st_mode);  // anything else is replaced as a new file would be
    }
  } else {
    target_ = write_destination(path, st, exists);
    if ((target_ != path && text_names_folder(target_)) || (exists && S_ISDIR(st.st_mode)))
      throw FileError(EISDIR);
    // A named pipe, a socket or a device is refused at once: written in place it would hold
    // the writer (and any lock it holds) until someone reads it.
    if (exists && !S_ISREG(st.st_mode)) throw NotRegularFileError(st.st_mode);
  }
  try {
    open_new_content(target_, !exists);
  } catch (const FileError& e) {
    // The folder takes no new file (a writable file in a read-only folder): the file is saved
    // in place, its new content staged in the older copies' folder meanwhile.
    if (!exists || options.create_only || options.first_free_name ||
        (e.error_number() != EACCES && e.error_number() != EPERM))
      throw;
    temporary_.clear();  // a name that was never made
    try {
      in_place_fd_ = open_regular_file(target_, O_RDWR | no_follow()).release();
    } catch (const FileError&) {
      throw e;
    }
    try {
      if (options.owner_only && !set_file_mode(in_place_fd_, 0600)) throw FileError(errno);
      open_new_content(ready_older_copies_folder() / target_.filename(), false);
    } catch (...) {
      ::close(std::exchange(in_place_fd_, -1));
      throw;
    }
    return;
  }
  replaces_ = exists;
  const auto fail = [this](int error) {
    if (!temporary_.empty() && ::unlink(temporary_.c_str()) == 0)  // while it is still locked
      forget_temporary(temporary_);
    ::close(std::exchange(fd_, -1));
    throw FileError(error);
  };
  if (!exists) {
    // A taken-over leftover has the mode a new file gets already; an unnamed file too.
    if (options.owner_only && !set_file_mode(fd_, 0600)) fail(errno);
    return;
  }
  // The file keeps its owner where the process may set it, and its permission bits.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd_, st.st_uid, st.st_gid) != 0) {
    // Not permitted: the new file is the writer's own, as with any write by a new file.
  }
  if (!set_file_mode(fd_, options.owner_only ? 0600 : st.st_mode & 07777)) fail(errno);
}

// Opens the new content's file in the folder of `beside`: unnamed where the file system has
// them and no writer opens it by name, else a named temporary of a name derived from beside's
// (a new target's, from the folder's shared one). What killed writes left under those names
// goes first.
void AtomicReplacement::open_new_content(const std::filesystem::path& beside, bool new_target) {
  std::filesystem::path folder = beside.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = base_of(beside);
  const std::string extension = kept_extension(beside);
  // The folder is opened once for the lookups, each then of a single name.
  const Descriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  remove_abandoned_of(dir.get(), folder, name);
  if (!extension.empty()) remove_abandoned_of(dir.get(), folder, name, extension);  // a program's
  // An unnamed file: the kernel frees it if the writer dies before it has a name. It is named
  // through /proc (linking the descriptor itself needs a capability), so without /proc a named
  // temporary is used from the start.
  static const bool can_name_unnamed = ::access("/proc/self/fd", X_OK) == 0;
  const unsigned mode = options_.owner_only ? 0600 : 0666;
  fd_ = can_name_unnamed && !refuse_unnamed_files && !options_.named
            ? ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode)
            : (errno = EOPNOTSUPP, -1);
  if (fd_ >= 0) {
    unnamed_ = true;
    ::flock(fd_, LOCK_EX | LOCK_NB);  // held through its moment under a temporary name
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    const std::string kept = options_.named ? extension : std::string();
    remove_abandoned_of(dir.get(), folder, kNewTargetBase);
    if (!kept.empty()) remove_abandoned_of(dir.get(), folder, kNewTargetBase, kept);
    fd_ = open_named_temporary(beside, new_target ? std::string(kNewTargetBase) : name, kept,
                               temporary_, options_.owner_only);
  } else {
    throw FileError(errno);
  }
}

AtomicReplacement::~AtomicReplacement() {
  // The name goes while the lock is held, so no other write has taken the file over by then.
  if (!temporary_.empty() && ::unlink(temporary_.c_str()) == 0) forget_temporary(temporary_);
  if (fd_ >= 0) ::close(fd_);
  if (in_place_fd_ >= 0) ::close(in_place_fd_);
}

// Writes the whole new content over the open target once its older content is kept as a flushed
// copy and the save is recorded (InPlaceSave), which both go once the new content is flushed too;
// a failure part-way puts the older content back, and only where that fails too keeps the copy
// (named in the error) and the record for the next start.
void AtomicReplacement::save_in_place(int target_fd) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw FileError(errno);
  InPlaceSave save(target_fd, target_, fd_, static_cast<std::uint64_t>(st.st_size));
  const auto fail = [&](int error) {
    if (save.roll_back(target_fd))
      throw FileError(error, "the file could only be saved in place and the save failed part-way; "
                             "its older content was put back: ");
    throw FileError(error, "the file could only be saved in place and the save failed part-way; "
                           "its older content is kept at " + save.copy_path() + ": ");
  };
  std::string buffer(1u << 20, '\0');
  for (off_t at = 0; at < st.st_size;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : EIO);
    if (const int error = write_at(target_fd, buffer.data(), static_cast<std::size_t>(n), at))
      fail(error);
    try {
      at_step(detail::CommitStep::in_place);
    } catch (const FileError& e) {
      fail(e.error_number());  // a test's failure there, answered as a real one
    }
    at += n;
  }
  if (::ftruncate(target_fd, st.st_size) != 0 || ::fsync(target_fd) != 0) fail(errno);
  save.finished();
}

void AtomicReplacement::write(std::string_view bytes) {
  if (fd_ < 0) throw FileError(EBADF);  // committed before
  write_all(fd_, bytes);
  wrote(position_, bytes.size());
  position_ += bytes.size();
}

void AtomicReplacement::wrote(std::uint64_t offset, std::uint64_t length) {
  if (fd_ >= 0 && options_.flush && (unnamed_ || !temporary_.empty()))
    write_back_.wrote(fd_, offset, length);
}

// Gives the whole unnamed file its name: at once for a new target, else under a temporary
// name renamed over the target in the same moment.
void AtomicReplacement::publish_unnamed() {
  if (options_.first_free_name) {
    for (int n = 0; n < kNumberedNames; ++n) {
      const std::filesystem::path name = numbered_name(target_, n);
      at_step(detail::CommitStep::link);
      if (link_unnamed(fd_, name.string())) return void(target_ = name);
      if (errno != EEXIST) throw FileError(errno);
    }
    throw FileError(EEXIST);
  }
  // An older target is replaced through a temporary name at once: a link to its name would fail.
  if (!replaces_ && link_unnamed(fd_, target_.string())) return;
  if (!replaces_ && (errno != EEXIST || options_.create_only)) throw FileError(errno);
  std::filesystem::path folder = target_.parent_path();
  const std::string base = base_of(target_);
  for (std::uint32_t attempt = 0;; ++attempt) {
    // A name derived from the target's, so that should the process die in the moment before
    // the rename, the next write of the target finds what it left; random ones only once all of
    // those are held by writes running at the same moment.
    const std::string name = temporary_name(
        base, attempt < kDerivedNames ? derived_digits(base, attempt) : random_u32());
    const std::string path = (folder / name).string();
    // Marked, so the next write, the start-up sweep and the listings know it for the program's.
    at_step(detail::CommitStep::mark);
    const bool marked = mark_temporary(fd_, name);
    if (!marked) record_temporary(path, fd_);  // what proves it ours without a mark
    at_step(detail::CommitStep::link);
    if (!link_unnamed(fd_, path)) {
      if (!marked) forget_temporary(path);
      if (errno == EEXIST && attempt < kDerivedNames + 16) continue;
      throw FileError(errno);
    }
    at_step(detail::CommitStep::rename);
    if (::rename(path.c_str(), target_.c_str()) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      if (marked) unmark(fd_);
      else forget_temporary(path);
      save_over_mount_point(error);
      return;
    }
    if (marked) unmark(fd_);
    else forget_temporary(path);
    return;
  }
}

// Where the rename over the target failed because the target is a mount point (a bind-mounted
// file), which no rename can replace, the new content is saved in place; any other failure
// throws.
void AtomicReplacement::save_over_mount_point(int error) {
  if (error != EBUSY && error != EXDEV) throw FileError(error);
  Descriptor target;
  try {
    target = open_regular_file(target_, O_RDWR | no_follow());
  } catch (const FileError&) {
    throw FileError(error);
  }
  save_in_place(target.get());
  if (!target.close()) throw FileError(errno);
}

// Gives the named temporary the target's name while its lock is still held, so no other write
// takes it over in between; a new-only one keeps the name free of anything else meanwhile.
void AtomicReplacement::publish_named() {
  if (options_.first_free_name) {
    int n = 0;
    for (; n < kNumberedNames; ++n) {
      const std::filesystem::path name = numbered_name(target_, n);
      at_step(detail::CommitStep::rename);
      if (publish_without_replacing(temporary_, name)) {
        target_ = name;
        break;
      }
      if (errno != EEXIST) throw FileError(errno);
    }
    if (n == kNumberedNames) throw FileError(EEXIST);
  } else if (!options_.create_only) {
    at_step(detail::CommitStep::rename);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      save_over_mount_point(errno);
      ::unlink(temporary_.c_str());  // still locked
      forget_temporary(std::exchange(temporary_, {}));
      return;
    }
  } else if (!publish_without_replacing(temporary_, target_)) {
    throw FileError(errno);
  }
  forget_temporary(std::exchange(temporary_, {}));
  // The mark stays with the temporary's moment only (its value names that temporary, so a mark
  // a crash left on the target never makes it count as one).
  unmark(fd_);
}

void AtomicReplacement::commit(std::string_view bytes) {
  write(bytes);
  if (in_place_fd_ >= 0) {
    if (options_.only_over) check_still_the_file_read(target_, *options_.only_over);
    save_in_place(in_place_fd_);
    if (!temporary_.empty() && ::unlink(temporary_.c_str()) == 0)  // still locked
      forget_temporary(std::exchange(temporary_, {}));
    ::close(std::exchange(fd_, -1));
    if (::close(std::exchange(in_place_fd_, -1)) != 0) throw FileError(errno);
    return;
  }
  const bool in_place = !unnamed_ && temporary_.empty();
  // Most of the bytes are on their way to the disk already; the flush waits for the rest.
  if (!in_place && options_.flush && ::fsync(fd_) != 0) throw FileError(errno);
  if (options_.only_over) check_still_the_file_read(target_, *options_.only_over);
  if (unnamed_) publish_unnamed();
  else if (!in_place) publish_named();
  if (::close(std::exchange(fd_, -1)) != 0) throw FileError(errno);
  if (in_place || !options_.flush) return;
  // The new name itself reaches the disk with the folder.
  std::filesystem::path folder = target_.parent_path();
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             ReplaceOptions options) {
  AtomicReplacement(path, options).commit(bytes);
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             bool owner_only) {
  replace_file_atomically(path, bytes, ReplaceOptions{.owner_only = owner_only});
}

// A folder takes the name the same way as a file (without that rename, an empty folder made
// there exclusively and replaced by the rename). Every rename that must not replace (the
// explorer's rename and same-disk cut, the workflow's rename, a tree's publication) comes here.
void rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  system_path(from);
  system_path(to);
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw FileError(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (!publish_without_replacing(from.string(), to)) throw FileError(errno);
    return;
  }
  if (refuse_exclusive_rename) {
    errno = EINVAL;
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  if (errno != EINVAL && errno != ENOSYS) throw FileError(errno);
  // A folder has no second name: the name is claimed by an empty folder made there exclusively
  // (which fails where anything is, a dangling link included), and the folder renamed over that
  // claim of its own (a folder replaces only an empty folder).
  if (::mkdir(to.c_str(), 0700) != 0) throw FileError(errno);
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  int error = errno;
  ::rmdir(to.c_str());
  // A file system whose rename never replaces (fusefat refuses any name that is there, EPERM):
  // the plain rename is then itself the one step that takes only a free name.
  if (error == EPERM && ::rename(from.c_str(), to.c_str()) == 0) return;
  if (error == EPERM) error = errno;
  throw FileError(error);
}

namespace fs = std::filesystem;

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path link_destination(const fs::path& link) {
  std::error_code ec;
  fs::path destination = fs::read_symlink(link, ec);
  if (ec) return link;
  if (destination.is_relative()) destination = link.parent_path() / destination;
  fs::path resolved = fs::weakly_canonical(destination.lexically_normal(), ec);
  return ec ? destination.lexically_normal() : resolved;
}

fs::path resolve_existing_prefix(const fs::path& lexical) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(lexical, ec);
  return ec ? lexical : resolved;
}

bool path_within_project(const fs::path& canonical_root, const fs::path& target,
                         bool follow_final) {
  fs::path lexical = fs::absolute(target).lexically_normal();
  fs::path parent = lexical.parent_path();
  fs::path location = resolve_existing_prefix(parent) / lexical.filename();
  if (!starts_with_components(location, canonical_root)) return false;
  if (follow_final) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(location, ec)) &&
        !starts_with_components(link_destination(location), canonical_root))
      return false;
  }
  return true;
}

}  // namespace halcyra::util
