#include "features/orchestration/file_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "features/orchestration/turn/file_context_text.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::orchestration {

namespace fs = std::filesystem;
using agent_tools::ReadStateSource;

namespace {

// The file to read for a path named in the history: an absolute path as it is (the Read tool
// reads any absolute path, so a file it read may lie anywhere); a relative one only against the
// turn's working folder, as nothing else says where it was relative to.
std::optional<fs::path> history_file(std::string_view path_text,
                                     const std::optional<fs::path>& root) {
  fs::path path{std::string(path_text)};
  if (path.is_absolute()) return path;
  if (!root) return std::nullopt;
  return *root / path;
}

// The file is opened without blocking (a FIFO or device put in its place is never waited on)
// and judged by the descriptor; at most one byte over the content limit is read.
std::optional<FileSnapshot> snapshot_of(agent_tools::ReadStateMap& map, std::string_view key,
                                        const fs::path& file) {
  // Only a regular file is opened (a device named in the history is never touched), and the
  // open one is judged again, in case the name was swapped in between.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  FileSnapshot snapshot;
  snapshot.modified_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 +
                         info.st_mtim.tv_nsec / 1000000;
  auto content_less = [&] {
    map.record(key, snapshot.modified_ms, std::nullopt, std::nullopt, ReadStateSource::Read);
    return snapshot;
  };
  if (static_cast<std::uint64_t>(info.st_size) > kSnapshotContentLimit) return content_less();
  std::string text;
  try {
    text = util::read_all(fd.get(), kSnapshotContentLimit);
  } catch (const util::FileError& e) {
    if (e.error_number() == EFBIG) return content_less();  // grew while being read
    return std::nullopt;
  }
  if (!util::is_valid_utf8(text)) return std::nullopt;
  snapshot.content = std::move(text);
  return snapshot;
}

}  // namespace

std::optional<FileSnapshot> read_file_snapshot(agent_tools::ReadStateMap& map,
                                               std::string_view path) {
  return snapshot_of(map, path, fs::path(std::string(path)));
}

std::size_t hydrate_file_read_states(agent_tools::ReadStateMap& map,
                                     const std::vector<json::Json>& messages,
                                     const std::optional<std::string>& working_folder) {
  std::vector<std::string> paths = hydration_paths(messages);
  std::optional<fs::path> root;
  if (working_folder && fs::path(*working_folder).is_absolute()) root = fs::path(*working_folder);
  std::size_t recorded = 0;
  for (const std::string& path : paths) {
    if (map.lookup(path)) continue;
    std::optional<fs::path> file = history_file(path, root);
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
