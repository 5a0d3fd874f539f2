#include "features/orchestration/file_context.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "features/orchestration/turn/file_context_text.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::orchestration {

namespace fs = std::filesystem;
using agent_tools::ReadStateSource;

namespace {

// The file to read for a path named in the history: inside the root, links resolved, or none.
std::optional<fs::path> path_inside_root(std::string_view path_text, const fs::path& root) {
  std::error_code error;
  fs::path path{std::string(path_text)};
  fs::path target = fs::weakly_canonical(path.is_absolute() ? path : root / path, error);
  if (error) return std::nullopt;
  auto [root_end, target_it] =
      std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (root_end != root.end()) return std::nullopt;
  return target;
}

std::optional<FileSnapshot> snapshot_of(agent_tools::ReadStateMap& map, std::string_view key,
                                        const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  FileSnapshot snapshot;
  snapshot.modified_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 +
                         info.st_mtim.tv_nsec / 1000000;
  if (static_cast<std::uint64_t>(info.st_size) > kSnapshotContentLimit) {
    map.record(key, snapshot.modified_ms, std::nullopt, std::nullopt, ReadStateSource::Read);
    return snapshot;
  }
  try {
    std::string text = util::read_file(file);
    if (!util::is_valid_utf8(text)) return std::nullopt;
    snapshot.content = std::move(text);
  } catch (const util::Error&) {
    return std::nullopt;
  }
  return snapshot;
}

}  // namespace

std::optional<FileSnapshot> read_file_snapshot(agent_tools::ReadStateMap& map,
                                               std::string_view path) {
  return snapshot_of(map, path, fs::path(std::string(path)));
}

std::size_t hydrate_file_read_states(agent_tools::ReadStateMap& map,
                                     const std::vector<json::Json>& messages,
                                     const std::optional<std::string>& project_root) {
  std::vector<std::string> paths = hydration_paths(messages);
  if (paths.empty() || !project_root) return 0;
  std::error_code error;
  fs::path root = fs::weakly_canonical(fs::path(*project_root), error);
  if (error || root.empty() || !root.is_absolute()) return 0;
  std::size_t recorded = 0;
  for (const std::string& path : paths) {
    if (map.lookup(path)) continue;
    std::optional<fs::path> file = path_inside_root(path, root);
    if (!file) continue;
    std::optional<FileSnapshot> snapshot = snapshot_of(map, path, *file);
    if (!snapshot) continue;
    ReadStateSource source = snapshot->content ? ReadStateSource::Write : ReadStateSource::Read;
    map.record(path, snapshot->modified_ms, std::nullopt, std::move(snapshot->content), source);
    ++recorded;
  }
  return recorded;
}

std::vector<json::Json> build_changed_files_reminder(agent_tools::ReadStateMap& map) {
  std::vector<std::string> excerpts;
  for (auto& [key, state] : map.recent(100)) {
    if (excerpts.size() >= kChangedFilesShown) break;
    if (!state.content) continue;
    std::optional<FileSnapshot> snapshot = read_file_snapshot(map, key);
    if (!snapshot || !snapshot->content) continue;
    if (snapshot->modified_ms <= state.timestamp_ms) continue;
    map.record(key, snapshot->modified_ms, std::nullopt, snapshot->content, ReadStateSource::Write);
    if (*snapshot->content == *state.content) continue;
    excerpts.push_back(changed_file_excerpt(key, *state.content, *snapshot->content));
  }
  return changed_files_message(excerpts);
}

std::vector<json::Json> restore_recent_file_context(agent_tools::ReadStateMap& map) {
  std::vector<std::string> blocks;
  for (auto& [key, state] : map.recent(kRestoredFilesShown))
    if (state.content) blocks.push_back(format_restored_file_block(key, *state.content));
  return restored_files_message(blocks);
}

}  // namespace halcyra::orchestration
