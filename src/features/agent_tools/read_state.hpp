// What the agent has seen of each file, and the per-file lock of the writing tools.
//
// Read, content-mode Grep, Write and Edit record into the read-state map after their work
// succeeds; Edit looks a file up before changing it and refuses a file without a record or one
// changed on disk since. The map is keyed by the path made lexical (read_state_path_key), so
// every written form of one path meets. It is bounded (entries and snapshot bytes) and drops the
// least recently used record first; a dropped record only means the agent must read the file
// again before editing it.
//
// Write and Edit take the file's lock from FileWriteLocks before touching the file and hold it
// until the record is made, so the two never write one file at once. Lock order: the file lock
// first, then the map's mutex; the map never waits on anything while holding its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "features/agent_tools/snapshot_text.hpp"
#include "json/seeded_map.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::agent_tools {

enum class ReadStateSource : std::uint8_t { Read = 0, Grep = 1, Write = 2, Edit = 3 };

struct ViewRange {
  std::int64_t offset = 1;
  std::optional<std::int64_t> limit;
};

struct FileReadState {
  std::optional<ViewRange> view_range;  // absent when the view was the whole text
  std::optional<SnapshotText> content;  // the full edit snapshot, when the tool held it
  std::int64_t timestamp_ms = 0;        // the file's modification time as the tool saw it
  ReadStateSource source = ReadStateSource::Read;
};

// The key of a path text: trimmed, backslashes taken as "/", "." dropped, ".." removing the
// component before it (kept when nothing can be removed), joined by "/". None for blank text.
std::optional<std::string> read_state_path_key(std::string_view path_text);

class ReadStateMap {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 2048;
  static constexpr std::size_t kDefaultMaxContentBytes = 512u * 1024 * 1024;

  static ReadStateMap& of(app::App& app);

  explicit ReadStateMap(std::size_t max_entries = kDefaultMaxEntries,
                        std::size_t max_content_bytes = kDefaultMaxContentBytes);

  // Replaces the record under the path's key; a blank path records nothing.
  void record(std::string_view path_text, std::int64_t timestamp_ms,
              std::optional<ViewRange> view_range, std::optional<SnapshotText> content,
              ReadStateSource source);
  // A copy of the record under the path's key.
  std::optional<FileReadState> lookup(std::string_view path_text);
  // The newest records by timestamp, newest first, at most limit.
  std::vector<std::pair<std::string, FileReadState>> recent(std::size_t limit = 100) const;
  // Keeps only the newest records, each re-entered with source Read (after a conversation was
  // compacted).
  void keep_recent(std::size_t limit = 100);
  std::size_t size() const;
  std::size_t content_bytes() const;

 private:
  struct Entry {
    FileReadState state;
    std::list<std::string>::iterator use;
  };
  void insert_locked(const std::string& key, FileReadState state);
  void erase_locked(json::SeededStringMap<Entry>::iterator it);
  void evict_locked();

  const std::size_t max_entries_;
  const std::size_t max_content_bytes_;
  mutable std::mutex mutex_;
  json::SeededStringMap<Entry> entries_;
  std::list<std::string> use_order_;  // most recently used first
  std::size_t content_bytes_ = 0;
};

// The lock key of a target: "." dropped, ".." removing the name before it (dropped at a root,
// kept in a relative path), "." when nothing is left. Nothing touches the disk.
std::filesystem::path lock_key_for_path(const std::filesystem::path& path);

class FileWriteLocks {
 public:
  static FileWriteLocks& of(app::App& app);
  // The shared lock of the key's file; entries are never removed.
  std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& target);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace halcyra::agent_tools
