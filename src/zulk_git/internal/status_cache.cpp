#include "zulk_git/internal/status_cache.hpp"

#include <map>

#include "app/poison_mutex.hpp"

namespace halcyra::zulk_git {

namespace {

using Cache = std::map<std::string, CachedQuickStatus, std::less<>>;

app::PoisonMutex<Cache>& cache() {
  static app::PoisonMutex<Cache> instance;
  return instance;
}

}  // namespace

std::optional<CachedQuickStatus> status_cache_get(std::string_view key, std::int64_t now_ms) {
  auto guard = cache().try_lock_value();
  if (!guard) return std::nullopt;
  auto it = (**guard).find(key);
  if (it == (**guard).end() || now_ms - it->second.stored_at_ms > kQuickStatusMaxAgeMs)
    return std::nullopt;
  return it->second;
}

void status_cache_put(std::string key, CachedQuickStatus value) {
  auto guard = cache().try_lock_value();
  if (!guard) return;
  (**guard).insert_or_assign(std::move(key), std::move(value));
}

void status_cache_remove(std::string_view key) {
  auto guard = cache().try_lock_value();
  if (!guard) return;
  auto it = (**guard).find(key);
  if (it != (**guard).end()) (**guard).erase(it);
}

}  // namespace halcyra::zulk_git
