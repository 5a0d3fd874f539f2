// Knowing at once that the peer of a connection a worker holds has gone (closed or reset its
// end), while the worker waits on something else entirely (a database server's reply that may
// never send a row): one thread of the process watches every such socket, woken only by a
// peer's end, never by a clock.
#pragma once

#include <stop_token>

namespace halcyra::platform {

// Raises `gone` once the peer of `fd` has closed its end (its FIN, a reset, a hang-up), from
// the watching thread: a stop callback on `gone` runs there, and should only cut what waits
// (shut a socket). The socket must stay open until the watch is destroyed, which waits for a
// raise under way; a peer that only sends more (a pipelined request) is no end.
class PeerGoneWatch {
 public:
  PeerGoneWatch(int fd, std::stop_source gone);
  ~PeerGoneWatch();
  PeerGoneWatch(const PeerGoneWatch&) = delete;
  PeerGoneWatch& operator=(const PeerGoneWatch&) = delete;

 private:
  int fd_;
  std::stop_source gone_;
  bool watched_ = false;
};

}  // namespace halcyra::platform
