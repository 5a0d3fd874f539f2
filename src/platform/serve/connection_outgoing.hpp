// What a connection loop still sends of a worker's answer (held bytes, the answer's own
// memory, a spool file), and the writes that send it: the answer side of connection_server.cpp.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serve/connection_server.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::platform::outgoing {

// Bytes of answers in spool files, of every loop of the process.
extern std::atomic<std::size_t> g_spooled_bytes;
// Bytes of answers the loops send from their owners' own memory, of every loop of the process.
extern std::atomic<std::size_t> g_kept_bytes;

// What of a worker's answer the loop still writes: bytes held in memory, then the rest of an
// unlinked temporary file. Its held bytes count against the loop's bound until it goes.
struct Outgoing {
  std::string held;
  std::size_t held_sent = 0;
  // Or the answer's own bytes, kept alive by their owner and sent from there (no copy, no
  // file); counted in g_kept_bytes until it goes.
  std::shared_ptr<const void> owner;
  std::vector<std::string_view> kept;
  std::size_t kept_counted = 0;
  util::UniqueFd file;
  off_t file_at = 0;
  std::size_t file_left = 0;
  bool close_after = false;
  // Once written, the connection waits until its peer has taken what the socket holds down to
  // this many bytes (none: at once), then goes on with `next` (NeedMore: advance() is asked).
  std::optional<std::size_t> backlog;
  Verdict next = Verdict::NeedMore;
  std::atomic<std::size_t>* counted_in = nullptr;
  std::size_t spooled = 0;  // the file's bytes, counted in g_spooled_bytes until it goes
  Outgoing() = default;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  ~Outgoing() {
    if (counted_in) counted_in->fetch_sub(held.size(), std::memory_order_relaxed);
    if (spooled) g_spooled_bytes.fetch_sub(spooled, std::memory_order_relaxed);
    if (kept_counted) g_kept_bytes.fetch_sub(kept_counted, std::memory_order_relaxed);
  }
  bool done() const { return held_sent == held.size() && kept.empty() && file_left == 0; }
};

std::size_t total_size(const std::vector<std::string_view>& parts);

enum class WriteNow { Done, Full, Gone };

// Writes what the socket takes without waiting; the parts keep what it did not take.
WriteNow write_now(int fd, std::vector<std::string_view>& parts);

// Writes what the socket takes of what the answer has left, at most `budget` bytes, without
// waiting: whether any went; none when the peer is gone (or the file is shorter than written).
std::optional<bool> write_out(int fd, Outgoing& out, std::size_t budget);

// Room for one more in the list (grown as push_back grows it), so that the push_back after it
// allocates nothing and cannot fail.
template <class T>
void room_for_one(std::vector<T>& list) {
  if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(8, 2 * list.size()));
}

// The parts written to a spool file for the loop to send; false when no file takes them (a
// full disk).
bool spool(const std::vector<std::string_view>& parts, Outgoing& out);

}  // namespace halcyra::platform::outgoing
