// The quick-status cache: the last quick status of each repository, keyed by the repoPath
// text the front end sent, so that repeated status calls within 250 ms run git once.
// Commands that change a repository drop its entries (suite::invalidate_git_status_cache_pair).
// One per application (StatusCache::of), owning its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/poison_mutex.hpp"
#include "features/zulk_git/internal/parse.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::zulk_git::internal {

// One cached answer of the quick status: its files, its optional text and its flag.
struct CachedQuickStatus {
  std::vector<QuickStatusFile> files;
  std::optional<std::string> text;
  bool flag = false;
  std::int64_t stored_at_ms = 0;  // wall clock, milliseconds since 1970
};

inline constexpr std::int64_t kQuickStatusMaxAgeMs = 249;

class StatusCache {
 public:
  // The application's cache, created on first use.
  static StatusCache& of(app::App& app);

  // The entry stored under key when it is at most 249 ms old at now_ms; none otherwise (or
  // when the cache's lock is broken).
  std::optional<CachedQuickStatus> get(std::string_view key, std::int64_t now_ms);
  // Stores (replacing) the entry of key.
  void put(std::string key, CachedQuickStatus value);
  // Removes the entry whose key equals key byte for byte; never fails.
  void remove(std::string_view key);

 private:
  app::PoisonMutex<std::map<std::string, CachedQuickStatus, std::less<>>> entries_;
};

}  // namespace halcyra::zulk_git::internal
