#include "features/agent_tools/file_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

std::optional<std::int64_t> file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::string format_byte_size(std::uint64_t bytes) {
  char buffer[64];
  if (bytes < 1024) {
    std::snprintf(buffer, sizeof buffer, "%lluB", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1fKB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1fMB", static_cast<double>(bytes) / 1048576.0);
  }
  return buffer;
}

std::optional<std::string> check_token_budget(std::string_view text) {
  std::size_t characters = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++characters;
  std::size_t estimate = (characters + 3) / 4;
  if (estimate <= kMaxReadTokens) return std::nullopt;
  return std::string(kQueryFailed) + "文件内容约 " + std::to_string(estimate) +
         " tokens，超过最大限制 " + std::to_string(kMaxReadTokens) +
         "。请改用 offset/limit 读取局部内容，或先用 Grep 缩小范围。";
}

bool is_absolute_path_text(std::string_view text) {
  return !text.empty() && text.front() == '/';
}

bool is_valid_utf8_fast(std::string_view text) { return util::is_valid_utf8(text); }

std::string to_valid_utf8_fast(std::string bytes, bool* lossy) {
  bool valid = is_valid_utf8_fast(bytes);
  if (lossy) *lossy = !valid;
  if (valid) return bytes;
  return util::to_valid_utf8(bytes);
}

std::string file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  if (!util::is_valid_utf8(name)) return "";
  return name;
}

namespace {

constexpr const char* kOutsideProject = "文件路径超出项目范围";

// A place found by the util walk, its failures in the tools' words: a link or a way out met
// while resolving means the place is not inside the project; a file where a folder should be
// (ENOTDIR) is an inside place that cannot be made or entered.
template <class Find>
PlaceBeneath in_tool_words(const char* create_failure, Find find) {
  try {
    return find();
  } catch (const util::LeftFolderError&) {
    throw util::Error(kOutsideProject);
  } catch (const util::FolderNotMadeError& e) {
    throw util::Error(create_failure + util::os_error_text(e.error_number()));
  } catch (const util::FileError& e) {
    throw util::Error("无法访问目录: " + util::os_error_text(e.error_number()));
  }
}

}  // namespace

PlaceBeneath open_place_beneath(const fs::path& canonical_root, const fs::path& target,
                                bool create_folders, const char* create_failure) {
  return in_tool_words(create_failure, [&] {
    return util::place_beneath_root(canonical_root, target, create_folders);
  });
}

int folder_write_refusal(int folder) {
  int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  return ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

namespace {

// Commits the new content and keeps a descriptor of the file written, so that what was
// written can be checked even after another writer has put a file of its own at the name.
util::UniqueFd commit_keeping_written(util::AtomicReplacement& file, std::string_view text) {
  util::UniqueFd written(file.fd() >= 0 ? ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0) : -1);
  try {
    file.commit(text);
  } catch (const util::FileError& e) {
    throw util::Error(std::string("临时文件写入失败: ") + e.what());
  }
  return written;
}

// The write at the name in the held folder (util::path_in_folder, so the folder cannot be
// swapped; ReplaceOptions::at_name, as util::write_file_beneath writes): a link that appears at
// the name is replaced rather than followed, and a kill leaves nothing the next write of the
// name does not take over. The creation and the write are told apart in the texts.
util::UniqueFd write_into_place(const PlaceBeneath& place, std::string_view text) {
  // A named pipe, a socket or a device at the name is refused, as a write by path refuses it:
  // replacing the name would put a regular file where the user's special file was.
  struct stat st {};
  if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      util::is_special_file(st.st_mode))
    throw util::Error(util::NotRegularFileError(st.st_mode).what());
  std::optional<util::AtomicReplacement> file;
  try {
    file.emplace(util::path_in_folder(place.folder.get(), place.name),
                 util::ReplaceOptions{.at_name = true});
  } catch (const util::FileError& e) {
    throw util::Error(std::string("临时文件创建失败: ") + e.what());
  }
  return commit_keeping_written(*file, text);
}

}  // namespace

util::UniqueFd write_file_atomic_beneath(const fs::path& canonical_root, const fs::path& path,
                                         std::string_view text) {
  // Writing through a link keeps the link and changes the file it names, which must lie in
  // the project too and is reached the same way.
  PlaceBeneath place = in_tool_words("无法创建目录: ", [&] {
    return util::file_place_beneath_root(canonical_root, path, true);
  });
  return write_into_place(place, text);
}

util::UniqueFd write_file_atomic(const fs::path& requested, std::string_view text) {
  // Writing through a link keeps the link and changes the file it names, whose folder is made
  // when missing.
  fs::path path = requested;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(requested, ec))) path = link_destination(requested);
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) throw util::Error("无法创建目录: " + util::os_error_text(ec));
  }
  std::optional<util::AtomicReplacement> file;
  try {
    file.emplace(path);
  } catch (const util::NotRegularFileError& e) {
    throw util::Error(e.what());  // a named pipe or a device: said as what it is
  } catch (const util::FileError& e) {
    throw util::Error(std::string("临时文件创建失败: ") + e.what());
  }
  return commit_keeping_written(*file, text);
}

}  // namespace halcyra::agent_tools
