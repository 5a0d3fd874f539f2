#include "features/remote_desktop/service/client_commands.hpp"

#include <system_error>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "features/remote_desktop/service/client.hpp"
#include "features/remote_desktop/service/client_files.hpp"
#include "features/remote_desktop/service/client_forward.hpp"
#include "features/remote_desktop/service/recording.hpp"
#include "features/remote_desktop/service/session_commands.hpp"
#include "features/remote_desktop/service/sound.hpp"
#include "features/system_utils/clipboard.hpp"
#include "platform/desktop/dialogs.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::remote_desktop {
namespace {

std::string millis_text() {
  return std::to_string(std::max<std::int64_t>(0, util::unix_millis()));
}

void require_active_session(app::App& app) {
  auto session = RemoteDesktopService::of(app).session_snapshot();
  if (!session) throw util::Error("没有进行中的会话");
  if (session->status != "active") throw util::Error("会话还没开始");
}

void send(app::App& app, DesktopMessage message) {
  RemoteDesktopService::of(app).send_to_active_session_checked(std::move(message));
}

json::Json remote_desktop_connect(ipc::Call& call, std::string address, std::string password,
                                  bool view_only) {
  return app::run_blocking(call.app, [&app = call.app, address, password, view_only] {
    return json::encode(RemoteDesktopClient::of(app).connect(address, password, view_only));
  });
}

json::Json remote_desktop_list_dir(ipc::Call& call, std::string path) {
  return app::run_blocking(call.app, [&app = call.app, path] {
    return json::encode(FileWaiters::of(app).list_dir(path));
  });
}

json::Json remote_desktop_file_op(ipc::Call& call, std::string op, std::string path,
                                  std::string name) {
  return app::run_blocking(call.app, [&app = call.app, op, path, name] {
    FileWaiters::of(app).file_op(op, path, name);
    return json::Json(nullptr);
  });
}

json::Json remote_desktop_download(ipc::Call& call, std::string path) {
  return app::run_blocking(call.app, [&app = call.app, path] {
    return json::Json(FileWaiters::of(app).download(path));
  });
}

json::Json remote_desktop_upload(ipc::Call& call, std::string directory) {
  return app::run_blocking(call.app, [&app = call.app, directory] {
    std::vector<std::string> chosen;
    try {
      chosen = platform::choose_files(platform::FileDialog{},
                                      {"选择文件失败: 没有可用的文件对话框", "选择文件失败: "});
    } catch (const util::Error& e) {
      const std::string text = e.what();
      throw util::Error(text.rfind("选择文件失败: ", 0) == 0 ? text : "选择文件失败: " + text);
    }
    if (chosen.empty()) throw util::Error("已取消选择");
    return json::Json(FileWaiters::of(app).upload(chosen.front(), directory));
  });
}

json::Json remote_desktop_port_forward(ipc::Call& call, std::uint16_t local_port,
                                       const std::string& host, std::uint16_t port) {
  rd_current_session(call.app);
  ClientForwarding::of(call.app).start(local_port, host, port);
  return nullptr;
}

// With or without a session, on either end: the clean-up a session's end runs for its forwards.
json::Json remote_desktop_port_forward_stop(ipc::Call& call) {
  rd_stop_port_forwards(call.app);
  return nullptr;
}

json::Json remote_desktop_chat(ipc::Call& call, const std::string& text) {
  const std::string trimmed(util::trim_unicode(text));
  if (trimmed.empty()) throw util::Error("消息不能为空");
  require_active_session(call.app);
  send(call.app, msg::Chat{trimmed});
  return nullptr;
}

json::Json remote_desktop_voice(ipc::Call& call, bool on) {
  rd_require_controller(call.app);
  if (on)
    SessionSound::of(call.app).start_capture(false);
  else
    SessionSound::of(call.app).stop_capture(false);
  send(call.app, msg::Action{on ? "voice-on" : "voice-off"});
  return nullptr;
}

json::Json remote_desktop_record(ipc::Call& call, bool on) {
  rd_require_controller(call.app);
  auto& recording = SessionRecording::of(call.app);
  if (on) {
    recording.start();
    return json::Json("");
  }
  auto saved = recording.stop();
  return json::Json(saved ? saved->string() : std::string());
}

json::Json remote_desktop_screenshot(ipc::Call& call) {
  rd_require_controller(call.app);
  auto frame = RemoteDesktopClient::of(call.app).last_frame();
  if (!frame) throw util::Error("还没有画面");
  const auto folder = call.app.paths().data_dir() / "remote-desktop" / "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw util::Error("创建截图目录失败: " + ec.message());
  const auto path = folder / ("shot-" + millis_text() + ".jpg");
  // Named only once whole: a kill or a full disk leaves no part of a picture behind.
  try {
    util::replace_file_atomically(
        path, *frame, util::ReplaceOptions{.owner_only = true, .create_only = true});
  } catch (const util::FileError& e) {
    throw util::Error("保存截图失败: " + std::generic_category().message(e.error_number()));
  }
  call.app.emit("remote-desktop:notice", json::Json("截图已保存: " + path.string()));
  return json::Json(path.string());
}

json::Json remote_desktop_set_view_only(ipc::Call& call, bool enabled) {
  rd_require_controller(call.app);
  auto& service = RemoteDesktopService::of(call.app);
  service.set_session_view_only(enabled);
  service.emit_state();
  send(call.app, msg::ViewOnly{enabled});
  return nullptr;
}

json::Json remote_desktop_terminal_input(ipc::Call& call, const std::string& text) {
  rd_current_session(call.app);
  send(call.app, msg::TermData{util::base64_encode(text)});
  return nullptr;
}

json::Json remote_desktop_whiteboard(ipc::Call& call, std::vector<WhitePoint> points,
                                     bool clear) {
  rd_require_controller(call.app);
  send(call.app, msg::White{std::move(points), clear});
  return nullptr;
}

json::Json remote_desktop_send_input(ipc::Call& call, const RemoteInputPayload& payload) {
  auto session = RemoteDesktopService::of(call.app).session_snapshot();
  if (session && session->viewOnly) return nullptr;  // a viewer's input never leaves
  send(call.app, msg::Input{payload.action, payload.x, payload.y, payload.button, payload.key,
                            payload.text});
  return nullptr;
}

json::Json remote_desktop_send_clipboard(ipc::Call& call, const std::string& text) {
  if (!SessionSwitches::of(call.app).clipboard_sync) throw util::Error("剪贴板同步已关闭");
  if (!util::trim_unicode(text).empty()) {
    send(call.app, msg::Clipboard{text});
    return nullptr;
  }
  send(call.app, msg::Clipboard{system_utils::read_clipboard_text()});
  return nullptr;
}

}  // namespace

