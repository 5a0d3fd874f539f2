#include "features/zulk_terminal/commands.hpp"

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "ipc/command_table.hpp"
#include "features/zulk_terminal/manager.hpp"

namespace halcyra::zulk_terminal {

namespace {

json::Json open_command(ipc::Call& call, const std::string& id, std::uint16_t cols,
                        std::uint16_t rows, const std::optional<std::string>& cwd,
                        const std::optional<std::string>& shell) {
  app::App& app = call.app;
  TerminalManager& terminals = TerminalManager::of(app);
  std::optional<TerminalFallback> fallback;
  bool reused = app::run_blocking(app, [&] {
    TerminalFallback used;
    bool was_open = terminals.open(
        id, cols, rows, cwd, shell,
        [&app](const std::string& event, const json::Json& payload) { app.emit(event, payload); },
        &used);
    if (!used.cwd.empty()) fallback = std::move(used);
    return was_open;
  });
  TerminalReply reply;
  if (reused) reply.reused = true;
  if (fallback) {
    reply.cwd = fallback->cwd;
    reply.warning = fallback->warning;
  }
  return json::encode(reply);
}

json::Json write_command(ipc::Call& call, const std::string& id, const std::string& data) {
  TerminalManager& terminals = TerminalManager::of(call.app);
  app::run_blocking(call.app, [&] { terminals.write(id, data); });
  return json::encode(TerminalReply{});
}

json::Json resize_command(ipc::Call& call, const std::string& id, std::uint16_t cols,
                          std::uint16_t rows) {
  TerminalManager& terminals = TerminalManager::of(call.app);
  app::run_blocking(call.app, [&] { terminals.resize(id, cols, rows); });
  return json::encode(TerminalReply{});
}

json::Json get_info_command(ipc::Call& call, const std::string& id) {
  TerminalReply reply;
  reply.info = TerminalManager::of(call.app).info(id);
  return json::encode(reply);
}

json::Json kill_command(ipc::Call& call, const std::string& id) {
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
  table.bind("zulkTerminalOpen",
             ipc::reads<std::string, std::uint16_t, std::uint16_t, std::optional<ipc::Path>,
                        std::optional<std::string>>("id", "cols", "rows", "cwd", "shell"),
             open_command);
  table.bind("zulkTerminalWrite", ipc::reads<std::string, std::string>("id", "data"),
             write_command);
  table.bind("zulkTerminalResize",
             ipc::reads<std::string, std::uint16_t, std::uint16_t>("id", "cols", "rows"),
             resize_command);
  table.bind("zulkTerminalGetInfo", ipc::reads<std::string>("id"), get_info_command);
  table.bind("zulkTerminalKill", ipc::reads<std::string>("id"), kill_command);
  table.bind("zulkTerminalList", ipc::reads<>(), list_command);
}

}  // namespace halcyra::zulk_terminal
