#include "features/shortcut_keys/commands.hpp"

#include "app/app.hpp"
#include "app/envelopes.hpp"
#include "features/shortcut_keys/shortcut_keys.hpp"
#include "db/job.hpp"
#include "features/global_shortcuts/screenshot_shortcuts.hpp"
#include "util/text.hpp"

namespace halcyra::shortcut_keys {

namespace {

// After a successful change of a screenshot action its global shortcuts take effect at once;
// the key is tested as the front end sent it.
json::Json reregister_if_screenshot(app::App& app, const std::string& action_key,
                                    const app::ErrorReply& answer) {
  if (answer.success && action_key.rfind("screenshot_", 0) == 0)
    global_shortcuts::register_screenshot_shortcuts(app);
  return app::write_success_error_reply(answer);
}

json::Json list_shortcut_keys(ipc::Call& call) {
  return db::run_database_job(call.app, [](db::Connection& db) {
    return json::encode(ShortcutKeyList{true, list_rows(db)});
  });
}

json::Json update_shortcut_key(ipc::Call& call, const std::string& action_key,
                               const std::string& shortcut, bool enabled) {
  app::ErrorReply answer = check_update(action_key, shortcut);
  if (answer.success)
    db::run_database_job(
        call.app, [&](db::Connection& db) { update_row(db, action_key, shortcut, enabled); });
  return reregister_if_screenshot(call.app, action_key, answer);
}

json::Json reset_shortcut_key(ipc::Call& call, const std::string& action_key) {
  // An empty key is refused before the database is asked for.
  if (util::trim_unicode(action_key).empty())
    return app::write_success_error_reply(app::ErrorReply::fail(kEmptyActionKeyText));
  app::ErrorReply answer =
      db::run_database_job(call.app, [&](db::Connection& db) { return reset_row(db, action_key); });
  return reregister_if_screenshot(call.app, action_key, answer);
}

}  // namespace

void register_shortcut_keys_commands(ipc::CommandTable& table) {
  table.bind("list_shortcut_keys", ipc::reads<>(), list_shortcut_keys);
  table.bind("update_shortcut_key",
             ipc::reads<std::string, std::string, bool>("actionKey", "currentShortcut", "enabled"),
             update_shortcut_key);
  table.bind("reset_shortcut_key", ipc::reads<std::string>("actionKey"), reset_shortcut_key);
}

}  // namespace halcyra::shortcut_keys
