// The one road of a command's database work: one piece of blocking work under the database
// lock, where a failed statement reaches the front end as "Database error: " and SQLite's
// message.
#pragma once

#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "db/database.hpp"

namespace halcyra::db {

template <class F>
auto run_database_job(app::App& app, F work) -> std::invoke_result_t<F&, Connection&> {
  return app::run_blocking(app, [work = std::move(work)]() mutable {
    try {
      return with_database(work);
    } catch (const SqliteError& e) {
      throw app::AppError::database(e.what());
    }
  });
}

}  // namespace halcyra::db
