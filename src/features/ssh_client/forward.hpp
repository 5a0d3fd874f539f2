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
#include <string_view>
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

// The SOCKS5 greeting and CONNECT request as far as `in` holds them (everything the client
// sent so far), method_chosen telling whether the method choice went out already. `reply` is
// what to send now: the choice 05 00 once the greeting is whole, 05 FF to a client without the
// no-authentication method, the unsupported-command reply to a request other than CONNECT,
// the address-type-not-supported reply (05 08) to an unknown address type. A name that is not
// UTF-8 or holds a NUL fails without a reply.
struct SocksTarget {
  std::string host;
  std::uint16_t port = 0;
};
struct Socks5Step {
  enum class Status { need_more, done, fail };
  Status status = Status::need_more;
  std::string reply;
  SocksTarget target;         // done
  std::size_t consumed = 0;   // done: the bytes of the exchange; the rest is the client's data
};
Socks5Step socks5_step(std::string_view in, bool method_chosen);

}  // namespace halcyra::ssh_client
