// Small trees on disk for the walk, guard and removal tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace halcyra::cleanup::testing
