#include "features/zulk_git/internal/status_cache.hpp"

#include "app/app.hpp"

namespace halcyra::zulk_git::internal {

StatusCache& StatusCache::of(app::App& app) {
  return app.state_or_make<StatusCache>();
}

std::optional<CachedQuickStatus> StatusCache::get(std::string_view key, std::int64_t now_ms) {
  auto guard = entries_.try_lock_value();
  if (!guard) return std::nullopt;
  auto it = (**guard).find(key);
  if (it == (**guard).end() || now_ms - it->second.stored_at_ms > kQuickStatusMaxAgeMs)
    return std::nullopt;
  return it->second;
}

void StatusCache::put(std::string key, CachedQuickStatus value) {
  auto guard = entries_.try_lock_value();
  if (!guard) return;
  (**guard).insert_or_assign(std::move(key), std::move(value));
}

void StatusCache::remove(std::string_view key) {
  auto guard = entries_.try_lock_value();
  if (!guard) return;
  auto it = (**guard).find(key);
  if (it != (**guard).end()) (**guard).erase(it);
}

}  // namespace halcyra::zulk_git::internal
