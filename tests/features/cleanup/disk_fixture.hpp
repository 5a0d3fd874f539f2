// Small trees on disk for the walk, guard and removal tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace halcyra::cleanup::testing {

inline void write_bytes(const std::filesystem::path& path, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// The canonical form the scan works with (the temporary folder may sit behind a link).
inline std::string canonical_text(const std::filesystem::path& path) {
  return std::filesystem::canonical(path).string();
}

// What removing the given paths frees, measured on disk: every inode below them (links not
// followed) once, by length or by blocks allocated. Assumes no link of a file lies elsewhere.
inline std::uint64_t freed_bytes(const std::vector<std::string>& paths, bool apparent) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  auto add = [&](const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !seen.insert({info.st_dev, info.st_ino}).second) return;
    total += apparent ? static_cast<std::uint64_t>(info.st_size)
                      : static_cast<std::uint64_t>(info.st_blocks) * 512;
  };
  for (const auto& path : paths) {
    add(path);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) add(entry.path());
  }
  return total;
}

}  // namespace halcyra::cleanup::testing
