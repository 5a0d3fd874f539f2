// An answer whose body goes out while it is made: a handler with a large answer that comes
// slowly (a query's rows as the server sends them) sends its beginning at once, so the peer
// reads while the rest is made instead of after.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/serve/peer_gone_watch.hpp"

namespace halcyra::platform {

// Given to a handler (HttpRequest::outlet) where the answer may go out so: a request of
// HTTP/1.1 that asks for a body. The first send writes the head of a 200 answer with
// "Transfer-Encoding: chunked"; each send is one chunk, written as far as the socket takes it
// at once, the rest kept in order for the next send. The handler waits for the peer only once
// more than kMaxUnsentBytes wait: then until the peer has taken enough, and a peer that takes
// nothing for `stall` counts as gone. The handler's own answer holds the body's last part: the
// server writes what is kept, that part and the end of the body. A handler whose answer is
// anything but 200 once it began leaves the connection closed with the body cut short, so the
// peer never reads a whole answer that was not.
//
// What a stream holds for its peer is bounded with every other stream and the large answers
// the loops keep, in one budget of the process (the loops' max_all_kept_answer_bytes, counted
// in the same count): its kept bytes, what its socket holds unsent (SIOCOUTQ) and the block
// its handler hands it, beyond a base of kBaseBytes each stream holds without asking. A send
// that would pass the budget waits for its own peer to take what it holds (the socket told
// to wake it only once little is left unsent, TCP_NOTSENT_LOWAT), and a peer that takes
// nothing for `stall` meanwhile is gone: so stalled readers hold the budget and their bases,
// however many they are, and a reader that reads goes on at its own pace.
class HttpBodyOutlet {
 public:
  static constexpr std::size_t kMaxUnsentBytes = std::size_t{8} << 20;
  static constexpr std::size_t kBaseBytes = std::size_t{2} << 20;

  // all_kept_bound: the process's budget of kept answers (0: none).
  HttpBodyOutlet(int fd, const std::vector<std::pair<std::string, std::string>>& common_headers,
                 bool keep_alive, std::chrono::milliseconds stall,
                 std::size_t all_kept_bound = 0)
      : fd_(fd),
        common_headers_(common_headers),
        keep_alive_(keep_alive),
        stall_(stall),
        all_kept_bound_(all_kept_bound) {}
  ~HttpBodyOutlet();
  HttpBodyOutlet(const HttpBodyOutlet&) = delete;
  HttpBodyOutlet& operator=(const HttpBodyOutlet&) = delete;

  // The next part of the body (the first begins the answer, of this content type). False once
  // the peer is gone: nothing more of the answer need be made.
  bool send(std::string_view content_type, std::string_view part);
  bool began() const { return began_; }
  bool failed() const { return failed_; }
  // Raised once the peer is gone, whether or not anything was sent: its end seen on the
  // socket (PeerGoneWatch, from the first ask on), a send that failed or stalled.
  std::stop_token peer_gone();
  // Once the handler has answered, before the socket is given back: it is watched no longer
  // and wakes its sender as the system sets.
  void stop_watching();
  // What the socket has not taken yet, in order, for the server to write before the body's
  // last part.
  std::vector<std::string> take_unsent();

  // The chunked framing: a chunk's size line, and the text after a body's last chunk.
  static std::string chunk_size_line(std::size_t size);
  static constexpr std::string_view kChunkEnd = "\r\n";
  static constexpr std::string_view kBodyEnd = "0\r\n\r\n";

 private:
  std::string head(std::string_view content_type) const;
  // Writes what is kept, as far as the socket takes it now; false when the peer is gone.
  bool flush_unsent();
  // Waits while more than kMaxUnsentBytes are kept, or what the stream holds does not fit the
  // process's budget and its peer can still take some of it; false when the peer is gone or
  // stalled.
  bool wait_for_room();
  // What the stream holds: kept, unsent in the socket, the handler's block.
  std::size_t held() const;
  // Counts what is held past the base against the budget; false when it does not fit.
  bool count_held();
  void release_counted();

  int fd_;
  const std::vector<std::pair<std::string, std::string>>& common_headers_;
  bool keep_alive_;
  std::chrono::milliseconds stall_;
  bool began_ = false;
  bool failed_ = false;
  // Bytes kept for the socket, a chunk a block (never one text grown by copying), the first
  // from front_sent_ on; unsent_bytes_ counts them.
  std::deque<std::string> unsent_;
  std::size_t front_sent_ = 0;
  std::size_t unsent_bytes_ = 0;
  std::size_t all_kept_bound_;
  std::size_t counted_ = 0;  // in the process's count of kept answers
  std::size_t block_ = 0;    // the largest part the handler handed
  bool woken_late_ = false;  // TCP_NOTSENT_LOWAT set on the socket
  std::stop_source gone_;
  std::unique_ptr<PeerGoneWatch> watch_;  // before the socket is given back
};

}  // namespace halcyra::platform
