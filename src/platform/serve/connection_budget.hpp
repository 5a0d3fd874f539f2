// The descriptors every connection loop of the process holds, as one budget
// (platform::descriptor_budget; the loops of connection_server.cpp count and ask it).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/seeded_map.hpp"

namespace halcyra::platform {

// One loop's connections in the process's budget, in all and per peer address, from their
// accept until they go (held on the loop, by a worker, or as a stream).
class DescriptorPlaces {
 public:
  DescriptorPlaces();
  // The loop counts among the servers running (each server's share is the rest divided by
  // them) from its start to its close.
  void started();
  void stopped();
  // A place for a connection of the peer, given back when the value goes (it may outlive the
  // loop).
  std::shared_ptr<void> take(const std::string& peer);
  // Whether a connection just accepted as descriptor `fd` fits: its peer's share used up, and
  // the server's or the process's.
  struct Fit {
    bool peer_full = false;
    bool full = false;
  };
  Fit fits(int fd, const std::string& peer);
  // A connection was refused: the log says so once per episode of refusals (an episode ends
  // once nothing was refused for a while: the first refusal after such a quiet starts one).
  void refused(const std::string& peer, int port);

 private:
  struct Counts {
    std::mutex mutex;
    std::size_t held = 0;
    json::SeededStringMap<std::size_t> of_peer;
  };
  std::shared_ptr<Counts> counts_;
  bool started_ = false;
};

// Each held connection takes a descriptor: the process's limit raised to what the system lets
// it have, and answered.
std::size_t raise_descriptor_limit();
// A peer's address as text (IPv4 or IPv6; empty for another family), the key its connections
// are counted by.
std::string peer_address_text(const sockaddr_storage& address);

}  // namespace halcyra::platform
