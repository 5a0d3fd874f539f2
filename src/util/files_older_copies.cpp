// Saves written in place: the older copy and the record that lets a start after a kill put the
// older content back, whole.
#include "util/files_older_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::util {

namespace {

// As set by the app; none until then.
std::atomic<std::shared_ptr<const std::filesystem::path>> older_copies;

constexpr std::size_t kBlock = 4096;
constexpr std::string_view kRecordSuffix = ".save";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kHeader = "halcyra save in place 1";

// What a save's record says.
struct SaveRecord {
  std::string state;  // "writing", "restoring", or "kept" (the target changed since: left alone)
  std::string target;
  std::uint64_t device = 0, inode = 0;
  std::uint64_t newer_size = 0;
  std::vector<std::uint64_t> blocks;  // the new content's, 4 KiB each (the last one shorter)
};

std::string record_text(const SaveRecord& r) {
  std::string text(kHeader);
  text += "\nstate " + r.state + "\ntarget ";
  hex_encode_bytes(r.target, text);
  text += "\nfile " + std::to_string(r.device) + " " + std::to_string(r.inode) + "\nnewer " +
          std::to_string(r.newer_size) + "\n";
  char hash[17];
  for (std::uint64_t block : r.blocks) {
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(block));
    text.append(hash).push_back('\n');
  }
  return text;
}

std::optional<std::uint64_t> number_of(std::string_view text, int base = 10) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<SaveRecord> parse_record(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 5 || lines[0] != kHeader || !lines[1].starts_with("state ") ||
      !lines[2].starts_with("target ") || !lines[3].starts_with("file ") ||
      !lines[4].starts_with("newer "))
    return std::nullopt;
  SaveRecord r;
  r.state = std::string(lines[1].substr(6));
  const std::string_view hex = lines[2].substr(7);
  if (hex.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto byte = number_of(hex.substr(i, 2), 16);
    if (!byte) return std::nullopt;
    r.target.push_back(static_cast<char>(*byte));
  }
  const std::string_view file = lines[3].substr(5);
  const std::size_t space = file.find(' ');
  const auto device = number_of(file.substr(0, space));
  const auto inode = space == file.npos ? std::nullopt : number_of(file.substr(space + 1));
  const auto size = number_of(lines[4].substr(6));
  if (!device || !inode || !size) return std::nullopt;
  r.device = *device;
  r.inode = *inode;
  r.newer_size = *size;
  for (std::size_t i = 5; i < lines.size(); ++i) {
    const auto block = number_of(lines[i], 16);
    if (!block) return std::nullopt;
    r.blocks.push_back(*block);
  }
  return r;
}

void flush_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Reads up to size bytes at the offset; answers how many (fewer only at the end). Throws.
std::size_t read_at(int fd, char* into, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, into + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void write_at(int fd, const char* bytes, std::size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileError(n < 0 ? errno : EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
}

// Writes the file whole under a ".part" name, flushed, then renames it to the path, so the path
// only ever names a whole file; answers it open and locked. Throws FileError, nothing left.
UniqueFd publish_whole(const std::string& path, const auto& fill) {
  const std::string part = path + std::string(kPartSuffix);
  UniqueFd out(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) throw FileError(errno);
  try {
    ::flock(out.get(), LOCK_EX | LOCK_NB);
    fill(out.get());
    if (::fsync(out.get()) != 0 || ::rename(part.c_str(), path.c_str()) != 0) throw FileError(errno);
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  return out;
}

// Rewrites a record whole, as publish_whole does; answers it open and locked.
UniqueFd rewrite_record(const std::string& path, const SaveRecord& r) {
  const std::string text = record_text(r);
  UniqueFd fd = publish_whole(path, [&](int out) { write_all(out, text); });
  flush_folder(std::filesystem::path(path).parent_path());
  return fd;
}

// Copies every byte of the open file from into the open file to, from offset 0.
void copy_bytes(int from, int to) {
  std::string buffer(1u << 20, '\0');
  for (off_t at = 0;;) {
    const std::size_t n = read_at(from, buffer.data(), buffer.size(), at);
    if (n == 0) break;
    write_at(to, buffer.data(), n, at);
    at += static_cast<off_t>(n);
  }
}

// Writes the copy's older content over the target and flushes it.
void put_back(int copy_fd, int target_fd) {
  struct stat st {};
  if (::fstat(copy_fd, &st) != 0) throw FileError(errno);
  copy_bytes(copy_fd, target_fd);
  if (::ftruncate(target_fd, st.st_size) != 0 || ::fsync(target_fd) != 0) throw FileError(errno);
}

// What an interrupted save left over its target.
enum class Found { older, newer, torn, changed };

// Tells what the target holds: the older content (the copy), the new one (the recorded block
// hashes), or what the save's own order of writes leaves when cut short (blocks of the new
// content from the start, the older content after them, the file as long as the longer of the
// two); anything else was changed by someone else since.
Found what_target_holds(int target_fd, int copy_fd, const SaveRecord& r) {
  struct stat target {}, copy {};
  if (::fstat(target_fd, &target) != 0 || ::fstat(copy_fd, &copy) != 0) throw FileError(errno);
  const auto size = static_cast<std::uint64_t>(target.st_size);
  const auto older_size = static_cast<std::uint64_t>(copy.st_size);
  // How far the target holds the new content, block by block.
  std::uint64_t newer_end = 0;
  char buffer[kBlock], older[kBlock];
  for (std::size_t i = 0; i < r.blocks.size(); ++i) {
    const std::uint64_t at = i * kBlock;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, r.newer_size - at));
    if (read_at(target_fd, buffer, want, static_cast<off_t>(at)) != want ||
        fnv1a_64(std::string_view(buffer, want)) != r.blocks[i])
      break;
    newer_end = at + want;
  }
  if (newer_end == r.newer_size && size == r.newer_size) return Found::newer;
  // After that, the older content to the end, and no byte more.
  bool older_after = size == std::max(newer_end, older_size);
  for (std::uint64_t at = newer_end; older_after && at < size; at += kBlock) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
    older_after = read_at(target_fd, buffer, want, static_cast<off_t>(at)) == want &&
                  read_at(copy_fd, older, want, static_cast<off_t>(at)) == want &&
                  std::equal(buffer, buffer + want, older);
  }
  if (!older_after) return Found::changed;
  if (newer_end == 0 && size == older_size) return Found::older;
  // Where the new content agrees with the older one, the blocks found new may be the older's.
  bool all_older = size == older_size;
  for (std::uint64_t at = 0; all_older && at < newer_end; at += kBlock) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, newer_end - at));
    all_older = read_at(target_fd, buffer, want, static_cast<off_t>(at)) == want &&
                read_at(copy_fd, older, want, static_cast<off_t>(at)) == want &&
                std::equal(buffer, buffer + want, older);
  }
  return all_older ? Found::older : Found::torn;
}

