// The copies app::set_aside_damaged_store kept of a store file: "NAME.damaged-<time>" beside it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace halcyra::testing {

// The copies of the file, in name order (so in time order); companions ("…-wal") left out.
inline std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  const std::string prefix = file.filename().string() + ".damaged-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm") &&
        !name.ends_with("-journal"))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halcyra::testing
