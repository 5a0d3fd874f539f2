// The ID server's own connection holder (rendezvous.cpp hands it each request line): waiting
// registrations and relayed pairs on one epoll thread, every kind capped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace halcyra::remote_desktop {

// How many connections of each kind the server holds at most, and how long a relayed pair
// may carry nothing.
struct HubLimits {
  std::size_t queued = 0;              // request lines posted, not yet handled (to their end)
  std::size_t registrations = 0;       // waiting, in all
  std::size_t per_address = 0;         // waiting, from one address
  std::size_t pairs = 0;               // relayed, in all
  std::size_t pairs_per_address = 0;   // relayed, with the address at either end
  std::chrono::milliseconds pair_idle{0};
};

// One thread over the server's connections once their request line is in (the connection
// facility reads the lines): registrations watched until a viewer takes them or their host
// goes, relayed pairs copied both ways, on epoll, whatever their number. It outlives the
// listener: switching the server off stops new connections only. Everything but post() runs
// on that thread; the request handler is called there.
//
// Every kind of connection is capped, so the descriptors the server holds stay bounded:
// past the cap of waiting registrations the address that holds the most gives up its oldest
// (a newcomer from an address holding about as many is refused instead); past a cap of pairs the
// pair through which nothing has passed for longest is closed (of that address, else of all);
// a pair through which nothing has passed for `pair_idle` is closed.
class RelayHub {
 public:
  using Handler = std::function<void(int fd, const std::string& peer, const std::string& line)>;
  RelayHub(HubLimits limits, Handler handler);
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;

  // A connection and its request line; `early` is what followed the line (a viewer's first
  // bytes, passed on to the host). From any thread; closed at once while `queued` posted
  // connections are not yet settled (waiting, piped or closed), those the hub has taken in for
  // handling among them.
  void post(util::UniqueFd fd, std::string peer, std::string line, std::string early);
  std::size_t waiting() const { return waiting_count_; }
  std::size_t pairs() const { return pair_count_; }

  enum class Parked { yes, address_full, server_full };
  // From the handler only. Parks fd as the registration of id, or refuses it: its address
  // holds `per_address` waiting already, or the server holds all it may and no address holds
  // two or more beyond this one's. A registration waiting under the id is closed.
  Parked park(int fd, const std::string& id);
  // The registration waiting under id, no longer watched; -1 when none. Closed after the
  // handler returns unless it was piped.
  int take(const std::string& id);
  // From the handler only: whether a registration waits under id.
  bool is_waiting(const std::string& id) const { return waiting_.contains(id); }
  // Copies the two connections' bytes both ways until both ends have finished (or nothing
  // has passed for a while); a, the host's.
  void pipe(int a, int b);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Stage { handling, waiting, piped };
  struct Pair {
    int host = -1, viewer = -1;
    std::string host_peer, viewer_peer;
    Clock::time_point last;  // when a byte last passed, either way
  };
  struct Conn {
    Stage stage = Stage::handling;
    std::string peer;
    std::string early;  // sent after the request line, for the partner
    std::string id;     // waiting
    std::list<int>::iterator in_peer;  // waiting: its place among its address's registrations
    int partner = -1;   // piped
    bool paired = false;               // piped and its pair still counted
    std::list<Pair>::iterator pair;
    std::string out;    // bytes from the partner still to write here
    std::size_t out_at = 0;
    bool read_done = false;      // this side sent its end
    bool shut_when_sent = false; // the partner's end, passed on once out is written
  };
  struct Posted {
    util::UniqueFd fd;
    std::string peer, line, early;
  };
  void run();
  void handle(Posted posted);
  void on_event(int fd, std::uint32_t events);
  void watch_waiting(int fd, Conn& c);
  void on_pipe(int fd, Conn& c, std::uint32_t events);
  bool flush(int fd, Conn& c);
  void interest(int fd, std::uint32_t events);
  void interest_piped(int fd);
  void drop(int fd);
  void unpark(Conn& c);
  void unpair(Conn& c);
  // A byte passed through c's pair: it goes to the back of the closing order.
  void passed(Conn& c);
  void count_pair(const Pair& p, int change);
  std::size_t pairs_of(const std::string& address) const;
  // Closes the pair through which nothing has passed for longest, with address at one end
  // (any address when null).
  void shed_pair(const std::string* address);
  void close_idle_pairs();
  int wait_limit_ms() const;

  HubLimits limits_;
  Handler handler_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // the posted connections not yet taken in, and the count below
  std::vector<Posted> posted_;
  // Posted connections not yet settled: those in posted_ and those of the batch being handled.
  std::size_t unsettled_ = 0;
  std::map<int, Conn> conns_;
  std::map<std::string, int> waiting_;  // device id → connection
  std::map<std::string, std::list<int>> waiting_by_peer_;  // oldest first
  std::atomic<std::size_t> waiting_count_{0};
  std::list<Pair> pairs_;  // the one through which nothing has passed for longest first
  std::map<std::string, std::size_t> pairs_by_peer_;
  std::atomic<std::size_t> pair_count_{0};
  std::vector<int> handled_;  // connections the running handler touched
  std::thread thread_;
};

}  // namespace halcyra::remote_desktop
