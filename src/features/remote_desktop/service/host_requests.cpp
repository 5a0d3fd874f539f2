// How a running host session answers the viewer's requests: each message is checked against
// the host's permission settings and the session's view-only mode, then carried out or refused
// with its text.
#include "features/remote_desktop/service/host.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/app.hpp"
#include "features/remote_desktop/service/camera.hpp"
#include "features/remote_desktop/service/privacy.hpp"
#include "features/remote_desktop/service/actions.hpp"
#include "features/remote_desktop/service/forward.hpp"
#include "features/remote_desktop/service/sound.hpp"
#include "features/remote_desktop/service/client.hpp"
#include "features/remote_desktop/service/host_files.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "features/remote_desktop/service/terminal.hpp"
#include "features/remote_desktop/service/whiteboard.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr const char* kViewOnlyRefusal = "仅查看不能进行这个操作";
constexpr const char* kSwitchedOff = "对方关闭了这项权限";

// Whether the host's settings allow a permission group; nothing is allowed when they cannot
// be read.
bool permission_allowed(app::App& app, std::string_view group) {
  RemoteDesktopSettings s;
  try {
    s = SettingsStore::of(app).load();
  } catch (const std::exception&) {
    return false;
  }
  if (group == "input") return s.allowInput;
  if (group == "audio") return s.allowAudio;
  if (group == "power") return s.allowPower;
  if (group == "forward") return s.allowForward;
  if (group == "terminal") return s.allowTerminal;
  if (group == "clipboard") return s.allowClipboard;
  if (group == "file_read" || group == "file_write") return s.allowFile;
  return group == "display";
}

bool view_only_blocks(bool view_only, std::string_view group) {
  return view_only && (group == "input" || group == "power" || group == "forward" ||
                       group == "display" || group == "terminal");
}

}  // namespace

std::optional<std::string> RemoteDesktopService::refusal(std::string_view group, bool view_only) {
  if (permission_allowed(app_, group) && !view_only_blocks(view_only, group)) return std::nullopt;
  return view_only_blocks(view_only, group) ? kViewOnlyRefusal : kSwitchedOff;
}

