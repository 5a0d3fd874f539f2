#include "features/app_menu/commands.hpp"

#include "app/app.hpp"
#include "app/envelopes.hpp"
#include "features/app_menu/app_menu.hpp"
#include "features/app_menu/window_projects.hpp"

namespace halcyra::app_menu {

namespace {

// {"success":true}, the answer of every app-menu command that does not answer a flag.
json::Json app_menu_result() {
  return app::write_success_error_reply(app::ErrorReply::ok());
}

// Whether another window shows the project; that window is brought to the front.
bool focus_project_window(app::App& app, const std::string& calling_label,
                          const AppMenuWindowProjectParams& params) {
  auto other = WindowProjectTable::of(app).prune_and_find(
      [&app](const std::string& label) { return app.windows().exists(label); }, calling_label,
      params);
  if (!other) return false;
  focus_window_by_label(app, *other);
  return true;
}

json::Json app_menu_run(ipc::Call& call, const std::string& command) {
  run_menu_command(call.app, std::string(call.window_label), command);
  return app_menu_result();
}

json::Json app_menu_set_window_project(ipc::Call& call, const AppMenuWindowProjectParams& params) {
  std::string label(call.window_label);
  if (focus_project_window(call.app, label, params)) {
    request_close(call.app, label);
    return app_menu_result();
  }
  call.app.windows().set_title(label, params.project_name + " - Halcyra");
  WindowProjectTable::of(call.app).set(
      {label, params.project_id, params.project_name, params.project_path});
  return app_menu_result();
}

json::Json app_menu_focus_window_project(ipc::Call& call,
                                         const AppMenuWindowProjectParams& params) {
  std::string label(call.window_label);
  if (!focus_project_window(call.app, label, params)) return false;
  request_close(call.app, label);
  return true;
}

json::Json app_menu_clear_window_project(ipc::Call& call) {
  WindowProjectTable::of(call.app).remove(std::string(call.window_label));
  return app_menu_result();
}

}  // namespace

void register_app_menu_commands(ipc::CommandTable& table) {
  table.bind("app_menu_run", ipc::reads<std::string>("command"), app_menu_run);
  table.bind("app_menu_set_window_project", ipc::reads<AppMenuWindowProjectParams>("params"),
             app_menu_set_window_project);
  table.bind("app_menu_focus_window_project", ipc::reads<AppMenuWindowProjectParams>("params"),
             app_menu_focus_window_project);
  table.bind("app_menu_clear_window_project", ipc::reads<>(), app_menu_clear_window_project);
}

}  // namespace halcyra::app_menu
