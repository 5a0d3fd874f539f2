// An answer whose body goes out while it is made: a handler with a large answer that comes
// slowly (a query's rows as the server sends them) sends its beginning at once, so the peer
// reads while the rest is made instead of after.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
class HttpBodyOutlet {
 public:
  static constexpr std::size_t kMaxUnsentBytes = std::size_t{8} << 20;

  HttpBodyOutlet(int fd, const std::vector<std::pair<std::string, std::string>>& common_headers,
                 bool keep_alive, std::chrono::milliseconds stall)
      : fd_(fd), common_headers_(common_headers), keep_alive_(keep_alive), stall_(stall) {}
  HttpBodyOutlet(const HttpBodyOutlet&) = delete;
  HttpBodyOutlet& operator=(const HttpBodyOutlet&) = delete;

  // The next part of the body (the first begins the answer, of this content type). False once
  // the peer is gone: nothing more of the answer need be made.
  bool send(std::string_view content_type, std::string_view part);
  bool began() const { return began_; }
  bool failed() const { return failed_; }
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
  // Waits while more than kMaxUnsentBytes are kept; false when the peer is gone or stalled.
  bool wait_for_room();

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
};

}  // namespace halcyra::platform
