// LAN discovery on UDP 41215: hosts that are online announce themselves by broadcast every few
// seconds and answer a probe ("FWRD1?") directly; every instance records the hosts it hears.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "features/remote_desktop/service/workers.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

struct RemoteDesktopSettings;

inline constexpr std::uint16_t kDiscoveryPort = 41215;
inline constexpr std::string_view kDiscoveryMagic = "FWRD1";
inline constexpr std::string_view kDiscoveryProbe = "FWRD1?";

struct DiscoveredHost {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string mac;
  std::uint64_t lastSeen = 0;
};

struct Announce {
  std::string id;
  std::string name;
  std::uint16_t port = 0;
  std::string mac;
};

// This machine's first network adapter address, or empty; worked out once.
std::string rd_local_mac();
std::string write_announcement(const RemoteDesktopSettings& settings, const std::string& mac);
// The host an announcement names, or none for anything that is not one.
std::optional<DiscoveredHost> parse_announcement(std::string_view datagram,
                                                 const std::string& source_ip);

class LanDiscovery {
 public:
  explicit LanDiscovery(app::App& app) : app_(app) {}
  ~LanDiscovery();
  static LanDiscovery& of(app::App& app);

  std::chrono::milliseconds announce_interval{3'000};

  // Binds the discovery port and starts answering and announcing, once per process. Throws
  // util::Error "局域网发现不可用: …" (kept as the service error) or "打开广播失败: …".
  void ensure();
  void record(DiscoveredHost host);
  // Probes the LAN by broadcast and records the hosts that answer within 800 ms; the visible
  // peers afterwards. Throws util::Error "扫描端口失败: …", "打开广播失败: …", "发送扫描失败: …".
  json::Json scan();
  // Hosts heard in the last 12 seconds other than this one, sorted by name.
  json::Json visible_peers(const std::string& own_id);
  std::optional<std::string> service_error();
  // The "mac" of a host heard at any time whose id or address is `text`; empty when none.
  std::string discovered_mac(const std::string& text);
  // The host went on or off line: the announcements follow at once.
  void reconsider();

 private:
  void receive_loop();
  void announce_loop();

  app::App& app_;
  std::atomic<bool> closing_{false};
  int fd_ = -1;
  // The threads sleep on the socket or until an announcement is due, and wake at once for
  // reconsider() and the end: the receiver polls the eventfd beside the socket, the announcer
  // waits on the condition.
  util::UniqueFd closing_wake_;
  std::mutex wake_mutex_;
  std::condition_variable woken_;
  std::uint64_t changes_ = 0;  // under wake_mutex_
  std::mutex start_mutex_;  // held through a whole ensure()
  std::mutex mutex_;
  bool started_ = false;
  std::optional<std::string> service_error_;
  std::map<std::string, DiscoveredHost> discovered_;
  WorkerSet workers_;
};

}  // namespace halcyra::remote_desktop

HALCYRA_RECORD(halcyra::remote_desktop::DiscoveredHost, "DiscoveredHost", field("id", &T::id),
               field("name", &T::name), field("host", &T::host), field("port", &T::port),
               field("mac", &T::mac), field("lastSeen", &T::lastSeen));
HALCYRA_RECORD(halcyra::remote_desktop::Announce, "Announce", field("id", &T::id),
               field("name", &T::name), field("port", &T::port),
               field("mac", &T::mac, kDefault));
