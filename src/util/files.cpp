#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

std::string read_all(int fd) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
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

namespace {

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
  for (int attempt = 0;; ++attempt) {
    name = (folder / ("." + target.filename().string() + ".tmp-" +
                      new_uuid_v4().substr(0, 8)))
               .string();
    int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd >= 0 || errno != EEXIST || attempt == 16) {
      if (fd < 0) throw FileError(errno);
      return fd;
    }
  }
}

}  // namespace

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             bool owner_only) {
  const std::filesystem::path target = write_destination(path);
  std::string temporary;
  Descriptor fd(create_temporary_beside(target, temporary, owner_only));
  try {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      // The file keeps its owner where the process may set it, and its permission bits.
      if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
          ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        // Not permitted: the new file is the writer's own, as with any write by a new file.
      }
      if (!owner_only && ::fchmod(fd.get(), st.st_mode & 07777) != 0) throw FileError(errno);
    }
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) throw FileError(errno);
    if (!fd.close()) throw FileError(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw FileError(errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename itself reaches the disk with the folder.
  std::filesystem::path folder = target.parent_path();
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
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
