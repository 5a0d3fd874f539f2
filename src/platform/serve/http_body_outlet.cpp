#include "platform/serve/http_body_outlet.hpp"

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
  while (unsent_from_ < unsent_.size()) {
    auto took = send_now(fd_, std::string_view(unsent_).substr(unsent_from_));
    if (!took) return false;
    if (*took == 0) break;
    unsent_from_ += *took;
  }
  if (unsent_from_ == unsent_.size()) {
    unsent_.clear();
    unsent_from_ = 0;
  } else if (unsent_from_ > unsent_.size() / 2) {
    // What went out is dropped once it is most of the text, so keeping costs each byte once.
    unsent_.erase(0, unsent_from_);
    unsent_from_ = 0;
  }
  return true;
}

bool HttpBodyOutlet::send(std::string_view content_type, std::string_view part) {
  if (failed_) return false;
  if (part.empty() && began_) return true;  // an empty chunk would end the body
  std::string first = began_ ? std::string() : head(content_type);
  began_ = true;
  if (part.empty()) {
    unsent_ += first;
    if (!flush_unsent()) failed_ = true;
    return !failed_;
  }
  const std::string size_line = chunk_size_line(part.size());
  if (unsent_from_ < unsent_.size()) {
    // The socket is behind: the part waits behind what it holds.
    if (!flush_unsent()) {
      failed_ = true;
      return false;
    }
  }
  if (unsent_from_ < unsent_.size()) {
    unsent_ += first;
    unsent_ += size_line;
    unsent_ += part;
    unsent_ += kChunkEnd;
    return true;
  }
  std::vector<std::string_view> pieces{first, size_line, part, kChunkEnd};
  while (!pieces.empty()) {
    auto took = send_pieces_now(fd_, pieces);
    if (!took) {
      failed_ = true;
      return false;
    }
    if (*took == 0) break;
  }
  for (std::string_view rest : pieces) unsent_ += rest;
  return true;
}

std::string HttpBodyOutlet::take_unsent() {
  std::string rest = unsent_.substr(unsent_from_);
  unsent_.clear();
  unsent_from_ = 0;
  return rest;
}

}  // namespace halcyra::platform
