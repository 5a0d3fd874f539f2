#include "remote_desktop/service/commands.hpp"

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "util/error.hpp"
#include "remote_desktop/protocol/identity.hpp"
#include "remote_desktop/service/discovery.hpp"
#include "remote_desktop/service/host.hpp"
#include "remote_desktop/service/settings.hpp"
#include "remote_desktop/service/wake.hpp"

namespace halcyra::remote_desktop {
namespace {

json::Json decide(ipc::Call& call, bool accept) {
  auto& service = RemoteDesktopService::of(call.app);
  service.decide_pending(accept);
  service.emit_state();
  return nullptr;
}

json::Json remote_desktop_accept(ipc::Call& call) { return decide(call, true); }
json::Json remote_desktop_reject(ipc::Call& call) { return decide(call, false); }

json::Json remote_desktop_get_state(ipc::Call& call) {
  return app::run_blocking(call.app, [&app = call.app] {
    try {
      LanDiscovery::of(app).ensure();
    } catch (const util::Error&) {
      // kept as the state's service error
    }
    return RemoteDesktopService::of(app).state_view();
  });
}

json::Json remote_desktop_wake_command(ipc::Call& call) {
  remote_desktop_wake(call.args.get<std::string>("mac"));
  return nullptr;
}

json::Json remote_desktop_scan(ipc::Call& call) {
  return app::run_blocking(call.app, [&app = call.app] {
    LanDiscovery::of(app).scan();
    return RemoteDesktopService::of(app).state_view();
  });
}

json::Json remote_desktop_set_host(ipc::Call& call) {
  const bool online = call.args.get<bool>("online");
  return app::run_blocking(call.app, [&app = call.app, online] {
    auto& service = RemoteDesktopService::of(app);
    service.host_start(online);
    service.emit_state();
    return service.state_view();
  });
}

json::Json remote_desktop_disconnect(ipc::Call& call) {
  RemoteDesktopService::of(call.app).disconnect();
  return nullptr;
}

json::Json remote_desktop_refresh_password(ipc::Call& call) {
  auto& store = SettingsStore::of(call.app);
  RemoteDesktopSettings settings = store.load();
  settings.password = random_code8();
  store.store(settings);
  auto& service = RemoteDesktopService::of(call.app);
  service.emit_state();
  return service.state_view();
}

}  // namespace

void register_remote_desktop_commands(ipc::CommandTable& table) {
  table.bind("remote_desktop_accept", remote_desktop_accept);
  table.bind("remote_desktop_reject", remote_desktop_reject);
  table.bind("remote_desktop_get_state", remote_desktop_get_state);
  table.bind("remote_desktop_set_host", remote_desktop_set_host);
  table.bind("remote_desktop_scan", remote_desktop_scan);
  table.bind("remote_desktop_wake", remote_desktop_wake_command);
  table.bind("remote_desktop_disconnect", remote_desktop_disconnect);
  table.bind("remote_desktop_refresh_password", remote_desktop_refresh_password);
}

}  // namespace halcyra::remote_desktop
