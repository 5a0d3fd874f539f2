#include "features/scrcpy_link/commands.hpp"

#include "features/scrcpy_link/assist.hpp"
#include "features/scrcpy_link/console.hpp"
#include "features/scrcpy_link/reply.hpp"
#include "features/scrcpy_link/shell.hpp"
#include "features/scrcpy_link/wireless.hpp"
#include "ipc/command_table.hpp"

namespace halcyra::scrcpy_link {

namespace {

using ipc::Call;
using json::Json;

Json scrcpy_link_state(Call& call) {
  auto& app = call.app;
  return run_link_blocking(app, [&app] { return link_data_reply(link_console_state(app)); });
}

Json scrcpy_link_set_follow(Call& call) {
  auto enabled = call.args.get<bool>("enabled");
  auto& app = call.app;
  return run_link_blocking(app, [&app, enabled] {
    set_link_follow(app, enabled);
    return link_ok_reply(enabled ? "跟随已打开。" : "跟随已关闭。");
  });
}

Json scrcpy_link_save_device(Call& call) {
  auto serial = call.args.get<std::string>("serial");
  auto name = call.args.get<std::string>("name");
  auto setting = call.args.get<DeviceSetting>("setting");
  auto& app = call.app;
  return run_link_blocking(app, [&app, serial, name, setting] {
    save_link_device(app, serial, name, setting);
    return link_ok_reply("设备设置已保存。");
  });
}

Json scrcpy_link_save_groups(Call& call) {
  auto groups = call.args.get<std::vector<Group>>("groups");
  auto& app = call.app;
  return run_link_blocking(app, [&app, groups] {
    save_link_groups(app, groups);
    return link_ok_reply("分组已保存。");
  });
}

Json scrcpy_link_task_save(Call& call) {
  auto task = call.args.get<TaskInput>("task");
  auto& app = call.app;
  return run_link_blocking(app, [&app, task] {
    return link_data_reply(Json{{"id", save_link_task(app, task)}});
  });
}

Json scrcpy_link_task_delete(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  auto& app = call.app;
  return run_link_blocking(app, [&app, id] {
    delete_link_task(app, id);
    return link_ok_reply("任务已删除。");
  });
}

Json scrcpy_link_save_llm(Call& call) {
  auto llm = call.args.get<LlmInput>("llm");
  auto& app = call.app;
  return run_link_blocking(app, [&app, llm] {
    save_link_llm(app, llm);
    return link_ok_reply("任务大模型已保存。");
  });
}

Json scrcpy_link_shell(Call& call) {
  auto serial = call.args.get<std::string>("serial");
  auto command = call.args.get<std::string>("command");
  auto host = call.args.get<std::optional<std::string>>("adbHost");
  auto port = call.args.get<std::optional<std::uint16_t>>("adbPort");
  auto& app = call.app;
  return run_link_blocking(app, [&app, serial, command, host, port] {
    return run_link_shell(app, serial, command, host, port);
  });
}

Json scrcpy_link_assist(Call& call) {
  auto instruction = call.args.get<std::string>("instruction");
  auto code = call.args.get<std::string>("code");
  auto& app = call.app;
  return run_link_blocking(app, [&app, instruction, code] { return link_assist(app, instruction, code); });
}

AdbTarget target_of(Call& call) {
  AdbTarget target;
  target.host = call.args.get<std::optional<std::string>>("adbHost");
  target.port = call.args.get<std::optional<std::uint16_t>>("adbPort");
  return target;
}

Json scrcpy_link_mdns(Call& call) {
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target] { return link_mdns(app, target); });
}

Json scrcpy_link_pair(Call& call) {
  auto address = call.args.get<std::string>("address");
  auto code = call.args.get<std::string>("code");
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, address, code] { return adb_pair(app, target, address, code); });
}

Json scrcpy_link_pair_discover(Call& call) {
  auto code = call.args.get<std::string>("code");
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, code] { return adb_pair_discover(app, target, code); });
}

Json scrcpy_link_connect(Call& call) {
  auto address = call.args.get<std::string>("address");
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, address] { return adb_connect_parse(app, target, address); });
}

Json scrcpy_link_disconnect(Call& call) {
  auto address = call.args.get<std::string>("address");
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, address] { return link_disconnect(app, target, address); });
}

}  // namespace

void register_scrcpy_link_commands(ipc::CommandTable& table) {
  table.bind("scrcpy_link_state", scrcpy_link_state);
  table.bind("scrcpy_link_set_follow", scrcpy_link_set_follow);
  table.bind("scrcpy_link_save_device", scrcpy_link_save_device);
  table.bind("scrcpy_link_save_groups", scrcpy_link_save_groups);
  table.bind("scrcpy_link_task_save", scrcpy_link_task_save);
  table.bind("scrcpy_link_task_delete", scrcpy_link_task_delete);
  table.bind("scrcpy_link_save_llm", scrcpy_link_save_llm);
  table.bind("scrcpy_link_shell", scrcpy_link_shell);
  table.bind("scrcpy_link_assist", scrcpy_link_assist);
  table.bind("scrcpy_link_mdns", scrcpy_link_mdns);
  table.bind("scrcpy_link_pair", scrcpy_link_pair);
  table.bind("scrcpy_link_pair_discover", scrcpy_link_pair_discover);
  table.bind("scrcpy_link_connect", scrcpy_link_connect);
  table.bind("scrcpy_link_disconnect", scrcpy_link_disconnect);
}

}  // namespace halcyra::scrcpy_link
