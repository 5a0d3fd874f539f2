#include "util/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "util/error_texts.hpp"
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
  return ::stat(path.c_str(), &st) == 0;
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
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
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

std::string read_file(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(errno);
  return read_all(fd.get());
}

void write_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only) {
  Descriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666));
  if (fd.get() < 0) throw FileError(errno);
  if (owner_only && ::fchmod(fd.get(), 0600) != 0) throw FileError(errno);
  write_all(fd.get(), bytes);
  if (!fd.close()) throw FileError(errno);
}

void append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (fd.get() < 0) throw FileError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileError(errno);
  try {
    write_all(fd.get(), bytes);
  } catch (const FileError&) {
    // A regular file goes back to where it ended; what another writer appended meanwhile is
    // not told apart.
    if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), st.st_size) != 0) {
      // Nothing more can be done; the write's own failure is what the caller hears.
    }
    throw;
  }
  if (!fd.close()) throw FileError(errno);
}

namespace {

// How much of the target's name its temporary's name keeps: "." + name + ".tmp-" + eight
// digits stays within the system's limit of 255 bytes.
constexpr std::size_t kBaseLimit = 255 - 1 - 5 - 8;

// Where a write to the path lands: a link (or a chain of them) is followed to the file it
// names, which need not exist yet. Throws FileError ELOOP for a chain that does not end.
std::filesystem::path write_destination(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    std::filesystem::path link = std::filesystem::read_symlink(target, ec);
    if (ec) throw FileError(ec.value());
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  throw FileError(ELOOP);
}

// A new file beside the target, named after it, made with the permissions a new file gets
// (0666 less the umask). Answers its descriptor and fills name.
int create_temporary_beside(const std::filesystem::path& target, std::string& name,
                            bool owner_only) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A name near the system's limit of 255 bytes is cut, so its temporary can still be made.
  const std::string base = target.filename().string().substr(0, kBaseLimit);
  for (int attempt = 0;; ++attempt) {
    name = (folder / ("." + base + ".tmp-" +
                      new_uuid_v4().substr(0, 8)))
               .string();
    int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd >= 0 || errno != EEXIST || attempt == 16) {
      if (fd < 0) throw FileError(errno);
      // Held while the write runs, so no sweep takes a slow writer's file for litter.
      ::flock(fd, LOCK_EX | LOCK_NB);
      return fd;
    }
  }
}

}  // namespace

bool names_folder(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty()) return false;
  if (text.back() == '/') return true;
  const std::filesystem::path name = path.filename();
  if (name == "." || name == "..") return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_replacement_temporary(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kDigits = 8;
  if (name.size() < 2 + kMarker.size() + kDigits || name.front() != '.') return false;
  for (char c : name.substr(name.size() - kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(name.size() - kDigits - kMarker.size(), kMarker.size()) == kMarker;
}

bool is_replacement_temporary_of(std::string_view name, std::string_view target_name) {
  const std::string base(target_name.substr(0, std::min<std::size_t>(target_name.size(), kBaseLimit)));
  return is_replacement_temporary(name) && name.size() == 1 + base.size() + 5 + 8 &&
         name.substr(1, base.size()) == base;
}

bool remove_interrupted_temporary(const std::filesystem::path& file, std::chrono::seconds min_age) {
  if (!is_replacement_temporary(file.filename().native())) return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto changed = std::chrono::seconds(st.st_mtim.tv_sec);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (now - changed < min_age) return false;
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a writer still holds it
  return ::unlink(file.c_str()) == 0;
}

bool hide_replacement_temporary(const std::filesystem::path& entry, std::chrono::seconds min_age) {
  if (!is_replacement_temporary(entry.filename().native())) return false;
  remove_interrupted_temporary(entry, min_age);
  return true;
}

namespace {

// Removes what interrupted replacements of the target left beside it.
void sweep_temporaries_of(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = target.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (is_replacement_temporary_of(it->path().filename().native(), name))
      remove_interrupted_temporary(it->path(), std::chrono::minutes(1));
}

}  // namespace

AtomicReplacement::AtomicReplacement(const std::filesystem::path& path, ReplaceOptions options)
    : options_(options) {
  if (path.empty()) throw FileError(ENOENT);
  if (names_folder(path)) throw FileError(EISDIR);
  target_ = write_destination(path);
  if (names_folder(target_)) throw FileError(EISDIR);
  sweep_temporaries_of(target_);
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw FileError(errno);
    return;
  }
  fd_ = create_temporary_beside(target_, temporary_, options.owner_only);
  if (!exists) return;
  // The file keeps its owner where the process may set it, and its permission bits.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd_, st.st_uid, st.st_gid) != 0) {
    // Not permitted: the new file is the writer's own, as with any write by a new file.
  }
  if (!options.owner_only && ::fchmod(fd_, st.st_mode & 07777) != 0) {
    const int error = errno;
    ::close(std::exchange(fd_, -1));
    ::unlink(temporary_.c_str());
    throw FileError(error);
  }
}

AtomicReplacement::~AtomicReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicReplacement::write(std::string_view bytes) {
  if (fd_ < 0) throw FileError(EBADF);  // committed before
  write_all(fd_, bytes);
}

void AtomicReplacement::commit(std::string_view bytes) {
  write(bytes);
  const bool in_place = temporary_.empty();
  if (!in_place && options_.flush && ::fsync(fd_) != 0) throw FileError(errno);
  if (::close(std::exchange(fd_, -1)) != 0) throw FileError(errno);
  if (in_place) return;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw FileError(errno);
  temporary_.clear();
  if (!options_.flush) return;
  // The rename itself reaches the disk with the folder.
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

FileVersion file_version(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(errno);
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return {static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

SourceChangedError::SourceChangedError() : Error("源文件在复制中被修改") {}

void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                          ReplaceOptions options) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw FileError(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw FileError(errno);
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR);
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  AtomicReplacement file(target, options);
  if (!existed && !options.owner_only) ::fchmod(file.fd(), st.st_mode & 0777);
  // A regular file is copied as the version it was when opened: no byte past its size then,
  // and only when it is still that version at the end (a source cut short, grown or written
  // while it is read would otherwise publish bytes of neither version). An end before that
  // size with the version unchanged is a file system's own (a pseudo-file); a pipe, a device
  // or a file of no size is read to its end.
  const bool regular = S_ISREG(st.st_mode);
  const FileVersion opened = file_version(in.get());
  std::uint64_t left = regular && opened.size > 0 ? static_cast<std::uint64_t>(opened.size)
                                                  : ~std::uint64_t{0};
  // The kernel copies where it can (and shares blocks where the file system does); a pair
  // of file systems it cannot copy between gets reads and writes.
  bool kernel_copy = true;
  std::string buffer;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n;
    if (kernel_copy) {
      n = ::copy_file_range(in.get(), nullptr, file.fd(), nullptr, want, 0);
      if (n < 0 && errno != EINTR) {
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
            errno != EPERM)
          throw FileError(errno);
        kernel_copy = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1u << 20);
      n = ::read(in.get(), buffer.data(), std::min(buffer.size(), want));
      if (n < 0 && errno != EINTR) throw FileError(errno);
      if (n > 0) file.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (n < 0) continue;  // interrupted
    if (n == 0) break;
    left -= std::min(left, static_cast<std::uint64_t>(n));
  }
  if (regular && file_version(in.get()) != opened) throw SourceChangedError();
  file.commit();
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
