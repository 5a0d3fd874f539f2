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

Json scrcpy_link_set_follow(Call& call, bool enabled) {
  auto& app = call.app;
  return run_link_blocking(app, [&app, enabled] {
    set_link_follow(app, enabled);
    return link_ok_reply(enabled ? "跟随已打开。" : "跟随已关闭。");
  });
}

Json scrcpy_link_save_device(Call& call, const std::string& serial, const std::string& name,
                             const DeviceSetting& setting) {
  auto& app = call.app;
  return run_link_blocking(app, [&app, serial, name, setting] {
    save_link_device(app, serial, name, setting);
    return link_ok_reply("设备设置已保存。");
  });
}

Json scrcpy_link_save_groups(Call& call, const std::vector<Group>& groups) {
  auto& app = call.app;
  return run_link_blocking(app, [&app, groups] {
    save_link_groups(app, groups);
    return link_ok_reply("分组已保存。");
  });
}

Json scrcpy_link_task_save(Call& call, const TaskInput& task) {
  auto& app = call.app;
  return run_link_blocking(app, [&app, task] {
    return link_data_reply(Json{{"id", save_link_task(app, task)}});
  });
}

Json scrcpy_link_task_delete(Call& call, std::int64_t id) {
  auto& app = call.app;
  return run_link_blocking(app, [&app, id] {
    delete_link_task(app, id);
    return link_ok_reply("任务已删除。");
  });
}

Json scrcpy_link_save_llm(Call& call, const LlmInput& llm) {
  auto& app = call.app;
  return run_link_blocking(app, [&app, llm] {
    save_link_llm(app, llm);
    return link_ok_reply("任务大模型已保存。");
  });
}

// The adb server a device command goes through: "adbHost" and "adbPort", both optional.
using AdbHost = std::optional<std::string>;
using AdbPort = std::optional<std::uint16_t>;

AdbTarget target_of(AdbHost host, AdbPort port) {
  AdbTarget target;
  target.host = std::move(host);
  target.port = port;
  return target;
}

Json scrcpy_link_shell(Call& call, const std::string& serial, const std::string& command,
                       const AdbHost& host, AdbPort port) {
  auto& app = call.app;
  return run_link_blocking(app, [&app, serial, command, host, port] {
    return run_link_shell(app, serial, command, host, port);
  });
}

Json scrcpy_link_assist(Call& call, const std::string& instruction, const std::string& code) {
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, instruction, code] { return link_assist(app, instruction, code); });
}

Json scrcpy_link_mdns(Call& call, AdbHost host, AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target] { return link_mdns(app, target); });
}

Json scrcpy_link_pair(Call& call, const std::string& address, const std::string& code,
                      AdbHost host, AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, target, address, code] { return adb_pair(app, target, address, code); });
}

Json scrcpy_link_pair_discover(Call& call, const std::string& code, AdbHost host, AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(app,
                           [&app, target, code] { return adb_pair_discover(app, target, code); });
}

Json scrcpy_link_connect(Call& call, const std::string& address, AdbHost host, AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, target, address] { return adb_connect_parse(app, target, address); });
}

Json scrcpy_link_disconnect(Call& call, const std::string& address, AdbHost host, AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, target, address] { return link_disconnect(app, target, address); });
}

Json scrcpy_link_task_run(Call& call, std::int64_t id, const std::optional<std::string>& device) {
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, id, device] { return link_data_reply(python_task_runner(app, id, device)); });
}

// The device commands that name a serial and an adb server: "serial", "adbHost", "adbPort".
ipc::Reads<std::string, AdbHost, AdbPort> serial_reads() {
  return ipc::reads<std::string, AdbHost, AdbPort>("serial", "adbHost", "adbPort");
}

template <LinkReply (*Work)(app::App&, const AdbTarget&, const std::string&)>
Json serial_command(Call& call, const std::string& serial, AdbHost host, AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, serial] { return Work(app, target, serial); });
}

