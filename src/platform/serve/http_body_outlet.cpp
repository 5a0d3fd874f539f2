#include "platform/serve/http_body_outlet.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/serve/connection_outgoing.hpp"
#include "platform/serve/send_all.hpp"

namespace halcyra::platform {

std::string HttpBodyOutlet::chunk_size_line(std::size_t size) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
  std::string line(digits, end);
  line += "\r\n";
  return line;
}

std::string HttpBodyOutlet::head(std::string_view content_type) const {
  std::string text = "HTTP/1.1 200 OK\r\nContent-Type: ";
  text += content_type;
  text += "\r\n";
  for (const auto& [name, value] : common_headers_) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  text += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive_) text += "Connection: close\r\n";
  text += "\r\n";
  return text;
}

bool HttpBodyOutlet::flush_unsent() {
  while (!unsent_.empty()) {
    std::vector<std::string_view> pieces;
    for (const std::string& block : unsent_) pieces.push_back(block);
    pieces.front().remove_prefix(front_sent_);
    auto took = send_pieces_now(fd_, pieces);
    if (!took) return false;
    if (*took == 0) return true;
    unsent_bytes_ -= *took;
    std::size_t left = *took + front_sent_;
    while (!unsent_.empty() && left >= unsent_.front().size()) {
      left -= unsent_.front().size();
      unsent_.pop_front();
    }
    front_sent_ = unsent_.empty() ? 0 : left;
  }
  return true;
}

namespace {

// Wakes a wait for POLLOUT only once the socket has less than this left to send.
constexpr int kWakeBelowUnsent = 256 * 1024;

// What the socket holds: its bytes not yet acknowledged (SIOCOUTQ), or those not yet sent at
// all (SIOCOUTQNSD, what TCP_NOTSENT_LOWAT wakes by).
std::size_t socket_unsent(int fd, unsigned long which = SIOCOUTQ) {
  int queued = 0;
  if (::ioctl(fd, which, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

}  // namespace

HttpBodyOutlet::~HttpBodyOutlet() { release_counted(); }

void HttpBodyOutlet::stop_watching() {
  watch_.reset();
  if (woken_late_) {
    // Back to the system's own rule for whatever the connection sends next.
    int any = std::numeric_limits<int>::max();
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &any, sizeof any);
    woken_late_ = false;
  }
}

std::size_t HttpBodyOutlet::held() const {
  return unsent_bytes_ + socket_unsent(fd_) + block_;
}

bool HttpBodyOutlet::count_held() {
  const std::size_t held_now = held();
  const std::size_t need = held_now > kBaseBytes ? held_now - kBaseBytes : 0;
  if (need <= counted_) {
    outgoing::g_kept_bytes.fetch_sub(counted_ - need, std::memory_order_relaxed);
    counted_ = need;
    return true;
  }
  const std::size_t more = need - counted_;
  const std::size_t before = outgoing::g_kept_bytes.fetch_add(more, std::memory_order_relaxed);
  // As for the loops' kept answers, one holder alone is never refused.
  if (all_kept_bound_ == 0 || before + more <= all_kept_bound_ || before == counted_) {
    counted_ = need;
    return true;
  }
  outgoing::g_kept_bytes.fetch_sub(more, std::memory_order_relaxed);
  return false;
}

void HttpBodyOutlet::release_counted() {
  if (counted_) outgoing::g_kept_bytes.fetch_sub(counted_, std::memory_order_relaxed);
  counted_ = 0;
}

bool HttpBodyOutlet::wait_for_room() {
  auto stalled_at = std::chrono::steady_clock::now() + stall_;
  for (;;) {
    if (unsent_bytes_ <= kMaxUnsentBytes) {
      if (count_held()) return true;
      // Past the budget, with nothing its peer could take: the handler's block is all it
      // holds, and the handler holds that anyway.
      if (unsent_bytes_ == 0 &&
          socket_unsent(fd_, SIOCOUTQNSD) <= static_cast<std::size_t>(kWakeBelowUnsent))
        return true;
    }
    if (!woken_late_) {
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kWakeBelowUnsent,
                   sizeof kWakeBelowUnsent);
      woken_late_ = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        stalled_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const std::size_t kept_before = unsent_bytes_;
    const std::size_t held_before = unsent_bytes_ + socket_unsent(fd_);
    pollfd wait{fd_, POLLOUT, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if ((wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if (!flush_unsent()) return false;
    // Taken by the peer: what is kept went into the socket, or the socket sent some.
    if (unsent_bytes_ < kept_before || unsent_bytes_ + socket_unsent(fd_) < held_before)
      stalled_at = std::chrono::steady_clock::now() + stall_;
  }
}

bool HttpBodyOutlet::send(std::string_view content_type, std::string_view part) {
  if (failed_) return false;
  if (part.empty() && began_) return true;  // an empty chunk would end the body
  block_ = std::max(block_, part.size());
  std::string first = began_ ? std::string() : head(content_type);
  began_ = true;
  const std::string size_line = part.empty() ? std::string() : chunk_size_line(part.size());
  const std::string_view end = part.empty() ? std::string_view() : kChunkEnd;
  if (!flush_unsent()) {
    failed_ = true;
    gone_.request_stop();
    return false;
  }
  std::vector<std::string_view> pieces{first, size_line, part, end};
  if (unsent_.empty()) {
    // Nothing waits: the chunk goes out as far as the socket takes it, with no copy.
    while (!pieces.empty()) {
      auto took = send_pieces_now(fd_, pieces);
      if (!took) {
        failed_ = true;
        gone_.request_stop();
        return false;
      }
      if (*took == 0) break;
    }
  }
  if (!pieces.empty()) {
    std::string kept;
    for (std::string_view piece : pieces) kept += piece;
    unsent_bytes_ += kept.size();
    unsent_.push_back(std::move(kept));
  }
  if (!wait_for_room()) {
    failed_ = true;
    gone_.request_stop();
  }
  return !failed_;
}

std::stop_token HttpBodyOutlet::peer_gone() {
  if (!watch_) watch_ = std::make_unique<PeerGoneWatch>(fd_, gone_);
  if (failed_) gone_.request_stop();
  return gone_.get_token();
}

std::vector<std::string> HttpBodyOutlet::take_unsent() {
  std::vector<std::string> rest(std::make_move_iterator(unsent_.begin()),
                                std::make_move_iterator(unsent_.end()));
  if (!rest.empty()) rest.front().erase(0, front_sent_);
  unsent_.clear();
  front_sent_ = 0;
  unsent_bytes_ = 0;
  release_counted();  // the loop counts what it keeps of the answer from here on
  return rest;
}

}  // namespace halcyra::platform