void RemoteDesktopService::handle_request(const DesktopMessage& message) {
  bool view_only = false;
  {
    std::lock_guard lock(mutex_);
    view_only = session_ && session_->viewOnly;
  }
  // Refused file writing: view-only wins over a switched-off permission.
  auto write_refusal = [&]() -> std::optional<std::string> {
    if (view_only) return kViewOnlyRefusal;
    if (!permission_allowed(app_, "file_write")) return kSwitchedOff;
    return std::nullopt;
  };
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Chat>) {
          app_.emit("remote-desktop:chat", json::Json{{"text", m.text}, {"mine", false}});
        } else if constexpr (std::is_same_v<M, msg::ViewOnly>) {
          {
            std::lock_guard lock(mutex_);
            // The viewer may give up control, and take back only what the host granted.
            if (session_) session_->viewOnly = m.enabled || view_only_granted_;
          }
          emit_state();
        } else if constexpr (std::is_same_v<M, msg::Quality>) {
          quality_max_width_ = std::clamp<std::uint32_t>(m.max_width, 320, 4096);
          quality_interval_ms_ = std::clamp<std::uint64_t>(m.frame_interval_ms, 50, 1000);
        } else if constexpr (std::is_same_v<M, msg::ListDir>) {
          if (!permission_allowed(app_, "file_read"))
            send_to_active_session(msg::DirList{m.request_id, m.path, {}, kSwitchedOff});
          else
            send_to_active_session(rd_files_list(m.request_id, m.path));
        } else if constexpr (std::is_same_v<M, msg::Download>) {
          if (!permission_allowed(app_, "file_read"))
            send_to_active_session(msg::FileAck{m.request_id, kSwitchedOff});
          else
            HostFiles::of(app_).send_file(m.request_id, m.path, active_queue());
        } else if constexpr (std::is_same_v<M, msg::UploadStart>) {
          std::string error = write_refusal().value_or("");
          if (error.empty()) error = HostFiles::of(app_).upload_start(m.request_id, m.path);
          if (!error.empty()) send_to_active_session(msg::FileAck{m.request_id, error});
        } else if constexpr (std::is_same_v<M, msg::FileChunk>) {
          if (write_refusal()) return;  // dropped without an answer
          if (auto queue = active_queue()) HostFiles::of(app_).upload_chunk(m, *queue);
        } else if constexpr (std::is_same_v<M, msg::FileOp>) {
          if (auto refused = write_refusal())
            send_to_active_session(msg::FileOpResult{m.request_id, *refused});
          else
            HostFiles::of(app_).run_op(m, active_queue());
        } else if constexpr (std::is_same_v<M, msg::Clipboard>) {
          if (auto refused = refusal("clipboard", view_only))
            send_to_active_session(msg::Error{*refused});
          else
            rd_apply_received_clipboard(app_, m.text);
        } else if constexpr (std::is_same_v<M, msg::Input>) {
          if (refusal("input", view_only)) return;  // dropped without an answer
          DisplayRect rect;
          {
            std::lock_guard lock(mutex_);
            rect = screen_rect_;
          }
          try {
            input_.queue_input(
                {m.action, m.x, m.y, m.button, m.key, m.text}, rect);
          } catch (const util::Error& e) {
            app_.emit("remote-desktop:error", json::Json(e.what()));
          }
        } else if constexpr (std::is_same_v<M, msg::SelectDisplay>) {
          if (auto refused = refusal("display", view_only)) {
            send_to_active_session(msg::Error{*refused});
            return;
          }
          capture_.select_display(m.index.value);
          std::shared_ptr<OutgoingQueue> queue;
          {
            std::lock_guard lock(mutex_);
            queue = session_sender_;
          }
          if (queue) send_displays(*queue);
        } else if constexpr (std::is_same_v<M, msg::TermOpen>) {
          if (auto refused = refusal("terminal", view_only)) {
            send_to_active_session(msg::Error{*refused});
          } else {
            try {
              HostTerminal::of(app_).open(active_queue());
            } catch (const util::Error& e) {
              send_to_active_session(msg::Error{e.what()});
            }
          }
        } else if constexpr (std::is_same_v<M, msg::TermData>) {
          if (!refusal("terminal", view_only)) {
            try {
              HostTerminal::of(app_).write(m.data_base64);
            } catch (const util::Error& e) {
              send_to_active_session(msg::Error{e.what()});
            }
          }
        } else if constexpr (std::is_same_v<M, msg::TermResize>) {
          if (!refusal("terminal", view_only)) {
            try {
              HostTerminal::of(app_).resize(m.cols, m.rows);
            } catch (const util::Error&) {
            }
          }
        } else if constexpr (std::is_same_v<M, msg::TermClose>) {
          HostTerminal::of(app_).stop();
        } else if constexpr (std::is_same_v<M, msg::PfOpen>) {
          if (auto refused = refusal("forward", view_only))
            send_to_active_session(msg::Error{*refused});
          else
            HostForwarding::of(app_).open_target(m.id, m.host, m.port, active_queue());
        } else if constexpr (std::is_same_v<M, msg::PfData>) {
          if (!refusal("forward", view_only)) HostForwarding::of(app_).accept(m.id, m.data_base64);
        } else if constexpr (std::is_same_v<M, msg::PfClose>) {
          HostForwarding::of(app_).close(m.id);
        } else if constexpr (std::is_same_v<M, msg::Camera>) {
          if (!m.enabled) {
            HostCamera::of(app_).stop();
          } else if (auto refused = refusal("power", view_only)) {
            send_to_active_session(msg::Error{*refused});
          } else {
            try {
              HostCamera::of(app_).start();
            } catch (const util::Error& e) {
              send_to_active_session(msg::Error{e.what()});
            }
          }
        } else if constexpr (std::is_same_v<M, msg::White>) {
          Whiteboard::of(app_).apply(app_, m.clear, m.points);
        } else if constexpr (std::is_same_v<M, msg::Privacy>) {
          if (!m.enabled) {
            HostPrivacy::of(app_).stop();
          } else if (auto refused = refusal("power", view_only)) {
            send_to_active_session(msg::Error{*refused});
          } else {
            try {
              HostPrivacy::of(app_).start();
            } catch (const util::Error& e) {
              send_to_active_session(msg::Error{e.what()});
            }
          }
        } else if constexpr (std::is_same_v<M, msg::Action>) {
          const bool audio = m.name == "audio-on" || m.name == "audio-off" ||
                             m.name == "voice-on" || m.name == "voice-off";
          if (auto refused = refusal(audio ? "audio" : "power", view_only)) {
            send_to_active_session(msg::Error{*refused});
            return;
          }
          try {
            rd_run_action(app_, m.name);
          } catch (const util::Error& e) {
            send_to_active_session(msg::Error{e.what()});
          }
        } else if constexpr (std::is_same_v<M, msg::Voice>) {
          // The viewer's voice plays only with the audio permission; without it, silently nothing.
          if (!refusal("audio", view_only)) SessionSound::of(app_).play(m.data_base64, m.rate);
        }
        // Replies meant for a viewer are dropped.
      },
      message);
}

}  // namespace halcyra::remote_desktop
