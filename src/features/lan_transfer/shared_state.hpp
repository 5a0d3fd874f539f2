// The stores of LAN transfer, each held through a shared pointer. The receive server and the
// discovery listener keep a copy for their threads, so a thread still ending while the
// application drops its state never touches a store that is already gone, whatever order the
// application drops them in.
#pragma once

#include <atomic>
#include <memory>

#include "app/app.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "features/lan_transfer/store.hpp"

namespace halcyra::lan_transfer {

struct LanStores {
  LanStores();
  static LanStores& of(app::App& app) { return app.state_or_make<LanStores>(); }

  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<TransferHistory> history;
  std::shared_ptr<ReceiveSessions> sessions;
  std::shared_ptr<NearbyDevices> devices;
  std::shared_ptr<ActiveSend> active_send;
  // True while a receive server runs (kept by the server slot, read by discovery).
  std::shared_ptr<std::atomic<bool>> receiving;
};

}  // namespace halcyra::lan_transfer
