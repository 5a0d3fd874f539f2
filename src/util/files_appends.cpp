// The records of appends under way (append_to_open_file): where the file ended before the
// append and how much it adds, flushed in the recovery folder before the first byte, so that
// the next start cuts back an append its back end did not finish, as a failed one is cut back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <algorithm>
#include <system_error>
#include <vector>

#include "util/files.hpp"
#include "util/files_older_copies.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::util {

namespace {

constexpr std::string_view kPrefix = "append-", kSuffix = ".record";
// From this size on an append is flushed before its record goes.
constexpr std::size_t kFlushedFrom = std::size_t{1} << 20;

// The length of the append's block that begins at offset `at` of the file, of `left` bytes
// still to come: up to the next multiple of kAppendBlock.
std::size_t block_at(off_t at, std::size_t left) {
  return std::min<std::size_t>(left, kAppendBlock - static_cast<std::size_t>(at % kAppendBlock));
}

// The digests of the bytes appended at start, block by block, 16 hex digits each.
std::string block_digests(off_t start, std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() / kAppendBlock + 2) * 16);
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = block_at(start + static_cast<off_t>(done), bytes.size() - done);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(fnv1a_64(bytes.substr(done, n))));
    out += hex;
    done += n;
  }
  return out;
}

// "DEV INO START LENGTH DIGESTS" and, on the next line, the file's path.
std::string record_text(const struct stat& st, off_t start, std::string_view bytes,
                        const std::string& path) {
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(start) + " " + std::to_string(bytes.size()) + " " +
         block_digests(start, bytes) + "\n" + path;
}

// How many bytes from start the file holds that are the append's own, block after block by
// the digests; reading stops at the first block that is not, or at the end.
off_t own_bytes(int fd, off_t start, off_t size, std::string_view digests) {
  std::string block;
  off_t at = start;
  for (std::size_t index = 0; at < size && (index + 1) * 16 <= digests.size(); ++index) {
    const std::size_t n = block_at(at, static_cast<std::size_t>(size - at));
    block.resize(n);
    if (::pread(fd, block.data(), n, at) != static_cast<ssize_t>(n)) break;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a_64(block)));
    if (digests.substr(index * 16, 16) != hex) break;
    at += static_cast<off_t>(n);
  }
  return at - start;
}

// Writes the text over the record's file and flushes it: on the disk before the append goes on.
bool write_durably(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) !=
                                     static_cast<ssize_t>(text.size()))
    return false;
  return ::fdatasync(fd) == 0;
}

}  // namespace

AppendRecord::AppendRecord(int fd, std::string_view bytes)
    : length_(bytes.size()), bytes_(bytes) {
  struct stat st {};
  if (length_ == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char target[64];
  std::snprintf(target, sizeof target, "/proc/self/fd/%d", fd);
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink(target, ec);
  if (ec) return;
  try {
    CommitHookPause no_test_steps;
    const std::filesystem::path folder = ready_older_copies_folder();
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random_u32()));
    path_ = (folder / (std::string(kPrefix) + digits + std::string(kSuffix))).string();
    fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
      path_.clear();
      return;
    }
    ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    st_ = st;
    target_ = path.string();
    start_ = st.st_size;
    if (!write_durably(fd_.get(), record_text(st, start_, bytes_, target_))) abandon();
  } catch (const FileError&) {
    abandon();  // no record (a full data disk): the append goes on unrecorded
  }
}

AppendRecord::~AppendRecord() { abandon(); }

void AppendRecord::abandon() noexcept {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  fd_.reset();
}

void AppendRecord::landed_at(off_t first) {
  // Another writer appended between the look and the first piece: the record says where ours
  // began, so a cut never takes their bytes.
  if (path_.empty() || first == start_) return;
  start_ = first;
  if (!write_durably(fd_.get(), record_text(st_, start_, bytes_, target_))) abandon();
}

void AppendRecord::finished(int fd) noexcept {
  if (path_.empty()) return;
  // A large append is on the disk before its record goes, so not even a power cut leaves part of
  // it without its record; a small one (a line of a log a workflow keeps) is not flushed each
  // time, which a loop of thousands would pay for: a kill cannot take the page cache with it.
  if (length_ >= kFlushedFrom) ::fdatasync(fd);
  abandon();
}

std::vector<std::string> cut_back_interrupted_appends() {
  std::vector<std::string> said;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(older_copies_folder(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    UniqueFd record(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!record.valid() || ::flock(record.get(), LOCK_EX | LOCK_NB) != 0) continue;  // running
    std::string text;
    try {
      text = read_all(record.get(), std::size_t{1} << 28);
    } catch (const FileError&) {
      continue;
    }
    const std::size_t line = text.find('\n');
    std::vector<unsigned long long> numbers;
    std::string_view digests;
    if (line != std::string::npos)
      for (std::string_view piece : split(std::string_view(text).substr(0, line), ' ')) {
        unsigned long long value = 0;
        if (numbers.size() == 4) digests = piece;
        else if (std::from_chars(piece.data(), piece.data() + piece.size(), value).ec == std::errc())
          numbers.push_back(value);
      }
    // Set aside: the record is kept beside the others under a name no start reads again.
    bool aside = false;
    if (numbers.size() == 4) {
      const std::string path = text.substr(line + 1);
      const auto start = static_cast<off_t>(numbers[2]);
      const auto length = static_cast<off_t>(numbers[3]);
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_dev == static_cast<dev_t>(numbers[0]) && st.st_ino == static_cast<ino_t>(numbers[1]) &&
          st.st_size > start && st.st_size < start + length) {
        // Cut only while no other process has the file open (a write lease), so no one's
        // bytes land between the look and the cut, and only bytes the record's digests prove
        // the append's own: a file with other bytes after them (another program's line appended
        // since) is left as it is.
        ::fcntl(fd.get(), F_SETSIG, SIGURG);
        const bool leased = ::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0;
        if (leased || errno == EINVAL || errno == ENOLCK) {
          if (::fstat(fd.get(), &st) == 0 && st.st_size > start && st.st_size < start + length) {
            if (own_bytes(fd.get(), start, st.st_size, digests) != st.st_size - start) {
              aside = true;
              said.push_back("left " + path_text(path) + " as it is: bytes that are not those of an " +
                             "append of " + std::to_string(length) + " bytes interrupted at " +
                             std::to_string(start) + " follow it; its record is set aside as " +
                             path_text(it->path().string() + ".aside"));
            } else if (::ftruncate(fd.get(), start) == 0) {
              said.push_back("cut " + path_text(path) + " back to its " + std::to_string(start) +
                             " bytes: an append of " + std::to_string(length) +
                             " bytes was interrupted after " + std::to_string(st.st_size - start));
            }
          }
          if (leased) ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        }
      }
    }
    if (aside) {
      std::error_code ignored;
      std::filesystem::rename(it->path(), it->path().string() + ".aside", ignored);
    } else {
      ::unlink(it->path().c_str());
    }
  }
  return said;
}

}  // namespace halcyra::util
