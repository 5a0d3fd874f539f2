#include "features/db_client/credentials.hpp"

#include "db/database.hpp"
#include "features/db_client/reply.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {

namespace {

template <class F>
auto with_cache(app::PoisonMutex<std::unordered_map<std::int64_t, std::string>>& map, F&& fn) {
  try {
    return map.with(std::forward<F>(fn));
  } catch (const app::Poisoned&) {
    throw util::Error(DbCredentialState::kUnavailable);
  }
}

}  // namespace

bool DbCredentialState::has(std::int64_t id) {
  return with_cache(map_, [&](auto& map) { return map.count(id) != 0; });
}

void DbCredentialState::set(std::int64_t id, std::string password) {
  with_cache(map_, [&](auto& map) {
    map[id] = std::move(password);
    return 0;
  });
}

void DbCredentialState::forget(std::int64_t id) {
  with_cache(map_, [&](auto& map) { return map.erase(id); });
}

std::optional<std::string> DbCredentialState::find(std::int64_t id) {
  return with_cache(map_, [&](auto& map) -> std::optional<std::string> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

void DbCredentialState::poison_for_test() {
  try {
    auto guard = map_.lock();
    guard.poison();
  } catch (const app::Poisoned&) {
  }
}

json::Json credential_cache_unavailable_reply() {
  return db_client_error_reply(DbCredentialState::kUnavailable);
}

json::Json db_client_resolve_password(DbSecretStore& secrets, DbCredentialState& cache,
                                      std::int64_t id) {
  auto record =
      db::with_database([&](db::Connection& db) { return load_connection_by_id(db, secrets, id); });
  if (!record) throw util::Error("Connection not found");
  if (auto cached = cache.find(id)) {
    (*record)["password"] = *cached;
    return std::move(*record);
  }
  auto saved = json_text_member(*record, "password");
  if (saved && !saved->empty()) return std::move(*record);
  if (json_text_member(*record, "type") == std::optional<std::string>("sqlite")) {
    (*record)["password"] = nullptr;
    return std::move(*record);
  }
  throw util::Error("CREDENTIAL_REQUIRED:" + std::to_string(id));
}

}  // namespace halcyra::db_client
