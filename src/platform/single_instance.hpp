// One running instance per user and data folder.
//
// The first start listens on a local socket in the abstract namespace named after the
// application identifier and the data folder. A later start connects, hands over its
// arguments and working directory, ends its sending, waits for the first to confirm, and ends.
// The first takes each hand-over whole within 5 s of its connection, through the connection
// facility (platform/connection_server.hpp), so a peer that drips or stays silent holds up no
// other start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halcyra::platform {

class RawServer;
struct RawConnection;

class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The socket name for an identifier and a data folder.
  static std::string socket_name(const std::string& identifier, const std::string& data_dir);

  // Tries to forward to a running instance: true when one took the arguments.
  static bool forward_to_running(const std::string& name, const std::vector<std::string>& args,
                                 const std::string& cwd);

  // Becomes the running instance: listens and calls callback for each later start (on the
  // listener's thread). Throws std::system_error when the name is taken.
  SingleInstance(const std::string& name, Callback callback);
  ~SingleInstance();

 private:
  void take(RawConnection c);

  Callback callback_;
  // The connection facility's raw form takes each hand-over whole (up to the end of its
  // sending) under one deadline, and pauses when descriptors are short.
  std::unique_ptr<RawServer> server_;
};

}  // namespace halcyra::platform
