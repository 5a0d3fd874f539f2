#include "features/zulk_terminal/commands.hpp"

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "ipc/command_table.hpp"
#include "features/zulk_terminal/manager.hpp"

namespace halcyra::zulk_terminal {

namespace {

json::Json open_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  auto cols = call.args.get<std::uint16_t>("cols");
  auto rows = call.args.get<std::uint16_t>("rows");
  auto cwd = call.args.get<std::optional<std::string>>("cwd");
  auto shell = call.args.get<std::optional<std::string>>("shell");
  app::App& app = call.app;
  TerminalManager& terminals = TerminalManager::of(app);
  bool reused = app::run_blocking(app, [&] {
    return terminals.open(
        id, cols, rows, cwd, shell,
        [&app](const std::string& event, const json::Json& payload) { app.emit(event, payload); });
  });
  TerminalReply reply;
  if (reused) reply.reused = true;
  return json::encode(reply);
}

json::Json write_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  auto data = call.args.get<std::string>("data");
  TerminalManager& terminals = TerminalManager::of(call.app);
  app::run_blocking(call.app, [&] { terminals.write(id, data); });
  return json::encode(TerminalReply{});
}

json::Json resize_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  auto cols = call.args.get<std::uint16_t>("cols");
  auto rows = call.args.get<std::uint16_t>("rows");
  TerminalManager& terminals = TerminalManager::of(call.app);
  app::run_blocking(call.app, [&] { terminals.resize(id, cols, rows); });
  return json::encode(TerminalReply{});
}

json::Json get_info_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  TerminalReply reply;
  reply.info = TerminalManager::of(call.app).info(id);
  return json::encode(reply);
}

json::Json kill_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  TerminalManager& terminals = TerminalManager::of(call.app);
  app::run_blocking(call.app, [&] { terminals.kill(id); });
  return json::encode(TerminalReply{});
}

json::Json list_command(ipc::Call& call) {
  TerminalReply reply;
  reply.terminals = TerminalManager::of(call.app).list();
  return json::encode(reply);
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
