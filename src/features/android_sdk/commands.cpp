#include "features/android_sdk/commands.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "features/android_sdk/install.hpp"
#include "features/android_sdk/sdk_paths.hpp"
#include "features/android_sdk/sdk_tools.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "platform/process/stop_fd.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::android_sdk {

namespace fs = std::filesystem;

namespace {

ipc::Handler installer(const SdkComponent& (*component)()) {
  return [component](ipc::Call& call) { return install_sdk_component(call.app, component()); };
}

json::Json ok(std::optional<json::Json> data = std::nullopt) {
  json::Json reply = json::Json::object();
  reply["success"] = true;
  if (data) reply["data"] = std::move(*data);
  return reply;
}

json::Json failed(const std::string& text) {
  json::Json reply = json::Json::object();
  reply["success"] = false;
  reply["error"] = text;
  return reply;
}

std::string path_text(const fs::path& p) { return util::to_valid_utf8(p.string()); }

// Runs blocking work for a command: its util::Error text, or the task failure after prefix,
// becomes the failure reply.
template <class Work>
json::Json blocking_reply(app::App& app, const std::string& task_prefix, Work&& work) {
  return app::run_blocking_or(
      app,
      [&]() -> json::Json {
        try {
          return work();
        } catch (const util::Error& e) {
          return failed(e.what());
        }
      },
      [&](const std::string& text) { return failed(task_prefix + text); });
}

std::string trimmed(const std::string& text) { return std::string(util::trim_unicode(text)); }

// Finds the SDK folder and one of its tools, then runs work(tool, sdk) as blocking work; a
// missing SDK or tool is answered as a failure before anything runs.
template <class Work>
json::Json with_sdk_tool(ipc::Call& call, fs::path (*resolve_tool)(const fs::path&),
                         const std::string& task_prefix, Work&& work) {
  fs::path sdk, tool;
  try {
    sdk = resolve_android_sdk_dir(call.app);
    tool = resolve_tool(sdk);
  } catch (const util::Error& e) {
    return failed(e.what());
  }
  // The tool's run ends with the caller's leaving, as at its limit.
  platform::StopFd stop(ipc::caller_gone(call));
  return blocking_reply(call.app, task_prefix, [&] { return work(tool, sdk, stop.get()); });
}

json::Json strings(const std::vector<std::string>& list) {
  json::Json out = json::Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// ---- system images ----

json::Json list_system_images_command(ipc::Call& call) {
  return with_sdk_tool(call, resolve_sdkmanager_path, "system-images 列表任务失败: ",
                       [&](const fs::path& sdkmanager, const fs::path& sdk, int stop_fd) {
    auto images = list_system_images(sdkmanager, sdk, stop_fd);
    json::Json data = json::Json::object();
    data["sdkmanagerPath"] = path_text(sdkmanager);
    data["installedSystemImages"] = strings(images.installed);
    data["availableSystemImages"] = strings(images.available);
    return ok(std::move(data));
  });
}

json::Json install_system_image_command(ipc::Call& call, const std::string& package_id) {
  std::string package = trimmed(package_id);
  if (!package.starts_with("system-images;")) return failed("只能安装 system-images;... 包");
  fs::path sdk, sdkmanager;
  try {
    sdk = resolve_android_sdk_dir(call.app);
    sdkmanager = resolve_sdkmanager_path(sdk);
  } catch (const util::Error& e) {
    return failed(e.what());
  }
  platform::StopFd stop(ipc::caller_gone(call));
  json::Json checked = blocking_reply(call.app, "system-images 已安装检查任务失败: ", [&] {
    auto images = list_system_images(sdkmanager, sdk, stop.get());
    json::Json r = ok();
    r["installed"] = std::find(images.installed.begin(), images.installed.end(), package) !=
                     images.installed.end();
    return r;
  });
  if (!checked["success"].get<bool>()) return checked;
  if (checked["installed"].get<bool>()) {
    call.app.emit(kInstallProgressEvent, json::encode(InstallProgress{"done", 100, package, {}}));
    json::Json r = ok();
    r["alreadyInstalled"] = true;
    return r;
  }
  json::Json done = blocking_reply(call.app, "system image 安装任务失败: ", [&] {
    install_system_image_with_retry(call.app, sdkmanager, sdk, package, stop.get());
    return ok();
  });
  if (!done["success"].get<bool>()) {
    call.app.emit(
        kInstallProgressEvent,
        json::encode(InstallProgress{"error", 0, package, done["error"].get<std::string>()}));
    return done;
  }
  json::Json r = ok();
  r["alreadyInstalled"] = false;
  return r;
}

// ---- virtual devices ----

json::Json list_avds_command(ipc::Call& call) {
  return with_sdk_tool(call, resolve_emulator_path, "AVD 列表任务失败: ",
                       [&](const fs::path& emulator, const fs::path& sdk, int stop_fd) {
    json::Json data = json::Json::object();
    data["emulatorPath"] = path_text(emulator);
    data["avds"] = strings(list_avds(emulator, sdk, stop_fd));
    return ok(std::move(data));
  });
}

json::Json list_devices_command(ipc::Call& call) {
  return with_sdk_tool(call, resolve_avdmanager_path, "设备列表任务失败: ",
                       [&](const fs::path& avdmanager, const fs::path& sdk, int stop_fd) {
    json::Json data = json::Json::object();
    data["avdmanagerPath"] = path_text(avdmanager);
    data["devices"] = strings(list_device_profiles(avdmanager, sdk, stop_fd));
    return ok(std::move(data));
  });
}

json::Json delete_avd_command(ipc::Call& call, const std::string& avd_name) {
  std::string name = trimmed(avd_name);
  if (auto refusal = validate_avd_name(name)) return failed(*refusal);
  return with_sdk_tool(call, resolve_avdmanager_path, "删除 AVD 任务失败: ",
                       [&](const fs::path& avdmanager, const fs::path& sdk, int stop_fd) {
    delete_avd(avdmanager, sdk, name, stop_fd);
    return ok();
  });
}

json::Json create_avd_command(ipc::Call& call, const std::string& avd_name,
                              const std::string& image_package,
                              std::optional<std::string> device) {
  std::string name = trimmed(avd_name);
  std::string package = trimmed(image_package);
  if (device) {
    device = trimmed(*device);
    if (device->empty()) device.reset();
  }
  if (auto refusal = validate_avd_name(name)) return failed(*refusal);
  if (!package.starts_with("system-images;")) return failed("请选择有效的 system-images;... 镜像包");
  fs::path sdk, sdkmanager, avdmanager;
  try {
    sdk = resolve_android_sdk_dir(call.app);
    sdkmanager = resolve_sdkmanager_path(sdk);
    avdmanager = resolve_avdmanager_path(sdk);
  } catch (const util::Error& e) {
    return failed(e.what());
  }
  platform::StopFd stop(ipc::caller_gone(call));
  return blocking_reply(call.app, "创建 AVD 任务失败: ", [&] {
    create_avd_task(call.app, sdkmanager, avdmanager, sdk, name, package, device, stop.get());
    json::Json data = json::Json::object();
    data["avdName"] = name;
    data["avdmanagerPath"] = path_text(avdmanager);
    data["systemImagePackage"] = package;
    data["deviceId"] = device ? json::Json(*device) : json::Json(nullptr);
    return ok(std::move(data));
  });
}

// ---- emulators ----

json::Json start_avd_command(ipc::Call& call, const std::string& avd_name,
                             const std::optional<std::vector<std::string>>& extra) {
  std::string name = trimmed(avd_name);
  if (auto refusal = validate_avd_name(name)) return failed(*refusal);
  return with_sdk_tool(call, resolve_emulator_path, "启动 AVD 任务失败: ",
                       [&](const fs::path& emulator, const fs::path& sdk, int) {
    auto result = EmulatorRegistry::of(call.app).start(emulator, sdk, name,
                                                       extra.value_or(std::vector<std::string>{}));
    return ok(json::encode(result));
  });
}

json::Json stop_avd_command(ipc::Call& call, const std::string& avd_name) {
  std::string name = trimmed(avd_name);
  if (auto refusal = validate_avd_name(name)) return failed(*refusal);
  return blocking_reply(call.app, "停止 AVD 任务失败: ", [&] {
    EmulatorRegistry::of(call.app).stop(name);
    return ok();
  });
}

json::Json get_running_command(ipc::Call& call) {
  return blocking_reply(call.app, "", [&] {
    json::Json data = json::Json::object();
    for (const auto& [name, record] : EmulatorRegistry::of(call.app).list())
      data[name] = json::encode(record);
    return ok(std::move(data));
  });
}

}  // namespace

void register_android_sdk_commands(ipc::CommandTable& table) {
  table.bind("android_sdk_download_command_line_tools", ipc::reads<>(),
             installer(command_line_tools_spec));
  table.bind("android_sdk_download_platform_tools", ipc::reads<>(),
             installer(platform_tools_spec));
  table.bind("android_sdk_download_emulator", ipc::reads<>(), installer(emulator_spec));
  table.bind("android_sdk_download_platform",
             ipc::reads<std::optional<std::string>>("platformVersion"),
             [](ipc::Call& call, const std::optional<std::string>& version) {
               return install_sdk_platform(call.app, version);
             });
  table.bind("android_list_system_images", ipc::reads<>(), list_system_images_command);
  table.bind("android_install_system_image", ipc::reads<std::string>("packageId"),
             install_system_image_command);
  table.bind("android_list_avds", ipc::reads<>(), list_avds_command);
  table.bind("android_list_devices", ipc::reads<>(), list_devices_command);
  table.bind("android_create_avd",
             ipc::reads<std::string, std::string, std::optional<std::string>>(
                 "avdName", "systemImagePackage", "deviceId"),
             create_avd_command);
  table.bind("android_delete_avd", ipc::reads<std::string>("avdName"), delete_avd_command);
  table.bind("android_start_avd",
             ipc::reads<std::string, std::optional<std::vector<std::string>>>("avdName",
                                                                              "extraArgs"),
             start_avd_command);
  table.bind("android_stop_avd", ipc::reads<std::string>("avdName"), stop_avd_command);
  table.bind("android_get_running", ipc::reads<>(), get_running_command);
}

}  // namespace halcyra::android_sdk
