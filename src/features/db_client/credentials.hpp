// Passwords typed for the process (connections whose password is not saved), and the
// resolution of the password a saved connection connects with.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "features/db_client/connection_book.hpp"
#include "json/json.hpp"

namespace halcyra::db_client {

// The credential cache: connection id -> password, in memory only. Once a holder fails inside
// it, every operation answers "凭据缓存不可用". Lock order: the main database's lock may be
// held while this one is taken, never the reverse.
class DbCredentialState {
 public:
  static constexpr const char* kUnavailable = "凭据缓存不可用";

  static DbCredentialState& of(app::App& app) { return app.state_or_make<DbCredentialState>(); }

  // Each throws util::Error(kUnavailable) when the cache is broken.
  bool has(std::int64_t id);
  void set(std::int64_t id, std::string password);
  void forget(std::int64_t id);
  std::optional<std::string> find(std::int64_t id);

  // Marks the cache broken (what a failure inside it does); for tests of that state.
  void poison_for_test();

 private:
  app::PoisonMutex<std::unordered_map<std::int64_t, std::string>> map_;
};

json::Json credential_cache_unavailable_reply();

// The connection's record with "password" set to the password to use: a cached one first,
// then a saved non-empty one, null for SQLite; otherwise "CREDENTIAL_REQUIRED:<id>". The
// record is loaded under the main database's lock, the cache consulted after it is released.
json::Json db_client_resolve_password(DbSecretStore& secrets, DbCredentialState& cache,
                                      std::int64_t id);

}  // namespace halcyra::db_client
