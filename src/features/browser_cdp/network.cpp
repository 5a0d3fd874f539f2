#include "features/browser_cdp/network.hpp"

#include <algorithm>
#include <climits>

#include "util/error.hpp"

namespace halcyra::browser_cdp {

namespace {

std::string text_member(const json::Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<json::Json> network_take_match(CdpSession& session, const std::string& url_pattern,
                                             const std::string& method_pattern) {
  auto& entries = session.network.entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    std::string url = it->is_object() ? text_member(*it, "url") : std::string();
    std::string method = it->is_object() ? text_member(*it, "method") : std::string();
    bool url_ok = url_pattern.empty() || url.find(url_pattern) != std::string::npos;
    bool method_ok = method_pattern.empty() || method_pattern == "*" ||
                     same_ignoring_ascii_case(method_pattern, method);
    if (url_ok && method_ok) {
      json::Json found = std::move(*it);
      entries.erase(it);
      return found;
    }
  }
  return std::nullopt;
}

void network_start(CdpSession& session, const std::string& filter) {
  session.network.on = true;
  session.network.filter = filter;
  session.network.requests.clear();
  session.network.entries.clear();
  try {
    session.call("Network.enable", json::Json::object());
  } catch (...) {
    session.network.on = false;
    throw;
  }
}

void network_stop(CdpSession& session) noexcept {
  session.network.on = false;
  session.network.filter.clear();
  session.network.requests.clear();
  session.network.entries.clear();
  try {
    session.call("Network.disable", json::Json::object());
  } catch (...) {
  }
}

json::Json network_wait_request(CdpSession& session, const std::string& url_pattern,
                                const std::string& method_pattern, std::uint64_t timeout_ms,
                                std::stop_token stop) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto found = network_take_match(session, url_pattern, method_pattern)) return *found;
    if (stop.stop_requested()) throw util::Error(kStoppedText);
    Clock::time_point now = Clock::now();
    if (now >= deadline) throw util::Error("等待网络请求超时");
    session.pump(deadline, nullptr, stop);
  }
}

void network_wait_idle(CdpSession& session, std::uint64_t timeout_ms, std::stop_token stop) {
  bool was_off = !session.network.on;
  if (was_off) session.call("Network.enable", json::Json::object());
  auto outcome = [&] {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::int32_t in_flight = 0;
    Clock::time_point last_activity = Clock::now();
    for (;;) {
      if (stop.stop_requested()) throw util::Error(kStoppedText);
      Clock::time_point now = Clock::now();
      if (in_flight == 0 && now - last_activity >= std::chrono::milliseconds(500)) return;
      if (now >= deadline) throw util::Error("等待网络空闲超时");
      // Until the deadline, or while nothing is in flight until the quiet half second is over.
      const Clock::time_point until =
          in_flight == 0 ? std::min(deadline, last_activity + std::chrono::milliseconds(500))
                         : deadline;
      session.pump(
          until, [&](const json::Json& event) {
            auto method = event.find("method");
            if (method == event.end() || !method->is_string()) return;
            const std::string& name = method->get_ref<const std::string&>();
            if (name == "Network.requestWillBeSent") {
              if (in_flight < INT32_MAX) ++in_flight;
              last_activity = Clock::now();
            } else if (name == "Network.loadingFinished" || name == "Network.loadingFailed") {
              if (in_flight > INT32_MIN) --in_flight;
              if (in_flight == 0) last_activity = Clock::now();
            }
          },
          stop);
    }
  };
  try {
    outcome();
  } catch (...) {
    if (was_off) {
      try {
        session.call("Network.disable", json::Json::object());
      } catch (...) {
      }
    }
    throw;
  }
  if (was_off) {
    try {
      session.call("Network.disable", json::Json::object());
    } catch (...) {
    }
  }
}

}  // namespace halcyra::browser_cdp
