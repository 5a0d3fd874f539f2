#include "features/log_file_reader/commands.hpp"

#include "app/blocking.hpp"
#include "app/envelopes.hpp"
#include "ipc/command_table.hpp"
#include "features/log_file_reader/fs_ops.hpp"
#include "features/log_file_reader/log_file_info.hpp"
#include "features/log_file_reader/watcher.hpp"
#include "util/files.hpp"

namespace halcyra::log_file_reader {

namespace {

using ipc::Call;
using json::Json;

// The file work of these commands runs as blocking work; each command waits for it.

Json log_open(Call& call, const std::string& path) {
  return json::encode(app::run_blocking(call.app, [&] { return read_log_file_info(path); }));
}

Json log_read(Call& call, const std::string& path, const std::optional<ReadLogOptions>& options) {
  return json::encode(app::run_blocking(call.app, [&] { return read_log_page(path, options); }));
}

Json log_clear(Call& call, const std::string& path) {
  app::run_blocking(call.app, [&] { clear_log_file(path); });
  return true;
}

Json log_watch(Call& call, const std::string& path) {
  auto& registry = LogWatchRegistry::of(call.app);
  registry.stop(path);
  if (!app::run_blocking(call.app, [&] { return util::path_exists(path); }))
    return app::json_success_message_error(app::MessageErrorReply::fail("文件不存在"));
  registry.start(path);
  return app::json_success_message_error(app::MessageErrorReply::ok("开始监控日志文件"));
}

Json log_stop_watching(Call& call, const std::string& path) {
  if (LogWatchRegistry::of(call.app).stop(path))
    return app::json_success_message_error(app::MessageErrorReply::ok("停止监控日志文件"));
  return app::json_success_message_error(app::MessageErrorReply::fail("文件未在监控中"));
}

Json log_stop_all_watching(Call& call) {
  LogWatchRegistry::of(call.app).stop_all();
  return app::json_success_message_error(app::MessageErrorReply::ok("停止所有监控"));
}

}  // namespace

void register_log_file_reader_commands(ipc::CommandTable& table) {
  table.bind("log_open", ipc::reads<ipc::Path>("filePath"), log_open);
  table.bind("log_get_stats", ipc::reads<ipc::Path>("filePath"), log_open);
  table.bind("log_read",
             ipc::reads<ipc::Path, std::optional<ReadLogOptions>>("filePath", "options"), log_read);
  table.bind("log_clear", ipc::reads<ipc::Path>("filePath"), log_clear);
  table.bind("log_watch", ipc::reads<ipc::Path>("filePath"), log_watch);
  table.bind("log_stop_watching", ipc::reads<ipc::Path>("filePath"), log_stop_watching);
  table.bind("log_stop_all_watching", ipc::reads<>(), log_stop_all_watching);
}

}  // namespace halcyra::log_file_reader