// The target's path as a later process finds it: what /proc says of the open file (a name given
// through a folder held open, "/proc/self/fd/N/NAME", means nothing to another process), else
// the path made absolute.
std::string absolute_path_of(int fd, const std::filesystem::path& target) {
  std::error_code ec;
  const std::filesystem::path named =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec && named.is_absolute() && !named.native().ends_with(" (deleted)")) return named.string();
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  return (ec ? target : absolute).lexically_normal().string();
}

bool locked_elsewhere(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) != 0; }

// Settles one record left by a save that did not end (the process was killed, or it failed and
// could not put the older content back); answers what the log says of it, if anything.
std::optional<std::string> settle(const std::filesystem::path& folder, const std::string& name) {
  const std::string record_path = (folder / name).string();
  UniqueFd record_fd(::open(record_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (record_fd.get() < 0 || locked_elsewhere(record_fd.get())) return std::nullopt;  // running
  const std::string copy_path = record_path.substr(0, record_path.size() - kRecordSuffix.size());
  UniqueFd copy_fd(::open(copy_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::optional<SaveRecord> r;
  try {
    r = parse_record(read_all(record_fd.get(), 64u << 20));
  } catch (const FileError&) {
  }
  if (copy_fd.get() < 0) {
    // No whole copy: the save never wrote a byte over its target, or it ended and took its copy.
    ::unlink((copy_path + std::string(kPartSuffix)).c_str());
    ::unlink(record_path.c_str());
    return std::nullopt;
  }
  if (!r) return "a record of an interrupted save could not be read: " + record_path;
  if (r->state == "kept") return std::nullopt;
  const std::string target_text = path_text(r->target);
  UniqueFd target(::open(r->target.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  const bool same = target.get() >= 0 && ::fstat(target.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_dev == r->device && st.st_ino == r->inode;
  try {
    const Found found = !same                     ? Found::changed
                        : r->state == "restoring" ? Found::torn
                                                  : what_target_holds(target.get(), copy_fd.get(), *r);
    if (found == Found::changed) {
      r->state = "kept";
      rewrite_record(record_path, *r);
      return "a save in place of " + target_text + " was interrupted and the file " +
             (same ? "changed" : "was replaced") + " since; its older content is kept at " +
             path_text(copy_path);
    }
    if (found == Found::torn) {
      if (r->state != "restoring") {
        r->state = "restoring";
        r->blocks.clear();
        rewrite_record(record_path, *r);
      }
      put_back(copy_fd.get(), target.get());
    }
    ::unlink(copy_path.c_str());
    ::unlink(record_path.c_str());
    if (found == Found::torn)
      return "restored the older content of " + target_text +
             ", whose save in place was interrupted (from " + path_text(copy_path) + ")";
    return std::nullopt;  // the file was whole, old or new: only the copy went
  } catch (const FileError& e) {
    return "the older content of " + target_text + " could not be restored from " +
           path_text(copy_path) + ": " + e.what();
  }
}

}  // namespace

// The folder for older copies, made private where it is missing. A fallback in the shared
// temporary folder must be the process's own (another user may have made it first).
std::filesystem::path ready_older_copies_folder() {
  const std::filesystem::path folder = older_copies_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw FileError(errno, "the older content could not be kept in " + path_text(folder) + ": ");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw FileError(EPERM, "the folder for older copies " + path_text(folder) +
                               " is not this program's own: ");
  return folder;
}

InPlaceSave::InPlaceSave(int target_fd, const std::filesystem::path& target, int newer_fd,
                         std::uint64_t newer_size) {
  const std::filesystem::path folder = ready_older_copies_folder();
  struct stat st {};
  if (::fstat(target_fd, &st) != 0) throw FileError(errno);
  SaveRecord r{.state = "writing",
               .target = absolute_path_of(target_fd, target),
               .device = static_cast<std::uint64_t>(st.st_dev),
               .inode = static_cast<std::uint64_t>(st.st_ino),
               .newer_size = newer_size,
               .blocks = {}};
  {
    std::string buffer(1u << 20, '\0');
    for (std::uint64_t at = 0; at < newer_size;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), newer_size - at));
      if (read_at(newer_fd, buffer.data(), want, static_cast<off_t>(at)) != want)
        throw FileError(EIO);
      for (std::size_t b = 0; b < want; b += kBlock)
        r.blocks.push_back(fnv1a_64(std::string_view(buffer).substr(b, std::min(kBlock, want - b))));
      at += want;
    }
  }
  std::string stamp = format_rfc3339_millis_z(std::chrono::system_clock::now());
  for (char& c : stamp)
    if (c == ':') c = '-';
  const std::string base = target.filename().string().substr(0, 200);
  const std::string text = record_text(r);
  for (int attempt = 0; record_fd_.get() < 0; ++attempt) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random_u32()));
    copy_ = (folder / (base + ".older-" + stamp + "-" + digits)).string();
    record_ = copy_ + std::string(kRecordSuffix);
    if (::access(record_.c_str(), F_OK) == 0 || ::access(copy_.c_str(), F_OK) == 0) {
      if (attempt == 16) throw FileError(EEXIST, "the older content could not be kept: ");
      continue;
    }
    try {
      record_fd_ = publish_whole(record_, [&](int fd) { write_all(fd, text); });
    } catch (const FileError& e) {
      if (e.error_number() != EEXIST || attempt == 16)
        throw FileError(e.error_number(),
                        "the older content could not be kept in " + path_text(folder) + ": ");
    }
  }
  try {
    copy_fd_ = publish_whole(copy_, [&](int fd) {
      copy_bytes(target_fd, fd);
      detail::run_commit_hook_for_tests(detail::CommitStep::keep);
    });
  } catch (const FileError& e) {
    ::unlink(record_.c_str());
    throw FileError(e.error_number(), "the older content could not be kept in " + copy_ + ": ");
  }
  flush_folder(folder);
}

