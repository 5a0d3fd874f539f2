#include "features/remote_desktop/service/commands.hpp"

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "util/error.hpp"
#include "features/remote_desktop/protocol/identity.hpp"
#include "features/remote_desktop/service/client_commands.hpp"
#include "features/remote_desktop/service/discovery.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/launch.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/secure_channel.hpp"
#include "features/remote_desktop/service/session_commands.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "features/remote_desktop/service/wake.hpp"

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

json::Json remote_desktop_save_settings(ipc::Call& call, RemoteDesktopSettings incoming) {
  return app::run_blocking(call.app, [&app = call.app, incoming = std::move(incoming)] {
    auto& store = SettingsStore::of(app);
    const RemoteDesktopSettings stored = store.load();
    RemoteDesktopSettings next = rd_normalize_settings(incoming, stored);
    store.store(next);
    if (next.launchAtLogin != stored.launchAtLogin) rd_autostart_entry(next.launchAtLogin);
    Rendezvous::of(app).start();
    auto& service = RemoteDesktopService::of(app);
    if (service.host_online() && next.listenPort != stored.listenPort) {
      service.host_start(false);
      service.host_start(true);
    } else if (next.unattended && !service.host_online()) {
      service.host_start(true);
    }
    service.emit_state();
    return service.state_view();
  });
}

json::Json remote_desktop_save_peer(ipc::Call& call, SavedPeer peer) {
  auto& store = SettingsStore::of(call.app);
  RemoteDesktopSettings settings = store.load();
  rd_save_peer(settings, std::move(peer));
  store.store(settings);
  auto& service = RemoteDesktopService::of(call.app);
  service.emit_state();
  return service.state_view();
}

json::Json remote_desktop_remove_peer(ipc::Call& call, const std::string& id) {
  auto& store = SettingsStore::of(call.app);
  RemoteDesktopSettings settings = store.load();
  // Removing a device also forgets the certificate remembered for it, which is how a user
  // accepts a host that really changed its certificate.
  auto& pins = SecureTransport::of(call.app);
  pins.forget_pin(id);
  for (const SavedPeer& p : settings.peers)
    if (p.id == id && !p.host.empty()) pins.forget_pin(p.host + ":" + std::to_string(p.port));
  std::erase_if(settings.peers, [&](const SavedPeer& p) { return p.id == id; });
  store.store(settings);
  auto& service = RemoteDesktopService::of(call.app);
  service.emit_state();
  return service.state_view();
}

json::Json remote_desktop_wake_command(ipc::Call&, const std::string& mac) {
  remote_desktop_wake(mac);
  return nullptr;
}

json::Json remote_desktop_scan(ipc::Call& call) {
  return app::run_blocking(call.app, [&app = call.app] {
    LanDiscovery::of(app).scan();
    return RemoteDesktopService::of(app).state_view();
  });
}

json::Json remote_desktop_set_host(ipc::Call& call, bool online) {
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
  table.bind("remote_desktop_accept", ipc::reads<>(), remote_desktop_accept);
  table.bind("remote_desktop_reject", ipc::reads<>(), remote_desktop_reject);
  table.bind("remote_desktop_get_state", ipc::reads<>(), remote_desktop_get_state);
  table.bind("remote_desktop_set_host", ipc::reads<bool>("online"), remote_desktop_set_host);
  table.bind("remote_desktop_scan", ipc::reads<>(), remote_desktop_scan);
  table.bind("remote_desktop_wake", ipc::reads<std::string>("mac"), remote_desktop_wake_command);
  table.bind("remote_desktop_save_settings", ipc::reads<RemoteDesktopSettings>("settings"),
             remote_desktop_save_settings);
  table.bind("remote_desktop_save_peer", ipc::reads<SavedPeer>("peer"), remote_desktop_save_peer);
  table.bind("remote_desktop_remove_peer", ipc::reads<std::string>("id"),
             remote_desktop_remove_peer);
  table.bind("remote_desktop_disconnect", ipc::reads<>(), remote_desktop_disconnect);
  table.bind("remote_desktop_refresh_password", ipc::reads<>(), remote_desktop_refresh_password);
  register_remote_desktop_session_commands(table);
  register_remote_desktop_client_commands(table);
}

}  // namespace halcyra::remote_desktop
