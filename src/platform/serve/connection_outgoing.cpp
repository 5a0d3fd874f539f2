#include "platform/serve/connection_outgoing.hpp"

#include <poll.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/serve/send_all.hpp"
#include "util/files.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::platform::outgoing {

std::atomic<std::size_t> g_spooled_bytes{0};
std::atomic<std::size_t> g_kept_bytes{0};

std::size_t total_size(const std::vector<std::string_view>& parts) {
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  return total;
}

WriteNow write_now(int fd, std::vector<std::string_view>& parts) {
  while (true) {
    std::optional<std::size_t> sent = send_pieces_now(fd, parts);
    if (!sent) return WriteNow::Gone;
    if (parts.empty()) return WriteNow::Done;
    if (*sent == 0) return WriteNow::Full;
  }
}

bool spool(const std::vector<std::string_view>& parts, Outgoing& out) {
  util::UniqueFd fd = util::unnamed_scratch_file();
  if (!fd.valid()) return false;
  std::size_t total = 0;
  try {
    for (std::string_view part : parts) {
      util::write_all(fd.get(), part);
      total += part.size();
    }
  } catch (const util::FileError&) {
    return false;
  }
  out.file = std::move(fd);
  out.file_at = 0;
  out.file_left = total;
  out.spooled = total;
  g_spooled_bytes.fetch_add(total, std::memory_order_relaxed);
  return true;
}

std::optional<bool> write_out(int fd, Outgoing& out, std::size_t budget) {
  bool progressed = false;
  while (budget > 0 && !out.done()) {
    std::size_t written;
    if (out.held_sent < out.held.size()) {
      std::optional<std::size_t> sent = send_now(
          fd, std::string_view(out.held).substr(out.held_sent,
                                                std::min(out.held.size() - out.held_sent, budget)));
      if (!sent) return std::nullopt;
      if (*sent == 0) break;
      written = *sent;
      out.held_sent += written;
    } else if (!out.kept.empty()) {
      std::optional<std::size_t> sent = send_pieces_now(fd, out.kept, budget);
      if (!sent) return std::nullopt;
      if (*sent == 0 && !out.kept.empty()) break;
      written = *sent;
    } else {
      ssize_t n = ::sendfile(fd, out.file.get(), &out.file_at, std::min(out.file_left, budget));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return std::nullopt;
      written = static_cast<std::size_t>(n);
      out.file_left -= written;
    }
    budget -= std::min(budget, written);
    progressed = true;
  }
  return progressed;
}

}  // namespace halcyra::platform::outgoing

namespace halcyra::platform {

using Clock = std::chrono::steady_clock;
using outgoing::WriteNow;

namespace {
// Waits until the socket takes more or `until` passes: false once it passed, or on a failed wait.
bool wait_for_room(int fd, Clock::time_point until) {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (wait.count() <= 0) return false;
  pollfd room{fd, POLLOUT, 0};
  const int ms = static_cast<int>(std::min<std::int64_t>(wait.count() + 1, 60'000));
  return ::poll(&room, 1, ms) >= 0 || errno == EINTR;
}
}  // namespace

bool write_waiting(int fd, std::vector<std::string_view> parts, std::chrono::milliseconds stall) {
  auto until = Clock::now() + stall;
  std::size_t left = outgoing::total_size(parts);
  while (true) {
    WriteNow result = outgoing::write_now(fd, parts);
    if (result != WriteNow::Full) return result == WriteNow::Done;
    std::size_t now_left = outgoing::total_size(parts);
    if (now_left != left) until = Clock::now() + stall;
    left = now_left;
    if (!wait_for_room(fd, until)) return false;
  }
}

bool write_waiting(int fd, std::string_view bytes, std::chrono::milliseconds stall) {
  auto until = Clock::now() + stall;
  while (!bytes.empty()) {
    std::optional<std::size_t> sent = send_now(fd, bytes);
    if (!sent) return false;
    if (*sent > 0) {
      bytes.remove_prefix(*sent);
      until = Clock::now() + stall;
      continue;
    }
    if (!wait_for_room(fd, until)) return false;
  }
  return true;
}

}  // namespace halcyra::platform
