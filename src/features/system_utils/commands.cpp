#include "features/system_utils/commands.hpp"

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/envelopes.hpp"
#include "config/app_config.hpp"
#include "features/system_utils/clipboard.hpp"
#include "features/system_utils/computer.hpp"
#include "features/system_utils/system.hpp"
#include "features/system_utils/update_check.hpp"
#include "ipc/invoke.hpp"
#include "platform/process/stop_fd.hpp"

namespace halcyra::system_utils {

namespace {

using ipc::Call;

// Clipboard writes answer their failures inside the envelope, a failed job included.
json::Json clipboard_write(Call& call, std::function<app::ErrorReply()> work) {
  auto reply = app::run_blocking_or(call.app, std::move(work), [](const std::string& text) {
    return app::ErrorReply::fail(text);
  });
  return app::json_success_error(reply);
}

json::Json clipboard_read(Call& call) {
  auto result = app::run_blocking_or(call.app, [] { return read_clipboard(); },
                                     [](const std::string& text) {
                                       ClipboardReadResult failed;
                                       failed.success = false;
                                       failed.error = text;
                                       return failed;
                                     });
  return json::encode(result);
}

json::Json clipboard_read_text(Call& call) {
  return json::Json(app::run_blocking(call.app, [] { return read_clipboard_text_or_empty(); }));
}

json::Json clipboard_available_formats_command(Call& call) {
  // A failed task rejects with its failure rather than reading as an empty clipboard.
  auto formats = app::run_blocking(call.app, [] { return clipboard_available_formats(); });
  return json::encode(formats);
}

json::Json clipboard_write_text(Call& call, std::string text) {
  return clipboard_write(call, [text = std::move(text)] { return write_clipboard_text(text); });
}

json::Json clipboard_write_file(Call& call, std::string path) {
  return clipboard_write(call, [path = std::move(path)] { return write_clipboard_text(path); });
}

json::Json clipboard_write_image(Call& call, std::string path) {
  return clipboard_write(call,
                         [path = std::move(path)] { return write_clipboard_image_file(path); });
}

json::Json clipboard_clear(Call& call) {
  return clipboard_write(call, [] { return write_clipboard_text(""); });
}

json::Json computer_get_permission_status(Call&) { return permission_status_reply(); }

json::Json computer_request_screen_permission(Call&) {
  json::Json out = json::Json::object();
  out["success"] = true;
  out["granted"] = nullptr;
  out["screen"] = screen_permission_status();
  return out;
}

json::Json computer_request_accessibility_permission(Call&) {
  json::Json out = json::Json::object();
  out["success"] = true;
  out["granted"] = nullptr;
  out["accessibility"] = accessibility_permission_status();
  return out;
}

// The settings link goes to the desktop's opener; whatever it does, the answer is success.
json::Json open_settings_link(Call& call, const char* link) {
  app::run_blocking_or(
      call.app,
      [link] {
        try {
          shell_open(link);
        } catch (const std::exception&) {
        }
        return 0;
      },
      [](const std::string&) { return 0; });
  json::Json out = json::Json::object();
  out["success"] = true;
  return out;
}

json::Json computer_open_screen_recording_settings(Call& call) {
  return open_settings_link(call, kScreenRecordingSettingsLink);
}

json::Json computer_open_accessibility_settings(Call& call) {
  return open_settings_link(call, kAccessibilitySettingsLink);
}

json::Json computer_get_allowed_apps(Call& call) {
  return allowed_apps_reply(call.app.paths().data_dir());
}

json::Json computer_remove_allowed_app(Call& call, const std::string& name) {
  return remove_allowed_app(call.app.paths().data_dir(), name);
}

json::Json get_system_info(Call&) { return json::encode(system_info()); }
json::Json get_shell_info(Call&) { return shell_info_reply(); }
json::Json get_full_info(Call&) { return full_info_reply(); }
json::Json get_current_dir(Call&) { return json::Json(current_dir()); }

json::Json read_text_file_command(Call&, const std::string& path) {
  return json::Json(read_text_file(path));
}

json::Json write_text_file_command(Call&, const std::string& path, const std::string& content) {
  write_text_file(path, content);
  return nullptr;
}

json::Json append_text_file_command(Call&, const std::string& path, const std::string& content) {
  append_text_file(path, content);
  return nullptr;
}

json::Json delete_file_command(Call&, const std::string& path) {
  delete_file(path);
  return nullptr;
}

json::Json fs_file_exists_command(Call&, const std::string& path) {
  return json::Json(fs_file_exists(path));
}

json::Json open_external_command(Call&, const std::string& url) {
  open_external(url);
  return nullptr;
}

json::Json open_path_command(Call&, const std::string& path) {
  open_path(path);
  return nullptr;
}

// Asynchronous: the file manager's answer over the session bus is waited for (bounded, and no
// longer than the caller stays), never on the synchronous path.
json::Json show_item_in_folder_command(Call& call, const std::string& path) {
  app::run_blocking(call.app, [path, gone = ipc::caller_gone(call)] {
    platform::StopFd stop(gone);
    show_item_in_folder(path, stop.get());
  });
  return nullptr;
}

json::Json check_app_update_command(Call& call) {
  std::string version = config::app_config().version;
  return json::encode(app::run_blocking(call.app, [version] { return check_app_update(version); }));
}

}  // namespace

void register_system_utils_commands(ipc::CommandTable& table) {
  table.bind("clipboardRead", ipc::reads<>(), clipboard_read);
  table.bind("clipboardReadText", ipc::reads<>(), clipboard_read_text);
  table.bind("clipboardAvailableFormats", ipc::reads<>(), clipboard_available_formats_command);
  table.bind("clipboardWriteText", ipc::reads<std::string>("text"), clipboard_write_text);
  table.bind("clipboardWriteFile", ipc::reads<ipc::Path>("filePath"), clipboard_write_file);
  table.bind("clipboardWriteImage", ipc::reads<ipc::Path>("imagePath"), clipboard_write_image);
  table.bind("clipboardClear", ipc::reads<>(), clipboard_clear);
  table.bind("computer_get_permission_status", ipc::reads<>(), computer_get_permission_status);
  table.bind("computer_request_screen_permission", ipc::reads<>(),
             computer_request_screen_permission);
  table.bind("computer_request_accessibility_permission", ipc::reads<>(),
             computer_request_accessibility_permission);
  table.bind("computer_open_screen_recording_settings", ipc::reads<>(),
             computer_open_screen_recording_settings);
  table.bind("computer_open_accessibility_settings", ipc::reads<>(),
             computer_open_accessibility_settings);
  table.bind("computer_get_allowed_apps", ipc::reads<>(), computer_get_allowed_apps);
  table.bind("computer_remove_allowed_app", ipc::reads<std::string>("appName"),
             computer_remove_allowed_app);
  table.bind("get_system_info", ipc::reads<>(), get_system_info);
  table.bind("get_shell_info", ipc::reads<>(), get_shell_info);
  table.bind("get_full_info", ipc::reads<>(), get_full_info);
  table.bind("get_current_dir", ipc::reads<>(), get_current_dir);
  table.bind("read_text_file", ipc::reads<ipc::Path>("path"), read_text_file_command);
  table.bind("write_text_file", ipc::reads<ipc::Path, std::string>("path", "content"),
             write_text_file_command);
  table.bind("append_text_file", ipc::reads<ipc::Path, std::string>("path", "content"),
             append_text_file_command);
  table.bind("delete_file", ipc::reads<ipc::Path>("path"), delete_file_command);
  table.bind("fs_file_exists", ipc::reads<ipc::Path>("path"), fs_file_exists_command);
  table.bind("open_external", ipc::reads<std::string>("url"), open_external_command);
  table.bind("open_path", ipc::reads<ipc::Path>("path"), open_path_command);
  table.bind("show_item_in_folder", ipc::reads<ipc::Path>("path"), show_item_in_folder_command);
  table.bind("check_app_update", ipc::reads<>(), check_app_update_command);
}

}  // namespace halcyra::system_utils