void InPlaceSave::finished() {
  ::unlink(copy_.c_str());
  ::unlink(record_.c_str());
}

bool InPlaceSave::roll_back(int target_fd) {
  try {
    std::optional<SaveRecord> r = parse_record(read_file(record_));
    if (!r) return false;
    r->state = "restoring";
    r->blocks.clear();
    record_fd_ = rewrite_record(record_, *r);
    put_back(copy_fd_.get(), target_fd);
  } catch (const FileError&) {
    return false;
  }
  finished();
  return true;
}

std::vector<std::string> restore_interrupted_saves_in_place() {
  std::vector<std::string> said;
  const std::filesystem::path folder = older_copies_folder();
  std::vector<std::string> records, parts;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kRecordSuffix) && name.find(".older-") != std::string::npos)
      records.push_back(name);
    else if (name.ends_with(kPartSuffix) && name.find(".older-") != std::string::npos)
      parts.push_back(name);
  }
  std::sort(records.begin(), records.end());
  for (const std::string& name : records)
    if (std::optional<std::string> text = settle(folder, name)) said.push_back(std::move(*text));
  // What a kill left while a copy or a record was written, held by no save.
  for (const std::string& name : parts) {
    const std::string path = (folder / name).string();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0 && !locked_elsewhere(fd.get())) ::unlink(path.c_str());
  }
  return said;
}

void set_older_copies_folder(const std::filesystem::path& folder) {
  older_copies = std::make_shared<const std::filesystem::path>(folder);
}

std::filesystem::path older_copies_folder() {
  if (const auto folder = older_copies.load(); folder && !folder->empty()) return *folder;
  return own_temporary_folder("halcyra-recovery-" + std::to_string(::geteuid())).path;
}

}  // namespace halcyra::util
