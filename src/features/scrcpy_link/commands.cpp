#include "features/scrcpy_link/commands.hpp"

#include "features/scrcpy_link/actions.hpp"
#include "features/scrcpy_link/assist.hpp"
#include "features/scrcpy_link/capture.hpp"
#include "features/scrcpy_link/device_files.hpp"
#include "features/scrcpy_link/http_api.hpp"
#include "features/scrcpy_link/tasks.hpp"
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
  return run_link_blocking(
      app, [&app, instruction, code] { return link_assist(app, instruction, code); });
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
  return run_link_blocking(
      app, [&app, target, address, code] { return adb_pair(app, target, address, code); });
}

Json scrcpy_link_pair_discover(Call& call) {
  auto code = call.args.get<std::string>("code");
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app,
                           [&app, target, code] { return adb_pair_discover(app, target, code); });
}

Json scrcpy_link_connect(Call& call) {
  auto address = call.args.get<std::string>("address");
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, target, address] { return adb_connect_parse(app, target, address); });
}

Json scrcpy_link_disconnect(Call& call) {
  auto address = call.args.get<std::string>("address");
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, target, address] { return link_disconnect(app, target, address); });
}

Json scrcpy_link_task_run(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  auto device = call.args.get<std::optional<std::string>>("deviceId");
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, id, device] { return link_data_reply(python_task_runner(app, id, device)); });
}

// The device commands that name a serial and an adb server, and one more text argument each.
template <LinkReply (*Work)(app::App&, const AdbTarget&, const std::string&)>
Json serial_command(Call& call) {
  auto serial = call.args.get<std::string>("serial");
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, serial] { return Work(app, target, serial); });
}

using SerialTextWork = LinkReply (*)(app::App&, const AdbTarget&, const std::string&,
                                     const std::string&);

Json serial_and_text(Call& call, const char* key, SerialTextWork work) {
  auto serial = call.args.get<std::string>("serial");
  auto value = call.args.get<std::string>(key);
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, target, serial, value, work] { return work(app, target, serial, value); });
}

Json scrcpy_link_network(Call& call) {
  return serial_and_text(call, "action", switch_network_mode);
}
Json scrcpy_link_files(Call& call) { return serial_and_text(call, "path", list_device_folder); }
Json scrcpy_link_delete_file(Call& call) {
  return serial_and_text(call, "path", delete_device_path);
}
Json scrcpy_link_install(Call& call) { return serial_and_text(call, "path", install_apk); }
Json scrcpy_link_uninstall(Call& call) { return serial_and_text(call, "package", uninstall_app); }

using SerialTwoTextsWork = LinkReply (*)(app::App&, const AdbTarget&, const std::string&,
                                         const std::string&, const std::string&);

// The serial and two texts, read in this order.
Json serial_and_two_texts(Call& call, const char* first_key, const char* second_key,
                          SerialTwoTextsWork work) {
  auto serial = call.args.get<std::string>("serial");
  auto first = call.args.get<std::string>(first_key);
  auto second = call.args.get<std::string>(second_key);
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, serial, first, second, work] {
    return work(app, target, serial, first, second);
  });
}

Json scrcpy_link_wifi(Call& call) {
  return serial_and_two_texts(call, "ssid", "password", join_wifi_network);
}
Json scrcpy_link_rename_file(Call& call) {
  return serial_and_two_texts(call, "path", "target", rename_device_path);
}
Json scrcpy_link_push(Call& call) {
  return serial_and_two_texts(call, "localPath", "devicePath", push_to_device);
}
Json scrcpy_link_pull(Call& call) {
  return serial_and_two_texts(call, "devicePath", "localPath", pull_from_device);
}

Json scrcpy_link_follow(Call& call) {
  auto request = call.args.get<FollowRequest>("request");
  auto& app = call.app;
  return run_link_blocking(app, [&app, request] { return follow_to_other_devices(app, request); });
}

Json scrcpy_link_diagnose(Call& call) {
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target] { return diagnose_adb(app, target); });
}

Json scrcpy_link_preview(Call& call) {
  auto serial = call.args.get<std::string>("serial");
  auto target = target_of(call);
  auto refresh = call.args.get<bool>("refresh");
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, serial, refresh] {
    return device_preview(app, target, serial, refresh);
  });
}

Json scrcpy_link_save_bytes(Call& call) {
  auto path = call.args.get<std::string>("path");
  auto data = call.args.get<std::string>("dataBase64");
  return run_link_blocking(call.app, [path, data] { return save_bytes(path, data); });
}

Json scrcpy_link_record_start(Call& call) {
  auto serial = call.args.get<std::string>("serial");
  auto target = target_of(call);
  auto& app = call.app;
  return run_link_blocking(app,
                           [&app, target, serial] { return record_start(app, target, serial); });
}

Json scrcpy_link_record_stop(Call& call) {
  auto path = call.args.get<std::string>("path");
  auto fps = call.args.get<std::optional<std::uint32_t>>("fps");
  auto& app = call.app;
  return run_link_blocking(app, [&app, path, fps] { return record_stop(app, path, fps); });
}

Json scrcpy_link_http_start(Call& call) {
  auto& app = call.app;
  return run_link_blocking(app, [&app] { return link_http_start(app); });
}

Json scrcpy_link_http_stop(Call& call) {
  auto& app = call.app;
  return run_link_blocking(app, [&app] { return link_http_stop(app); });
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
  table.bind("scrcpy_link_task_run", scrcpy_link_task_run);
  table.bind("scrcpy_link_display", serial_command<query_display_metrics>);
  table.bind("scrcpy_link_display_reset", serial_command<reset_display_metrics>);
  table.bind("scrcpy_link_network", scrcpy_link_network);
  table.bind("scrcpy_link_wifi", scrcpy_link_wifi);
  table.bind("scrcpy_link_follow", scrcpy_link_follow);
  table.bind("scrcpy_link_diagnose", scrcpy_link_diagnose);
  table.bind("scrcpy_link_files", scrcpy_link_files);
  table.bind("scrcpy_link_delete_file", scrcpy_link_delete_file);
  table.bind("scrcpy_link_rename_file", scrcpy_link_rename_file);
  table.bind("scrcpy_link_push", scrcpy_link_push);
  table.bind("scrcpy_link_pull", scrcpy_link_pull);
  table.bind("scrcpy_link_apps", serial_command<list_device_apps>);
  table.bind("scrcpy_link_install", scrcpy_link_install);
  table.bind("scrcpy_link_uninstall", scrcpy_link_uninstall);
  table.bind("scrcpy_link_screencap", serial_command<screencap_reply>);
  table.bind("scrcpy_link_preview", scrcpy_link_preview);
  table.bind("scrcpy_link_save_bytes", scrcpy_link_save_bytes);
  table.bind("scrcpy_link_record_start", scrcpy_link_record_start);
  table.bind("scrcpy_link_record_stop", scrcpy_link_record_stop);
  table.bind("scrcpy_link_http_start", scrcpy_link_http_start);
  table.bind("scrcpy_link_http_stop", scrcpy_link_http_stop);
}

}  // namespace halcyra::scrcpy_link
