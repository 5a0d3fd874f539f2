#include "platform/serve/http_body_outlet.hpp"

#include <poll.h>

#include <cerrno>
#include <charconv>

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

bool HttpBodyOutlet::wait_for_room() {
  auto stalled_at = std::chrono::steady_clock::now() + stall_;
  while (unsent_bytes_ > kMaxUnsentBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        stalled_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd_, POLLOUT, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if ((wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    const std::size_t before = unsent_bytes_;
    if (!flush_unsent()) return false;
    if (unsent_bytes_ != before) stalled_at = std::chrono::steady_clock::now() + stall_;
  }
  return true;
}

bool HttpBodyOutlet::send(std::string_view content_type, std::string_view part) {
  if (failed_) return false;
  if (part.empty() && began_) return true;  // an empty chunk would end the body
  std::string first = began_ ? std::string() : head(content_type);
  began_ = true;
  const std::string size_line = part.empty() ? std::string() : chunk_size_line(part.size());
  const std::string_view end = part.empty() ? std::string_view() : kChunkEnd;
  if (!flush_unsent()) {
    failed_ = true;
    return false;
  }
  std::vector<std::string_view> pieces{first, size_line, part, end};
  if (unsent_.empty()) {
    // Nothing waits: the chunk goes out as far as the socket takes it, with no copy.
    while (!pieces.empty()) {
      auto took = send_pieces_now(fd_, pieces);
      if (!took) {
        failed_ = true;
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
  if (!wait_for_room()) failed_ = true;
  return !failed_;
}

std::vector<std::string> HttpBodyOutlet::take_unsent() {
  std::vector<std::string> rest(std::make_move_iterator(unsent_.begin()),
                                std::make_move_iterator(unsent_.end()));
  if (!rest.empty()) rest.front().erase(0, front_sent_);
  unsent_.clear();
  front_sent_ = 0;
  unsent_bytes_ = 0;
  return rest;
}

}  // namespace halcyra::platform
