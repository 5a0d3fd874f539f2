#include "commands/shortcut_keys/shortcut_keys_commands.hpp"

#include "app/app.hpp"
#include "app/errors.hpp"
#include "commands/shortcut_keys/shortcut_keys.hpp"
#include "db/database.hpp"
#include "db/job.hpp"
#include "global_shortcuts/screenshot_shortcuts.hpp"
#include "util/text.hpp"

namespace halcyra::commands::shortcut_keys {

namespace {

json::Json refusal(const std::string& text) {
  json::Json out = json::Json::object();
  out["success"] = false;
  out["error"] = text;
  return out;
}

json::Json success() {
  return json::Json{{"success", true}};
}

// After a successful change of a screenshot action its global shortcuts take effect at once;
// the key is tested as the front end sent it.
json::Json reregister_if_screenshot(app::App& app, const std::string& action_key,
                                    json::Json answer) {
  if (answer["success"] == true && action_key.rfind("screenshot_", 0) == 0)
    global_shortcuts::register_screenshot_shortcuts(app);
  return answer;
}

json::Json list_shortcut_keys(ipc::Call& call) {
  return db::run_database_job(call.app, [](db::Connection& db) {
    json::Json data = json::Json::array();
    for (const auto& row : list_rows(db)) data.push_back(to_json(row));
    json::Json out = json::Json::object();
    out["success"] = true;
    out["data"] = std::move(data);
    return out;
  });
}

json::Json update_shortcut_key(ipc::Call& call) {
  auto action_key = call.args.get<std::string>("actionKey");
  auto shortcut = call.args.get<std::string>("currentShortcut");
  auto enabled = call.args.get<bool>("enabled");
  json::Json answer = [&] {
    if (auto refused = check_update(action_key, shortcut)) return refusal(*refused);
    return db::run_database_job(call.app, [&](db::Connection& db) {
      update_row(db, action_key, shortcut, enabled);
      return success();
    });
  }();
  return reregister_if_screenshot(call.app, action_key, std::move(answer));
}

json::Json reset_shortcut_key(ipc::Call& call) {
  auto action_key = call.args.get<std::string>("actionKey");
  if (util::trim_unicode(action_key).empty()) return refusal(kEmptyActionKeyText);
  json::Json answer = db::run_database_job(call.app, [&](db::Connection& db) {
    if (auto refused = reset_row(db, action_key)) return refusal(*refused);
    return success();
  });
  return reregister_if_screenshot(call.app, action_key, std::move(answer));
}

}  // namespace

void register_shortcut_keys_commands(ipc::CommandTable& table) {
  table.bind("list_shortcut_keys", list_shortcut_keys);
  table.bind("update_shortcut_key", update_shortcut_key);
  table.bind("reset_shortcut_key", reset_shortcut_key);
}

}  // namespace halcyra::commands::shortcut_keys