// Those with one more text argument, read after the serial: "serial", key, "adbHost",
// "adbPort". Value is std::string, or ipc::Path for a path on the device or here.
template <class Value>
ipc::Reads<std::string, Value, AdbHost, AdbPort> serial_and_text_reads(std::string_view key) {
  return ipc::reads<std::string, Value, AdbHost, AdbPort>("serial", key, "adbHost", "adbPort");
}

using SerialTextWork = LinkReply (*)(app::App&, const AdbTarget&, const std::string&,
                                     const std::string&);

template <SerialTextWork Work>
Json serial_and_text(Call& call, const std::string& serial, const std::string& value,
                     AdbHost host, AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(
      app, [&app, target, serial, value] { return Work(app, target, serial, value); });
}

// And those with two, read in the order given.
template <class First, class Second>
ipc::Reads<std::string, First, Second, AdbHost, AdbPort> serial_and_two_texts_reads(
    std::string_view first_key, std::string_view second_key) {
  return ipc::reads<std::string, First, Second, AdbHost, AdbPort>("serial", first_key, second_key,
                                                                  "adbHost", "adbPort");
}

using SerialTwoTextsWork = LinkReply (*)(app::App&, const AdbTarget&, const std::string&,
                                         const std::string&, const std::string&);

template <SerialTwoTextsWork Work>
Json serial_and_two_texts(Call& call, const std::string& serial, const std::string& first,
                          const std::string& second, AdbHost host, AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, serial, first, second] {
    return Work(app, target, serial, first, second);
  });
}

Json scrcpy_link_follow(Call& call, const FollowRequest& request) {
  auto& app = call.app;
  return run_link_blocking(app, [&app, request] { return follow_to_other_devices(app, request); });
}

Json scrcpy_link_diagnose(Call& call, AdbHost host, AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target] { return diagnose_adb(app, target); });
}

Json scrcpy_link_preview(Call& call, const std::string& serial, AdbHost host, AdbPort port,
                         bool refresh) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(app, [&app, target, serial, refresh] {
    return device_preview(app, target, serial, refresh);
  });
}

Json scrcpy_link_save_bytes(Call& call, const std::string& path, const std::string& data) {
  return run_link_blocking(call.app, [path, data] { return save_bytes(path, data); });
}

Json scrcpy_link_record_start(Call& call, const std::string& serial, AdbHost host,
                              AdbPort port) {
  auto target = target_of(std::move(host), port);
  auto& app = call.app;
  return run_link_blocking(app,
                           [&app, target, serial] { return record_start(app, target, serial); });
}

