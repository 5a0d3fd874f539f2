// Multicast discovery: the listener thread that hears other devices' announcements (and
// answers them by registering while the receive server runs) and this machine's announcement.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "features/lan_transfer/records.hpp"
#include "features/lan_transfer/shared_state.hpp"

namespace halcyra::lan_transfer {

MulticastDto build_multicast_dto(const LocalTransferSettings& settings, bool announce);

// Sends this machine's announcement three times (after 100, 500 and 2000 ms) to the group
// at the settings' port. Throws util::Error with the failure's text.
void send_multicast_announcement(const LocalTransferSettings& settings);

// Handles one datagram as the listener does: records a foreign device and, when it announces
// itself and the receive server runs, answers by registering with it.
void handle_announcement(app::App& app, LanStores& stores, const LocalTransferSettings& settings,
                         std::string_view datagram, const std::string& sender_ip);

class DiscoveryListener {
 public:
  static DiscoveryListener& of(app::App& app) { return app.state_or_make<DiscoveryListener>(); }
  ~DiscoveryListener();

  // Starts the listener unless one runs.
  void start(app::App& app, const LocalTransferSettings& settings);
  // Clears the running flag and waits for the thread (at most one receive time-out).
  void stop();
  bool running();

 private:
  static void run(app::App& app, LanStores stores, LocalTransferSettings settings,
                  std::shared_ptr<std::atomic<bool>> flag);

  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::thread thread_;
};

}  // namespace halcyra::lan_transfer
