// The front end's switches of a live session: the commands that put one request on the
// session's queue after checking that this end controls the session, the two local switches
// (clipboard synchronisation, muting received sound), and the stop of everything a session
// started on this side when it ends.
#pragma once

#include <atomic>

#include "features/remote_desktop/service/host.hpp"

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::remote_desktop {

struct SessionSwitches {
  std::atomic<bool> clipboard_sync{true};
  std::atomic<bool> playback_muted{false};
  static SessionSwitches& of(app::App& app);
};

// The session record when this end controls it. Throws util::Error "没有进行中的会话",
// "只有控制端可以发起这个操作".
SessionInfo rd_require_controller(app::App& app);
// The same, and the session must not be view-only ("仅查看不能进行这个操作").
SessionInfo rd_current_session(app::App& app);

// Ends the port forwards of both roles: this end's listeners and the connections through
// them, and the connections the host end dialled for its peer. Needs no session and never
// fails (nothing running: nothing happens).
void rd_stop_port_forwards(app::App& app);

// Ends the terminal, forwarded connections, sound, camera and recording of the ended session,
// fails the file requests still waiting, closes uploads in progress, wipes the whiteboard and
// puts both switches back.
void rd_stop_session_features(app::App& app);

void register_remote_desktop_session_commands(ipc::CommandTable& table);

}  // namespace halcyra::remote_desktop
