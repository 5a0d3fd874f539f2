// The rendezvous ("ID") service: a server any instance can run that pairs a registered host
// with a client asking for its device id and then relays their bytes, the host's standing
// registration with the configured server, and the client's relay request. Requests are one
// JSON line each, ended by a line feed.
//
// A device id belongs to the first host that registered it: the registration carries the
// host's own secret, and the server refuses a later registration of that id with another
// secret, so nobody can take over an id and receive the next viewer's hello. The server keeps
// the owners on disk, so a restart does not reopen the race.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "features/remote_desktop/service/workers.hpp"

namespace halcyra::app {
class App;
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

struct RendezvousTimings {
  std::chrono::milliseconds settings_poll{1'000};
  std::chrono::milliseconds bind_retry{2'000};
  std::chrono::milliseconds registration_pause{3'000};
  std::uint16_t server_port = kIdServerPort;  // tests use 0: any free port
};

class Rendezvous {
 public:
  explicit Rendezvous(app::App& app) : app_(app) {}
  ~Rendezvous();
  static Rendezvous& of(app::App& app);

  RendezvousTimings timings;

  // Starts the server loop (it listens while the settings say so) and the host's
  // registration loop (it registers while the host is online and a server is set). Once.
  void start();
  // The port the server listens on; 0 while it does not.
  std::uint16_t server_port() const { return server_port_; }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> client;
    bool replaced = false;
    bool receiver_gone = false;
  };
  int slice() const;
  void server_loop();
  void serve_connection(int fd);
  void serve_registration(int fd, const std::string& id, const std::string& secret);
  void serve_relay(int fd, const std::string& id);
  void registration_loop();
  std::string host_secret();

  app::App& app_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::uint16_t> server_port_{0};
  std::mutex mutex_;  // the registry and the bindings
  std::map<std::string, std::shared_ptr<Slot>> waiting_;
  // Device id → digest of the first registrant's secret, kept on disk so that a restart of the
  // server does not hand ids out again.
  std::map<std::string, std::string> owners_;
  bool owners_loaded_ = false;
  std::filesystem::path owners_file() const;
  void load_owners();
  void store_owners();
  std::optional<std::string> secret_;
  WorkerSet workers_;
};

}  // namespace halcyra::remote_desktop
