// The agent's file context around a compaction-aware turn, kept in the file tools' read-state
// map: read states restored from the history, reminders of files changed on disk since they
// were read, and the recently read files shown again after a compaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/agent_tools/read_state.hpp"
#include "json/json.hpp"

namespace halcyra::orchestration {

inline constexpr std::uint64_t kSnapshotContentLimit = 524288;

struct FileSnapshot {
  std::int64_t modified_ms = 0;
  std::optional<std::string> content;  // none for files over 512 KiB
};

// The file's modification time and, up to 512 KiB, its UTF-8 text; a larger file gets a
// content-less read state instead. None for anything that is not a readable regular file.
std::optional<FileSnapshot> read_file_snapshot(agent_tools::ReadStateMap& map,
                                               std::string_view path);

// Records read states for the files the history's successful Read, Write and Edit calls
// touched and the map does not know yet (the 100 most recently named), inside the working
// folder or not: an absolute path is read as it is, a relative one against the working folder
// when there is one. Only regular files are read, at most 512 KiB each. Answers the number
// recorded.
std::size_t hydrate_file_read_states(agent_tools::ReadStateMap& map,
                                     const std::vector<json::Json>& messages,
                                     const std::optional<std::string>& working_folder);

// One reminder message with excerpts of up to 5 recorded files changed on disk since.
std::vector<json::Json> build_changed_files_reminder(agent_tools::ReadStateMap& map);

// One message showing the recorded text of the 5 most recent files. The map keeps every
// state, so Edit still accepts files the agent read before the compaction.
std::vector<json::Json> restore_recent_file_context(agent_tools::ReadStateMap& map);

}  // namespace halcyra::orchestration
