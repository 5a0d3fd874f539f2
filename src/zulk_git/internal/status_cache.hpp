// The quick-status cache: the last quick status of each repository, keyed by the repoPath
// text the front end sent, so that repeated status calls within 250 ms run git once.
// Commands that change a repository drop its entries (invalidate_git_status_cache_pair).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zulk_git/internal/parse.hpp"

namespace halcyra::zulk_git {

// One cached answer of the quick status: its files, its optional text and its flag.
struct CachedQuickStatus {
  std::vector<QuickStatusFile> files;
  std::optional<std::string> text;
  bool flag = false;
  std::int64_t stored_at_ms = 0;  // wall clock, milliseconds since 1970
};

inline constexpr std::int64_t kQuickStatusMaxAgeMs = 249;

// The entry stored under key when it is at most 249 ms old at now_ms; none otherwise (or
// when the cache's lock is broken).
std::optional<CachedQuickStatus> status_cache_get(std::string_view key, std::int64_t now_ms);
// Stores (replacing) the entry of key.
void status_cache_put(std::string key, CachedQuickStatus value);
// Removes the entry whose key equals key byte for byte; never fails.
void status_cache_remove(std::string_view key);

}  // namespace halcyra::zulk_git
