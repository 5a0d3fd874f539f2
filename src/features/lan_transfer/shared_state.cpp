#include "features/lan_transfer/shared_state.hpp"

namespace halcyra::lan_transfer {

LanStores::LanStores()
    : settings(std::make_shared<SettingsStore>()),
      history(std::make_shared<TransferHistory>(settings)),
      sessions(std::make_shared<ReceiveSessions>()),
      devices(std::make_shared<NearbyDevices>()),
      active_send(std::make_shared<ActiveSend>()),
      receiving(std::make_shared<std::atomic<bool>>(false)) {}

SettingsStore& SettingsStore::of(app::App& app) { return *LanStores::of(app).settings; }
TransferHistory& TransferHistory::of(app::App& app) { return *LanStores::of(app).history; }
ReceiveSessions& ReceiveSessions::of(app::App& app) { return *LanStores::of(app).sessions; }
NearbyDevices& NearbyDevices::of(app::App& app) { return *LanStores::of(app).devices; }
ActiveSend& ActiveSend::of(app::App& app) { return *LanStores::of(app).active_send; }

}  // namespace halcyra::lan_transfer
