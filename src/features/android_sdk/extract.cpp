#include "features/android_sdk/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/system/archive.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::android_sdk {

namespace fs = std::filesystem;

namespace {

// SDK archives are large (the emulator unpacks to most of a gigabyte); the limits still bound
// a damaged or hostile archive.
constexpr platform::ArchiveLimits kSdkArchiveLimits{8ull << 30, 32ull << 30, 500000};

struct EntryFailure {
  std::string text;
};

fs::path joined(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  fs::path p = root;
  for (std::size_t i = 0; i < count; ++i) p /= parts[i];
  return p;
}

// Opens (creating when missing) each folder of parts[0..count) beneath root without following
// a link, so an earlier link entry can never redirect a later write.
util::UniqueFd open_folders(int root_fd, const fs::path& root,
                            const std::vector<std::string>& parts, std::size_t count) {
  util::UniqueFd dir(::dup(root_fd));
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      throw EntryFailure{"创建目录失败 " + joined(root, parts, i + 1).string() + ": " +
                         util::os_error_text(errno)};
    int fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      throw EntryFailure{"创建目录失败 " + joined(root, parts, i + 1).string() + ": " +
                         util::os_error_text(errno)};
    dir = util::UniqueFd(fd);
  }
  return dir;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

std::vector<std::string> safe_entry_components(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  if (name.front() == '/' || name.front() == '\\') return {};
  if (name.size() >= 2 && name[1] == ':') return {};
  std::vector<std::string> parts;
  std::string piece;
  auto take = [&]() -> bool {
    if (piece.empty() || piece == ".") {
    } else if (piece == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(piece);
    }
    piece.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!take()) return {};
    } else {
      piece += c;
    }
  }
  if (!take()) return {};
  return parts;
}

void extract_zip_to_dir(const fs::path& archive, const fs::path& destination) {
  {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      throw util::Error("打开 SDK Platform 压缩包失败 " + archive.string() + ": " +
                        util::os_error_text(errno));
    ::close(fd);
  }
  std::error_code made;
  fs::create_directories(destination, made);
  if (made)
    throw util::Error("创建目录失败 " + destination.string() + ": " + util::os_error_text(made));
  {
    int root_fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
      throw util::Error("创建目录失败 " + destination.string() + ": " + util::os_error_text(errno));
    ::close(root_fd);
  }

  auto reader = platform::ZipReader::from_file(archive, kSdkArchiveLimits);
  bool any_entry = false;
  std::string buffer(256 * 1024, '\0');
  // Unpacked into a temporary folder and moved into place once whole; texts name the
  // destination.
  auto unpack = [&](int root_fd, const fs::path&) {
    util::UniqueFd root(::dup(root_fd));
    reader.for_each([&](const platform::ArchiveEntry& e,
                        const std::function<std::size_t(char*, std::size_t)>& read) {
      any_entry = true;
      auto parts = safe_entry_components(e.name);
      if (parts.empty()) return;  // would leave the destination: skipped
      fs::path out = joined(destination, parts, parts.size());
      if (e.is_directory) {
        open_folders(root.get(), destination, parts, parts.size());
        return;
      }
      util::UniqueFd dir = open_folders(root.get(), destination, parts, parts.size() - 1);
      const std::string& leaf = parts.back();
      if (e.is_symlink) {
        if (!platform::link_target_stays_inside(parts, e.link_target))
          return;  // a link out is never made
        ::unlinkat(dir.get(), leaf.c_str(), 0);
        if (::symlinkat(e.link_target.c_str(), dir.get(), leaf.c_str()) != 0)
          throw EntryFailure{"创建文件失败 " + out.string() + ": " + util::os_error_text(errno)};
        return;
      }
      if (!e.is_regular) return;  // devices and the like are not SDK content
      int fd = ::openat(dir.get(), leaf.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0)
        throw EntryFailure{"创建文件失败 " + out.string() + ": " + util::os_error_text(errno)};
      util::UniqueFd file(fd);
      try {
        while (std::size_t got = read(buffer.data(), buffer.size()))
          util::write_all(file.get(), std::string_view(buffer.data(), got));
      } catch (const util::Error& error) {
        throw EntryFailure{"解压文件失败 " + out.string() + ": " + error.what()};
      }
      mode_t mode = e.permissions ? (e.permissions & 0777) : 0644;
      ::fchmod(file.get(), mode | S_IRUSR | S_IWUSR);
    });
  };
  try {
    platform::extract_staged(destination, platform::ExistingFiles::Replace, unpack);
  } catch (const EntryFailure& failure) {
    throw util::Error(failure.text);
  } catch (const util::Error& error) {
    if (!any_entry) throw util::Error(std::string("读取 SDK Platform 压缩包失败: ") + error.what());
    throw util::Error(std::string("读取压缩包文件失败: ") + error.what());
  }
}

