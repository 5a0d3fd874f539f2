// The zip archive nodes over the platform archive layer; entry names are checked before
// anything is written, and an archive is unpacked into a temporary folder in its target before
// it replaces files.
#include "features/rpa/nodes_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/out_of_memory.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "platform/system/archive.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

// Absolute names, NUL bytes and ".." parts would place an entry outside the target.
bool unsafe_entry_name(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return true;
  if (name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':')) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

namespace {

// One file's bytes into the archive in pieces, read as the version it was when opened (a file cut
// short or grown meanwhile fails), the node's stop looked at between pieces. A named pipe or a
// device is refused at the open. The archive's own new content (a target inside the folder
// packed) is left out: it is being written.
void add_file_in_pieces(platform::ZipWriter& writer, const std::string& name, const fs::path& path,
                        std::stop_token stop, const struct stat& own) {
  util::UniqueFd fd;
  struct stat info {};
  try {
    fd = util::open_regular_file(path, O_RDONLY);
    if (::fstat(fd.get(), &info) != 0) util::throw_os_error(errno);
  } catch (const std::exception& e) {
    throw util::Error("读取 " + path.string() + " 失败：" + app::failure_text(e));
  }
  if (info.st_dev == own.st_dev && info.st_ino == own.st_ino) return;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  writer.begin_file(name, size);
  std::string piece(1u << 20, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    if (stop.stop_requested()) throw util::Error(kRpaStopped);
    const ssize_t got = ::read(fd.get(), piece.data(),
                               static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw util::Error("读取 " + path.string() + " 失败：" + util::os_error_text(errno));
    if (got == 0) throw util::Error("读取 " + path.string() + " 失败：" + util::SourceChangedError().what());
    writer.add_file_data(std::string_view(piece.data(), static_cast<std::size_t>(got)));
    done += static_cast<std::uint64_t>(got);
  }
}

}  // namespace

void rpa_create_zip(const fs::path& source, const fs::path& target, std::stop_token stop) {
  rpa_ensure_parent_dir(target);
  // The archive goes to the target's replacement as it is made, so no file of any size is held
  // in memory; a failure or a stop leaves an older archive there as it was.
  std::optional<util::AtomicReplacement> file;
  try {
    file.emplace(target);
  } catch (const std::exception& e) {
    throw util::Error(std::string("保存压缩包失败：") + app::failure_text(e));
  }
  bool saving = false;  // a failure of the sink is the save's
  platform::ZipWriter writer({}, [&](std::string_view bytes) {
    try {
      file->write(bytes);
    } catch (const std::exception&) {
      saving = true;
      throw;
    }
  });
  struct stat own {};
  if (::fstat(file->fd(), &own) != 0) own.st_ino = 0;
  std::error_code error;
  try {
    if (fs::is_directory(fs::symlink_status(source, error))) {
      std::vector<fs::path> paths;
      for (auto it = fs::recursive_directory_iterator(source, error);
           !error && it != fs::recursive_directory_iterator(); it.increment(error))
        paths.push_back(it->path());
      if (error) throw util::Error("读取 " + source.string() + " 失败：" + error.message());
      std::sort(paths.begin(), paths.end());
      for (const fs::path& path : paths) {
        if (stop.stop_requested()) throw util::Error(kRpaStopped);
        std::string name = path.lexically_relative(source).generic_string();
        if (fs::is_directory(fs::symlink_status(path, error)))
          writer.add_directory(name + "/");
        else
          add_file_in_pieces(writer, name, path, stop, own);
      }
    } else {
      add_file_in_pieces(writer, source.filename().string(), source, stop, own);
    }
    writer.finish();
  } catch (const std::exception& e) {
    if (saving) throw util::Error(std::string("保存压缩包失败：") + app::failure_text(e));
    if (dynamic_cast<const util::Error*>(&e)) throw;
    throw util::Error(std::string("压缩失败：") + app::failure_text(e));
  }
  try {
    file->commit();
  } catch (const std::exception& e) {
    throw util::Error(std::string("保存压缩包失败：") + app::failure_text(e));
  }
}

void rpa_extract_zip(const fs::path& source, const fs::path& target) {
  std::error_code error;
  if (!fs::is_regular_file(source, error))
    throw util::Error("打开压缩包失败：" + source.string() + " 不是文件");
  auto reader = platform::ZipReader::from_file(source);
  std::vector<platform::ArchiveEntry> entries;
  try {
    entries = reader.list();
  } catch (const std::exception& e) {
    throw util::Error(std::string("压缩包格式不正确：") + app::failure_text(e));
  }
  for (const auto& entry : entries)
    if (unsafe_entry_name(entry.name)) throw util::Error("压缩包包含不安全的路径");
  fs::create_directories(target, error);
  if (error) throw util::Error("创建目录失败：" + error.message());
  // Staged by the archive layer: existing files are replaced only once every entry came out
  // whole and every one can take its place; otherwise the target stays as it was.
  const std::string created = "创建 ";
  auto place_text = [&](const std::string& name, const std::error_code& cause) {
    return created + (target / name).string() + " 失败：" + cause.message();
  };
  try {
    reader.extract_to(target, platform::ExistingFiles::Replace, place_text);
  } catch (const std::exception& e) {
    std::string text = app::failure_text(e);
    if (text.starts_with(created)) throw;
    throw util::Error("解压失败：" + text);
  }
}

std::optional<RpaNodeOutput> rpa_archive_nodes(RpaExecutionContext& context, const RpaNode& node) {
  if (node.kind != "zipCompress" && node.kind != "zipExtract") return std::nullopt;
  std::string source = rpa_expand_home_path(rpa_path_param(context, node, "source"));
  std::string target = rpa_expand_home_path(rpa_path_param(context, node, "target"));
  std::string message = source + " → " + target;
  bool compress = node.kind == "zipCompress";
  rpa_run_blocking(context, [source, target, compress, stop = context.node_stop_token()] {
    if (compress) rpa_create_zip(source, target, stop);
    else rpa_extract_zip(source, target);
    return 0;
  });
  return rpa_node_output_from_message(std::move(message));
}

}  // namespace halcyra::rpa
