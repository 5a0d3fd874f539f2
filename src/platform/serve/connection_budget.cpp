#include "platform/serve/connection_budget.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/serve/connection_server.hpp"

namespace halcyra::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<ServerWarningSink> g_warning_sink{nullptr};

// The process's budget: its descriptor limit as last read, the connections every loop holds,
// the loops running, and when the last refusal was (none yet: 0), so that the log says so
// once per episode.
std::atomic<std::size_t> g_limit{1024};
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_servers{0};
std::atomic<Clock::rep> g_last_refusal{0};
// An episode ends once nothing was refused for this long.
constexpr auto kRefusalEpisode = std::chrono::seconds(2);

// Kept for the process's own work: files, children, outgoing connections.
std::size_t headroom_of(std::size_t limit) {
  return std::clamp<std::size_t>(limit / 8, 8, 1024);
}

}  // namespace

void set_server_warning_sink(ServerWarningSink sink) { g_warning_sink.store(sink); }

void server_warning(std::string_view text) {
  if (ServerWarningSink sink = g_warning_sink.load()) sink(text);
}

DescriptorBudget descriptor_budget() {
  DescriptorBudget budget;
  budget.limit = g_limit.load(std::memory_order_relaxed);
  budget.headroom = headroom_of(budget.limit);
  budget.held = g_held.load(std::memory_order_relaxed);
  budget.servers = g_servers.load(std::memory_order_relaxed);
  return budget;
}

DescriptorPlaces::DescriptorPlaces() : counts_(std::make_shared<Counts>()) {}

void DescriptorPlaces::started() {
  if (started_) return;
  started_ = true;
  g_servers.fetch_add(1);
}

void DescriptorPlaces::stopped() {
  if (!started_) return;
  started_ = false;
  g_servers.fetch_sub(1);
}

std::shared_ptr<void> DescriptorPlaces::take(const std::string& peer) {
  // Ordered so that a failed allocation (out of memory) counts nothing: the give-back is made
  // first, the peer's entry next, and a place whose own allocation fails is given back by it.
  auto give_back = [counts = counts_, peer](void*) {
    g_held.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(counts->mutex);
    --counts->held;
    auto it = counts->of_peer.find(peer);
    if (it != counts->of_peer.end() && --it->second == 0) counts->of_peer.erase(it);
  };
  {
    std::lock_guard<std::mutex> lock(counts_->mutex);
    ++counts_->of_peer[peer];
    ++counts_->held;
  }
  g_held.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<void>(nullptr, std::move(give_back));
}

DescriptorPlaces::Fit DescriptorPlaces::fits(int fd, const std::string& peer) {
  // Read at each accept: the limit may have been lowered since the loop started.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
    g_limit.store(static_cast<std::size_t>(files.rlim_cur), std::memory_order_relaxed);
  const std::size_t limit = g_limit.load(std::memory_order_relaxed);
  const std::size_t headroom = headroom_of(limit);
  const std::size_t usable = limit > headroom ? limit - headroom : 1;
  const std::size_t share =
      std::max<std::size_t>(8, usable / std::max<std::size_t>(1, g_servers.load()));
  const std::size_t peer_share = std::min(share, std::max<std::size_t>(16, share / 4));
  std::size_t held_here = 0;
  std::size_t of_peer = 0;
  {
    std::lock_guard<std::mutex> lock(counts_->mutex);
    held_here = counts_->held;
    auto it = counts_->of_peer.find(peer);
    if (it != counts_->of_peer.end()) of_peer = it->second;
  }
  Fit fit;
  fit.peer_full = of_peer >= peer_share;
  // Descriptors are given lowest first: one numbered past the usable ones means the process
  // holds that many, whoever holds them.
  fit.full = held_here >= share || g_held.load(std::memory_order_relaxed) >= usable ||
             static_cast<std::size_t>(fd) >= usable;
  return fit;
}

void DescriptorPlaces::refused(const std::string& peer, int port) {
  // Only looked at here, at a refusal: nothing has to wake to end an episode.
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep last = g_last_refusal.exchange(now, std::memory_order_relaxed);
  if (last != 0 && now - last <= Clock::duration(kRefusalEpisode).count()) return;
  const std::size_t limit = g_limit.load(std::memory_order_relaxed);
  std::size_t held_here = 0;
  {
    std::lock_guard<std::mutex> lock(counts_->mutex);
    held_here = counts_->held;
  }
  server_warning("connections refused at accept: the servers hold " +
                 std::to_string(g_held.load(std::memory_order_relaxed)) +
                 " connections of the process's " + std::to_string(limit) + " descriptors (" +
                 std::to_string(headroom_of(limit)) + " kept for its own work), the server of port " +
                 std::to_string(port) + " " + std::to_string(held_here) + ", the latest from " +
                 peer);
}

std::string peer_address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}

std::size_t raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  return static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace halcyra::platform