Json scrcpy_link_record_stop(Call& call, const std::string& path,
                             std::optional<std::uint32_t> fps) {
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
  using ipc::reads;
  table.bind("scrcpy_link_state", reads<>(), scrcpy_link_state);
  table.bind("scrcpy_link_set_follow", reads<bool>("enabled"), scrcpy_link_set_follow);
  table.bind("scrcpy_link_save_device",
             reads<std::string, std::string, DeviceSetting>("serial", "name", "setting"),
             scrcpy_link_save_device);
  table.bind("scrcpy_link_save_groups", reads<std::vector<Group>>("groups"),
             scrcpy_link_save_groups);
  table.bind("scrcpy_link_task_save", reads<TaskInput>("task"), scrcpy_link_task_save);
  table.bind("scrcpy_link_task_delete", reads<std::int64_t>("id"), scrcpy_link_task_delete);
  table.bind("scrcpy_link_save_llm", reads<LlmInput>("llm"), scrcpy_link_save_llm);
  table.bind("scrcpy_link_shell",
             reads<std::string, std::string, AdbHost, AdbPort>("serial", "command", "adbHost",
                                                                "adbPort"),
             scrcpy_link_shell);
  table.bind("scrcpy_link_assist", reads<std::string, std::string>("instruction", "code"),
             scrcpy_link_assist);
  table.bind("scrcpy_link_mdns", reads<AdbHost, AdbPort>("adbHost", "adbPort"), scrcpy_link_mdns);
  table.bind("scrcpy_link_pair",
             reads<std::string, std::string, AdbHost, AdbPort>("address", "code", "adbHost",
                                                                "adbPort"),
             scrcpy_link_pair);
  table.bind("scrcpy_link_pair_discover",
             reads<std::string, AdbHost, AdbPort>("code", "adbHost", "adbPort"),
             scrcpy_link_pair_discover);
  table.bind("scrcpy_link_connect",
             reads<std::string, AdbHost, AdbPort>("address", "adbHost", "adbPort"),
             scrcpy_link_connect);
  table.bind("scrcpy_link_disconnect",
             reads<std::string, AdbHost, AdbPort>("address", "adbHost", "adbPort"),
             scrcpy_link_disconnect);
  table.bind("scrcpy_link_task_run",
             reads<std::int64_t, std::optional<std::string>>("id", "deviceId"),
             scrcpy_link_task_run);
  table.bind("scrcpy_link_display", serial_reads(), serial_command<query_display_metrics>);
  table.bind("scrcpy_link_display_reset", serial_reads(),
             serial_command<reset_display_metrics>);
  table.bind("scrcpy_link_network", serial_and_text_reads<std::string>("action"),
             serial_and_text<switch_network_mode>);
  table.bind("scrcpy_link_wifi",
             serial_and_two_texts_reads<std::string, std::string>("ssid", "password"),
             serial_and_two_texts<join_wifi_network>);
  table.bind("scrcpy_link_follow", reads<FollowRequest>("request"), scrcpy_link_follow);
  table.bind("scrcpy_link_diagnose", reads<AdbHost, AdbPort>("adbHost", "adbPort"),
             scrcpy_link_diagnose);
  table.bind("scrcpy_link_files", serial_and_text_reads<ipc::Path>("path"),
             serial_and_text<list_device_folder>);
  table.bind("scrcpy_link_delete_file", serial_and_text_reads<ipc::Path>("path"),
             serial_and_text<delete_device_path>);
  table.bind("scrcpy_link_rename_file",
             serial_and_two_texts_reads<ipc::Path, ipc::Path>("path", "target"),
             serial_and_two_texts<rename_device_path>);
  table.bind("scrcpy_link_push",
             serial_and_two_texts_reads<ipc::Path, ipc::Path>("localPath", "devicePath"),
             serial_and_two_texts<push_to_device>);
  table.bind("scrcpy_link_pull",
             serial_and_two_texts_reads<ipc::Path, ipc::Path>("devicePath", "localPath"),
             serial_and_two_texts<pull_from_device>);
  table.bind("scrcpy_link_apps", serial_reads(), serial_command<list_device_apps>);
  table.bind("scrcpy_link_install", serial_and_text_reads<ipc::Path>("path"),
             serial_and_text<install_apk>);
  table.bind("scrcpy_link_uninstall", serial_and_text_reads<std::string>("package"),
             serial_and_text<uninstall_app>);
  table.bind("scrcpy_link_screencap", serial_reads(), serial_command<screencap_reply>);
  table.bind("scrcpy_link_preview",
             reads<std::string, AdbHost, AdbPort, bool>("serial", "adbHost", "adbPort",
                                                        "refresh"),
             scrcpy_link_preview);
  table.bind("scrcpy_link_save_bytes", reads<ipc::Path, std::string>("path", "dataBase64"),
             scrcpy_link_save_bytes);
  table.bind("scrcpy_link_record_start", serial_reads(), scrcpy_link_record_start);
  table.bind("scrcpy_link_record_stop",
             reads<ipc::Path, std::optional<std::uint32_t>>("path", "fps"),
             scrcpy_link_record_stop);
  table.bind("scrcpy_link_http_start", reads<>(), scrcpy_link_http_start);
  table.bind("scrcpy_link_http_stop", reads<>(), scrcpy_link_http_stop);
}

}  // namespace halcyra::scrcpy_link