void register_remote_desktop_client_commands(ipc::CommandTable& table) {
  table.bind("remote_desktop_connect",
             ipc::reads<std::string, std::string, bool>("address", "password", "viewOnly"),
             remote_desktop_connect);
  table.bind("remote_desktop_list_dir", ipc::reads<ipc::Path>("path"), remote_desktop_list_dir);
  table.bind("remote_desktop_file_op",
             ipc::reads<std::string, ipc::Path, std::string>("op", "path", "name"),
             remote_desktop_file_op);
  table.bind("remote_desktop_download", ipc::reads<ipc::Path>("path"), remote_desktop_download);
  table.bind("remote_desktop_upload", ipc::reads<ipc::Path>("directory"), remote_desktop_upload);
  table.bind("remote_desktop_port_forward",
             ipc::reads<std::uint16_t, std::string, std::uint16_t>("localPort", "host", "port"),
             remote_desktop_port_forward);
  table.bind("remote_desktop_port_forward_stop", ipc::reads<>(), remote_desktop_port_forward_stop);
  table.bind("remote_desktop_chat", ipc::reads<std::string>("text"), remote_desktop_chat);
  table.bind("remote_desktop_voice", ipc::reads<bool>("on"), remote_desktop_voice);
  table.bind("remote_desktop_record", ipc::reads<bool>("on"), remote_desktop_record);
  table.bind("remote_desktop_screenshot", ipc::reads<>(), remote_desktop_screenshot);
  table.bind("remote_desktop_set_view_only", ipc::reads<bool>("enabled"),
             remote_desktop_set_view_only);
  table.bind("remote_desktop_terminal_input", ipc::reads<std::string>("text"),
             remote_desktop_terminal_input);
  table.bind("remote_desktop_whiteboard",
             ipc::reads<std::vector<WhitePoint>, bool>("points", "clear"),
             remote_desktop_whiteboard);
  table.bind("remote_desktop_send_input", ipc::reads<RemoteInputPayload>("payload"),
             remote_desktop_send_input);
  table.bind("remote_desktop_send_clipboard", ipc::reads<std::string>("text"),
             remote_desktop_send_clipboard);
}

}  // namespace halcyra::remote_desktop
