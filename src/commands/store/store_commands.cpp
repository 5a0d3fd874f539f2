#include "commands/store/store_commands.hpp"

#include "app/app.hpp"
#include "app/errors.hpp"
#include "commands/store/app_store.hpp"
#include "db/database.hpp"
#include "db/job.hpp"

namespace halcyra::commands::store {

namespace {

json::Json success() {
  return json::Json{{"success", true}};
}

json::Json store_get_item(ipc::Call& call) {
  auto key = call.args.get<std::string>("key");
  return db::run_database_job(call.app, [key = std::move(key)](db::Connection& db) -> json::Json {
    auto value = get_item(db, key);
    return value ? json::Json(*value) : json::Json(nullptr);
  });
}

json::Json store_set_item(ipc::Call& call) {
  auto key = call.args.get<std::string>("key");
  auto value = call.args.get<std::string>("value");
  return db::run_database_job(call.app,
                     [key = std::move(key), value = std::move(value)](db::Connection& db) {
                       set_item(db, key, value);
                       return success();
                     });
}

json::Json store_remove_item(ipc::Call& call) {
  auto key = call.args.get<std::string>("key");
  return db::run_database_job(call.app, [key = std::move(key)](db::Connection& db) {
    remove_item(db, key);
    return success();
  });
}

json::Json store_get_all(ipc::Call& call) {
  return db::run_database_job(call.app, [](db::Connection& db) {
    json::Json out = json::Json::array();
    for (const auto& entry : get_all(db)) out.push_back(to_json(entry));
    return out;
  });
}

json::Json store_clear(ipc::Call& call) {
  return db::run_database_job(call.app, [](db::Connection& db) {
    clear(db);
    return success();
  });
}

}  // namespace

void register_store_commands(ipc::CommandTable& table) {
  table.bind("store_get_item", store_get_item);
  table.bind("store_set_item", store_set_item);
  table.bind("store_remove_item", store_remove_item);
  table.bind("store_get_all", store_get_all);
  table.bind("store_clear", store_clear);
}

}  // namespace halcyra::commands::store
