#include "zulk_terminal/commands.hpp"
#include "app/blocking.hpp"

#include "app/app.hpp"
#include "ipc/command_table.hpp"
#include "zulk_terminal/manager.hpp"

namespace halcyra::zulk_terminal {

namespace {

json::Json success() {
  return json::Json{{"success", true}};
}

json::Json open_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  auto cols = call.args.get<std::uint16_t>("cols");
  auto rows = call.args.get<std::uint16_t>("rows");
  auto cwd = call.args.get<std::optional<std::string>>("cwd");
  auto shell = call.args.get<std::optional<std::string>>("shell");
  app::App& app = call.app;
  bool reused = app::run_blocking(call.app, [&] {
    return TerminalManager::instance().open(
        id, cols, rows, cwd, shell,
        [&app](const std::string& event, const json::Json& payload) { app.emit(event, payload); });
  });
  json::Json reply = success();
  if (reused) reply["reused"] = true;
  return reply;
}

json::Json write_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  auto data = call.args.get<std::string>("data");
  app::run_blocking(call.app, [&] { TerminalManager::instance().write(id, data); });
  return success();
}

json::Json resize_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  auto cols = call.args.get<std::uint16_t>("cols");
  auto rows = call.args.get<std::uint16_t>("rows");
  app::run_blocking(call.app, [&] { TerminalManager::instance().resize(id, cols, rows); });
  return success();
}

json::Json get_info_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  TerminalInfo info = TerminalManager::instance().info(id);
  json::Json reply = success();
  reply["info"] = json::Json{{"pid", info.pid ? json::Json(*info.pid) : json::Json(nullptr)},
                             {"cwd", info.cwd ? json::Json(*info.cwd) : json::Json(nullptr)},
                             {"shell", info.shell ? json::Json(*info.shell) : json::Json(nullptr)}};
  return reply;
}

json::Json kill_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  app::run_blocking(call.app, [&] { TerminalManager::instance().kill(id); });
  return success();
}

json::Json list_command(ipc::Call&) {
  json::Json reply = success();
  reply["terminals"] = TerminalManager::instance().list();
  return reply;
}

}  // namespace

void register_zulk_terminal_commands(ipc::CommandTable& table) {
  table.bind("zulkTerminalOpen", open_command);
  table.bind("zulkTerminalWrite", write_command);
  table.bind("zulkTerminalResize", resize_command);
  table.bind("zulkTerminalGetInfo", get_info_command);
  table.bind("zulkTerminalKill", kill_command);
  table.bind("zulkTerminalList", list_command);
}

}  // namespace halcyra::zulk_terminal
