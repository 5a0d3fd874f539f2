// The rendezvous ("ID") service: a server any instance can run that pairs a registered host
// with a client asking for its device id and then relays their bytes, the host's standing
// registration with the configured server, and the client's relay request. Requests are one
// JSON line each, ended by a line feed.
//
// A device id belongs to the first host that registered it: the registration carries the
// host's own secret, and the server refuses a later registration of that id with another
// secret, so nobody can take over an id and receive the next viewer's hello. The server keeps
// the owners on disk, so a restart does not reopen the race, for a time after each owner's
// last registration and for a bounded number of ids per address.
//
// Whatever peers do, the server holds a bounded number of descriptors (request lines,
// waiting registrations and relayed pairs each capped, in all and per address; a relayed
// pair through which nothing passes for a while is closed), so the rest of the process
// never runs out of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "features/remote_desktop/service/workers.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::app {
class App;
}
namespace halcyra::platform {
struct RawConnection;
}

namespace halcyra::remote_desktop {

inline constexpr std::uint16_t kIdServerPort = 41217;

// Writes the text and a line feed. Throws util::Error "发送 ID 消息失败: …".
void send_id_line(int fd, std::string_view text);
// One line without its CR bytes and line feed, read a byte at a time so that nothing after
// the line is taken from the socket. Throws util::Error with the line reader's texts.
std::string read_id_line(int fd);
// Connects to "host[:port]" (41217 when no port is given). Throws util::Error
// "连接 ID 服务器失败: …".
int connect_id_server(const std::string& address);
// Asks the server for a relayed connection to the host with that device id; the socket,
// ready for the first frame, or util::Error with the server's refusal text.
int rd_id_relay_request(const std::string& server, const std::string& device_id);

// The longest device id the ID server takes (a request naming a longer one is refused with
// "设备 ID 过长"); this project's own ids are nine digits.
inline constexpr std::size_t kMaxIdBytes = 64;

// The service's threads sleep until something they act on changes (the settings, the host's
// state, the end), a socket of theirs has bytes, or one of these is due.
struct RendezvousTimings {
  std::chrono::milliseconds bind_retry{2'000};
  std::chrono::milliseconds registration_pause{3'000};
  std::uint16_t server_port = kIdServerPort;  // tests use 0: any free port
  // A device id stays its owner's for this long after the owner last registered it; then
  // anyone may register it again.
  std::chrono::milliseconds owner_keep{std::chrono::hours(24 * 30)};
  // How often a registration of an owned id renews its time on disk (in memory every time).
  std::chrono::milliseconds owner_refresh{std::chrono::hours(1)};
  // Device ids one address may own, and registrations it may hold waiting, at a time.
  std::size_t ids_per_address = 32;
  // Device ids the server keeps owners of, from every address together: past it the owner
  // that registered longest ago gives up its id to the newcomer.
  std::size_t max_owners = 4096;
  // Relayed pairs with one address at either end at a time: past it the pair through which
  // nothing has passed for longest is closed.
  std::size_t pairs_per_address = 32;
  // A relayed pair through which nothing has passed (either way) for this long is closed.
  std::chrono::milliseconds pair_idle{30'000};
  // Descriptors the server may hold, all its connections together (request lines, waiting
  // registrations, relayed pairs); 0: a quarter of the process's limit, from 64 to 8192. The
  // rest of the process keeps the others whatever peers do.
  std::size_t max_descriptors = 0;
  // A connection's request line must be complete within this time.
  std::chrono::milliseconds line_deadline{10'000};
};

// The descriptors the server may hold under these timings: request lines, waiting
// registrations and relayed pairs together (its listener and its two event descriptors apart).
std::size_t id_server_descriptors(const RendezvousTimings& timings);

// Who owns each device id: a digest of the first registrant's secret, the address it last
// registered from and when. Kept in a file of JSON lines, one per change, appended; the file
// is rewritten with the live entries only once it has grown to twice their number. Ids not
// registered for `keep` are forgotten. Not thread-safe: the server's one loop uses it.
class IdOwners {
 public:
  enum class Verdict { admitted, taken, too_many };
  IdOwners(std::filesystem::path file, const RendezvousTimings& timings);
  // A registration of id from address, proof being the digest of its secret (empty: none).
  // An id owned by another proof is taken; a new id from an address that owns
  // `ids_per_address` ids already is refused; a new id with a proof becomes that proof's,
  // once `max_owners` are kept the owner that registered longest ago going first, passing
  // over those `in_use` names (a host waiting for a viewer under its id).
  Verdict admit(const std::string& id, const std::string& proof, const std::string& address,
                const std::function<bool(const std::string&)>& in_use = {});
  std::size_t size() const { return owners_.size(); }

 private:
  struct Owner {
    std::string proof;
    std::string address;
    std::int64_t at = 0;         // last registration, Unix milliseconds
    std::int64_t stored_at = 0;  // the time the file holds
  };
  void load();
  void append(const std::string& id, const Owner& owner);
  void compact();
  void forget_expired(std::int64_t now);
  // Forgets the owner that registered longest ago of those not in use (of all when every one
  // is).
  void forget_oldest(const std::function<bool(const std::string&)>& in_use);
  void count(const std::string& address, int change);
  std::filesystem::path file_;
  const RendezvousTimings& timings_;
  std::map<std::string, Owner> owners_;
  std::map<std::string, std::size_t> per_address_;
  std::size_t file_lines_ = 0;
  std::int64_t last_sweep_ = 0;
};

class RelayHub;

class Rendezvous {
 public:
  explicit Rendezvous(app::App& app);
  ~Rendezvous();
  static Rendezvous& of(app::App& app);

  RendezvousTimings timings;

  // Starts the server loop (it listens while the settings say so) and the host's
  // registration loop (it registers while the host is online and a server is set). Once.
  void start();
  // The port the server listens on; 0 while it does not.
  std::uint16_t server_port() const { return server_port_; }
  // Device ids the server knows an owner of, and registrations waiting for a viewer.
  std::size_t owned_ids();
  std::size_t waiting_registrations();
  // Relayed pairs the server copies between.
  std::size_t relayed_pairs();
  // What the threads act on may have changed (the settings, the host's state): they look
  // again at once. Every settings store calls it; so do the host's start and stop.
  void reconsider();

 private:
  void server_loop();
  void hand_to_hub(platform::RawConnection c);
  // A connection's request line, read whole by the hub; runs on the hub's thread.
  void serve_request(int fd, const std::string& peer, const std::string& line);
  void registration_loop();
  std::string host_secret();
  IdOwners& owners();
  // Waits until reconsider() was called after `seen` (changes_ then), the service closes or
  // `limit` passed (none: no limit).
  void wait_for_change(std::uint64_t seen,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt);
  std::uint64_t changes();
  // Drains the registration's wake-up: true when it was raised.
  bool take_registration_wake();

  app::App& app_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::uint16_t> server_port_{0};
  std::mutex mutex_;  // the owners and the host's secret
  std::unique_ptr<IdOwners> owners_;
  std::optional<std::string> secret_;
  // Every connection the server holds: request lines being read, registrations waiting for a
  // viewer, relayed pairs. One thread, whatever their number.
  std::unique_ptr<RelayHub> hub_;
  // reconsider() counts under wake_mutex_ and wakes the server's thread, and raises the
  // eventfd the registration's thread polls beside its socket.
  std::mutex wake_mutex_;
  std::condition_variable woken_;
  std::uint64_t changes_ = 0;
  util::UniqueFd registration_wake_;
  std::shared_ptr<void> settings_watch_;
  WorkerSet workers_;
};

}  // namespace halcyra::remote_desktop
