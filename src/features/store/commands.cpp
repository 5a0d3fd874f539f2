#include "features/store/commands.hpp"

#include "app/envelopes.hpp"
#include "db/job.hpp"
#include "features/store/app_store.hpp"
#include "ipc/command_table.hpp"

namespace halcyra::store {

namespace {

json::Json store_get_item(ipc::Call& call, std::string key) {
  return db::run_database_job(call.app, [key = std::move(key)](db::Connection& db) -> json::Json {
    return json::encode(get_item(db, key));
  });
}

json::Json store_set_item(ipc::Call& call, std::string key, std::string value) {
  return db::run_database_job(call.app,
                              [key = std::move(key), value = std::move(value)](db::Connection& db) {
                                set_item(db, key, value);
                                return app::write_success_error_reply(app::ErrorReply::ok());
                              });
}

json::Json store_remove_item(ipc::Call& call, std::string key) {
  return db::run_database_job(call.app, [key = std::move(key)](db::Connection& db) {
    remove_item(db, key);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

json::Json store_get_all(ipc::Call& call) {
  return db::run_database_job(call.app,
                              [](db::Connection& db) { return json::encode(get_all(db)); });
}

json::Json store_clear(ipc::Call& call) {
  return db::run_database_job(call.app, [](db::Connection& db) {
    clear(db);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

}  // namespace

void register_store_commands(ipc::CommandTable& table) {
  table.bind("store_get_item", ipc::reads<std::string>("key"), store_get_item);
  table.bind("store_set_item", ipc::reads<std::string, std::string>("key", "value"),
             store_set_item);
  table.bind("store_remove_item", ipc::reads<std::string>("key"), store_remove_item);
  table.bind("store_get_all", ipc::reads<>(), store_get_all);
  table.bind("store_clear", ipc::reads<>(), store_clear);
}

}  // namespace halcyra::store
