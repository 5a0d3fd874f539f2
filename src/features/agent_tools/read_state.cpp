#include "features/agent_tools/read_state.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "json/seeded_map.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

std::optional<std::string> read_state_path_key(std::string_view path_text) {
  // The name as given, as the tools act on it: "a.txt " is kept apart from "a.txt".
  std::string text = util::name_as_given(path_text);
  if (text.empty()) return std::nullopt;
  std::replace(text.begin(), text.end(), '\\', '/');
  bool rooted = text.front() == '/';
  std::vector<std::string_view> parts;
  for (auto part : util::split(text, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string key = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) key += '/';
    key += parts[i];
  }
  if (key.empty()) return ".";
  return util::to_valid_utf8(key);
}

ReadStateMap& ReadStateMap::of(app::App& app) {
  return app.state_or_make<ReadStateMap>();
}

ReadStateMap::ReadStateMap(std::size_t max_entries, std::size_t max_content_bytes)
    : max_entries_(max_entries), max_content_bytes_(max_content_bytes) {}

void ReadStateMap::erase_locked(json::SeededStringMap<Entry>::iterator it) {
  if (it->second.state.content) content_bytes_ -= it->second.state.content->size();
  use_order_.erase(it->second.use);
  entries_.erase(it);
}

void ReadStateMap::evict_locked() {
  while (!use_order_.empty() &&
         (entries_.size() > max_entries_ || content_bytes_ > max_content_bytes_)) {
    erase_locked(entries_.find(use_order_.back()));
  }
}

void ReadStateMap::insert_locked(const std::string& key, FileReadState state) {
  auto it = entries_.find(key);
  if (it != entries_.end()) erase_locked(it);
  // A snapshot larger than the whole budget is not kept; the view still counts.
  if (state.content && state.content->size() > max_content_bytes_) state.content.reset();
  if (state.content) content_bytes_ += state.content->size();
  use_order_.push_front(key);
  entries_.emplace(key, Entry{std::move(state), use_order_.begin()});
  evict_locked();
}

void ReadStateMap::record(std::string_view path_text, std::int64_t timestamp_ms,
                          std::optional<ViewRange> view_range, std::optional<SnapshotText> content,
                          ReadStateSource source) {
  auto key = read_state_path_key(path_text);
  if (!key) return;
  FileReadState state{view_range, std::move(content), timestamp_ms, source};
  std::lock_guard<std::mutex> lock(mutex_);
  insert_locked(*key, std::move(state));
}

std::optional<FileReadState> ReadStateMap::lookup(std::string_view path_text) {
  auto key = read_state_path_key(path_text);
  if (!key) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(*key);
  if (it == entries_.end()) return std::nullopt;
  use_order_.splice(use_order_.begin(), use_order_, it->second.use);
  return it->second.state;
}

std::vector<std::pair<std::string, FileReadState>> ReadStateMap::recent(std::size_t limit) const {
  std::vector<std::pair<std::string, FileReadState>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) all.emplace_back(key, entry.state);
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.second.timestamp_ms > b.second.timestamp_ms;
  });
  if (all.size() > limit) all.resize(limit);
  return all;
}

void ReadStateMap::keep_recent(std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, FileReadState>> all;
  for (auto& [key, entry] : entries_) all.emplace_back(key, std::move(entry.state));
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.second.timestamp_ms > b.second.timestamp_ms;
  });
  if (all.size() > limit) all.resize(limit);
  entries_.clear();
  use_order_.clear();
  content_bytes_ = 0;
  // Oldest first, so the newest ends up most recently used.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    it->second.source = ReadStateSource::Read;
    insert_locked(it->first, std::move(it->second));
  }
}

std::size_t ReadStateMap::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::size_t ReadStateMap::content_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return content_bytes_;
}

std::filesystem::path lock_key_for_path(const std::filesystem::path& path) {
  std::filesystem::path out;
  bool rooted = path.has_root_directory();
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  out = path.root_path();
  for (const auto& part : parts) out /= part;
  if (out.empty()) out = ".";
  return out;
}

FileWriteLocks& FileWriteLocks::of(app::App& app) {
  return app.state_or_make<FileWriteLocks>();
}

std::shared_ptr<std::mutex> FileWriteLocks::lock_for(const std::filesystem::path& target) {
  auto key = lock_key_for_path(target);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace halcyra::agent_tools