const ToolLayout& command_line_tools_layout() {
  static const ToolLayout layout{"Command-line Tools", "cmdline-tools", "",
                                 "移动 Command-line Tools 到 latest 失败 "};
  return layout;
}
const ToolLayout& platform_tools_layout() {
  static const ToolLayout layout{"Platform Tools", "platform-tools", "adb",
                                 "移动 Platform Tools 失败 "};
  return layout;
}
const ToolLayout& emulator_layout() {
  static const ToolLayout layout{"Android Emulator", "emulator", "emulator",
                                 "移动 Android Emulator 失败 "};
  return layout;
}

void extract_tool(const ToolLayout& layout, const fs::path& temp_dir, const fs::path& archive,
                  const fs::path& final_dir) {
  std::error_code ec;
  if (fs::symlink_status(temp_dir, ec).type() != fs::file_type::not_found) {
    fs::remove_all(temp_dir, ec);
    if (ec)
      throw util::Error("清理临时目录失败 " + temp_dir.string() + ": " + util::os_error_text(ec));
  }
  fs::create_directories(temp_dir, ec);
  if (ec)
    throw util::Error("创建临时解压目录失败 " + temp_dir.string() + ": " + util::os_error_text(ec));
  extract_zip_to_dir(archive, temp_dir);

  fs::path source = temp_dir / layout.top_folder;
  if (layout.top_folder.empty()) {
    // Any one top folder: the archive's own name for it is not the one it is installed under.
    std::vector<fs::path> tops;
    for (const auto& entry : fs::directory_iterator(temp_dir, ec)) tops.push_back(entry.path());
    if (tops.size() != 1 || !fs::is_directory(fs::symlink_status(tops[0], ec)))
      throw util::Error(layout.label + " 压缩包结构异常：顶层应只有一个目录");
    source = tops[0];
  } else if (!fs::is_directory(fs::symlink_status(source, ec))) {
    throw util::Error(layout.label + " 压缩包结构异常：缺少 " + layout.top_folder + " 目录");
  }
  if (fs::symlink_status(final_dir, ec).type() != fs::file_type::not_found) {
    fs::remove_all(final_dir, ec);
    if (ec)
      throw util::Error("清理旧 " + layout.label + " 失败 " + final_dir.string() + ": " +
                        util::os_error_text(ec));
  }
  if (final_dir.has_parent_path()) {
    fs::create_directories(final_dir.parent_path(), ec);
    if (ec)
      throw util::Error("创建 " + layout.label + " 目录失败 " + final_dir.parent_path().string() +
                        ": " + util::os_error_text(ec));
  }
  fs::rename(source, final_dir, ec);
  if (ec)
    throw util::Error(layout.move_text + source.string() + " -> " + final_dir.string() + ": " +
                      util::os_error_text(ec));
  if (!layout.program.empty()) {
    std::error_code missing;
    (void)fs::status(final_dir / layout.program, missing);
    if (missing) {
      remove_quietly(final_dir);
      throw util::Error(layout.label +
                        " 二进制与当前系统不匹配（下载到了错误平台的包），已清理，请重试");
    }
  }
}

void extract_sdk_platform(const fs::path& archive, const fs::path& temp_dir,
                          const fs::path& platform_dir) {
  static const ToolLayout layout{"SDK Platform", "", "", "移动 SDK Platform 失败 "};
  extract_tool(layout, temp_dir, archive, platform_dir);
}

}  // namespace halcyra::android_sdk
