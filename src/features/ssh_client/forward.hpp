// Port forwarding: a rule's run listens locally and carries each accepted connection through
// a direct-tcpip channel of one SSH session, either to the rule's fixed target ("local") or
// to the target a SOCKS5 client names ("dynamic"). The registry of running rules is the only
// handle on a run.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "features/ssh_client/session.hpp"
#include "features/ssh_client/store.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::ssh_client {

class ForwardRegistry {
 public:
  struct Run;
  static ForwardRegistry& of(app::App& app);
  ~ForwardRegistry();
  // Stops the rule's run when one is registered; never fails.
  void stop(const std::string& rule_id);
  bool running(const std::string& rule_id);
  // Binds the listener and starts the run on the connection (replacing a run of the rule).
  // Throws util::Error "无法监听 host:port: cause".
  void start(const ForwardRow& rule, SshConnection connection);
  void stop_all();

 private:
  void remove_if(const std::string& rule_id, const Run* run);
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Run>> runs_;
  std::vector<std::shared_ptr<Run>> all_;
};

// The SOCKS5 greeting and CONNECT request on a connected socket (blocking). Answers the
// requested host and port, or none after answering what the protocol asks (a greeting
// without the no-authentication method gets 05 FF).
struct SocksTarget {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<SocksTarget> socks5_handshake(int fd);

}  // namespace halcyra::ssh_client
