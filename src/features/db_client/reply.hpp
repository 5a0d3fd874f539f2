// The database client's reply envelope and the one road of its blocking work.
//
// Every db_client_ command answers {"success":true,"data":...} or {"success":false,"error":...};
// only argument errors reject the call. Work throws util::Error (or db::SqliteError) with the
// final text for an expected failure; any other fault becomes the runtime's failed-task text.
#pragma once

#include <string>
#include <utility>

#include "app/blocking.hpp"
#include "db/errors.hpp"
#include "json/json.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {

json::Json db_client_ok_reply(json::Json data);
json::Json db_client_error_reply(std::string message);

// The text every dialect switch answers for a type it does not know.
std::string unsupported_type_text(const std::string& type);

// Runs work() -> json::Json (a finished reply) as blocking work.
template <class Work>
json::Json run_db_client_blocking(app::App& app, Work work) {
  return app::run_blocking_or(
      app,
      [work = std::move(work)]() mutable -> json::Json {
        try {
          return work();
        } catch (const db::SqliteError& e) {
          return db_client_error_reply(e.what());
        } catch (const util::Error& e) {
          return db_client_error_reply(e.what());
        }
      },
      [](std::string text) { return db_client_error_reply(std::move(text)); });
}

}  // namespace halcyra::db_client
