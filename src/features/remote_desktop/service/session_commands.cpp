#include "features/remote_desktop/service/session_commands.hpp"

#include "app/app.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "features/remote_desktop/service/camera.hpp"
#include "features/remote_desktop/service/client_files.hpp"
#include "features/remote_desktop/service/client_forward.hpp"
#include "features/remote_desktop/service/host_files.hpp"
#include "features/remote_desktop/service/sound.hpp"
#include "features/remote_desktop/service/forward.hpp"
#include "features/remote_desktop/service/privacy.hpp"
#include "features/remote_desktop/service/recording.hpp"
#include "features/remote_desktop/service/terminal.hpp"
#include "features/remote_desktop/service/whiteboard.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {

SessionSwitches& SessionSwitches::of(app::App& app) {
  return app.state_or_make<SessionSwitches>();
}

SessionInfo rd_require_controller(app::App& app) {
  auto session = RemoteDesktopService::of(app).session_snapshot();
  if (!session) throw util::Error("没有进行中的会话");
  if (session->role != "client") throw util::Error("只有控制端可以发起这个操作");
  return *session;
}

SessionInfo rd_current_session(app::App& app) {
  SessionInfo session = rd_require_controller(app);
  if (session.viewOnly) throw util::Error("仅查看不能进行这个操作");
  return session;
}

// Only what exists is stopped: nothing is made just to be stopped.
void rd_stop_port_forwards(app::App& app) {
  if (app.has_state<HostForwarding>()) HostForwarding::of(app).stop_all();
  if (app.has_state<ClientForwarding>()) ClientForwarding::of(app).stop_all();
}

void rd_stop_session_features(app::App& app) {
  // Only what exists is stopped: nothing is made just to be stopped.
  if (app.has_state<HostTerminal>()) HostTerminal::of(app).stop();
  rd_stop_port_forwards(app);
  if (app.has_state<SessionSound>()) SessionSound::of(app).stop_all();
  if (app.has_state<HostCamera>()) HostCamera::of(app).stop();
  if (app.has_state<HostPrivacy>()) HostPrivacy::of(app).stop();
  if (app.has_state<SessionRecording>())
    if (auto saved = SessionRecording::of(app).stop())
      app.emit("remote-desktop:notice", json::Json("录制已保存: " + saved->string()));
  if (app.has_state<Whiteboard>()) Whiteboard::of(app).clear();
  if (app.has_state<FileWaiters>()) FileWaiters::of(app).fail_all();
  if (app.has_state<HostFiles>()) HostFiles::of(app).close_uploads();
  if (app.has_state<SessionSwitches>()) {
    auto& switches = SessionSwitches::of(app);
    switches.clipboard_sync = true;
    switches.playback_muted = false;
  }
}

namespace {

// Checks that this end controls the session (and, for requests that change the host, that
// it is not view-only), then queues the message for the host.
json::Json send_checked(ipc::Call& call, bool changes_host, DesktopMessage message) {
  if (changes_host)
    rd_current_session(call.app);
  else
    rd_require_controller(call.app);
  RemoteDesktopService::of(call.app).send_to_active_session_checked(std::move(message));
  return nullptr;
}

json::Json remote_desktop_action(ipc::Call& call, std::string name) {
  return send_checked(call, true, msg::Action{std::move(name)});
}

json::Json remote_desktop_audio(ipc::Call& call, bool on) {
  return send_checked(call, false, msg::Action{on ? "audio-on" : "audio-off"});
}

json::Json remote_desktop_camera(ipc::Call& call, bool on) {
  return send_checked(call, true, msg::Camera{on});
}

json::Json remote_desktop_privacy(ipc::Call& call, bool on) {
  return send_checked(call, true, msg::Privacy{on});
}

json::Json remote_desktop_quality(ipc::Call& call, std::uint32_t max_width,
                                  std::uint64_t interval) {
  return send_checked(call, false, msg::Quality{max_width, interval});
}

json::Json remote_desktop_select_display(ipc::Call& call, std::uint64_t index) {
  return send_checked(call, true, msg::SelectDisplay{Usize{index}});
}

json::Json remote_desktop_terminal_open(ipc::Call& call) {
  return send_checked(call, true, msg::TermOpen{});
}

json::Json remote_desktop_terminal_close(ipc::Call& call) {
  return send_checked(call, true, msg::TermClose{});
}

json::Json remote_desktop_clipboard_enabled(ipc::Call& call, bool on) {
  SessionSwitches::of(call.app).clipboard_sync = on;
  return nullptr;
}

json::Json remote_desktop_mute(ipc::Call& call, bool on) {
  SessionSwitches::of(call.app).playback_muted = on;
  return nullptr;
}

}  // namespace

void register_remote_desktop_session_commands(ipc::CommandTable& table) {
  table.bind("remote_desktop_action", ipc::reads<std::string>("name"), remote_desktop_action);
  table.bind("remote_desktop_audio", ipc::reads<bool>("on"), remote_desktop_audio);
  table.bind("remote_desktop_camera", ipc::reads<bool>("on"), remote_desktop_camera);
  table.bind("remote_desktop_clipboard_enabled", ipc::reads<bool>("on"),
             remote_desktop_clipboard_enabled);
  table.bind("remote_desktop_mute", ipc::reads<bool>("on"), remote_desktop_mute);
  table.bind("remote_desktop_privacy", ipc::reads<bool>("on"), remote_desktop_privacy);
  table.bind("remote_desktop_quality",
             ipc::reads<std::uint32_t, std::uint64_t>("maxWidth", "frameIntervalMs"),
             remote_desktop_quality);
  table.bind("remote_desktop_select_display", ipc::reads<std::uint64_t>("index"),
             remote_desktop_select_display);
  table.bind("remote_desktop_terminal_open", ipc::reads<>(), remote_desktop_terminal_open);
  table.bind("remote_desktop_terminal_close", ipc::reads<>(), remote_desktop_terminal_close);
}

}  // namespace halcyra::remote_desktop
