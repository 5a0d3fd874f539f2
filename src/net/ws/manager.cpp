#include "net/ws/manager.hpp"

#include <algorithm>

#include "app/errors.hpp"
#include "net/ws/beast_pch.hpp"
#include "util/text.hpp"

namespace halcyra::net::ws {

WsManager& WsManager::instance() {
  // Never destroyed: stream threads may still run while the process exits.
  static WsManager* manager = new WsManager();
  return *manager;
}

asio::io_context& WsManager::runtime() {
  std::call_once(runtime_once_, [this] {
    context_ = std::make_unique<asio::io_context>();
    // Streams are I/O-bound: a few threads serve many, and fewer threads mean fewer wake-ups
    // handing each frame from one thread to another.
    unsigned count = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        context_->get_executor());
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this, guard] { context_->run(); });
    for (auto& t : threads_) t.detach();
  });
  return *context_;
}

std::optional<std::string> WsManager::start(WsStartParams params, EmitFn emit) {
  if (util::trim_unicode(params.requestId).empty()) return "requestId 不能为空";
  if (util::trim_unicode(params.url).empty()) return "url 不能为空";
  if (util::trim_unicode(params.token).empty()) return "token 不能为空";
  auto entries = entries_.lock_or_reject(kWsLockBrokenText);
  const std::string id = params.requestId;
  if (entries->count(id)) return "WS 连接已存在: " + id;

  auto strand = asio::make_strand(runtime());
  auto inbox = std::make_shared<StreamInbox>(strand);
  auto state = std::make_shared<std::atomic<std::uint32_t>>(kConnecting);
  WsTimings timings;
  {
    std::lock_guard<std::mutex> lock(timings_mutex_);
    timings = timings_;
  }
  WsStreamEntry entry{params.url, inbox, std::chrono::steady_clock::now(), state};
  StreamContext context{std::move(emit), std::move(params), id, inbox, state, timings};
  // Started under the lock, so the removal at its end always follows the insertion.
  asio::co_spawn(strand, run_ws_stream(std::move(context)), [this, id, inbox](std::exception_ptr) {
    inbox->close();
    remove(id);
  });
  entries->emplace(id, std::move(entry));
  return std::nullopt;
}

void WsManager::remove(const std::string& request_id) {
  auto entries = entries_.try_lock_value();
  if (!entries) return;
  (**entries).erase(request_id);
}

bool WsManager::send(const std::string& request_id, std::string text) {
  auto entries = entries_.lock_or_reject(kWsLockBrokenText);
  auto it = entries->find(request_id);
  if (it == entries->end()) return false;
  StreamEvent event;
  event.type = StreamEvent::Type::Command;
  event.command = WsCommand{WsCommand::Kind::Send, std::move(text)};
  it->second.commands->push(std::move(event));  // dropped when the stream has just ended
  return true;
}

void WsManager::stop(const std::string& request_id) {
  auto entries = entries_.lock_or_reject(kWsLockBrokenText);
  auto it = entries->find(request_id);
  if (it == entries->end()) return;
  it->second.state->store(kClosing);
  StreamEvent event;
  event.type = StreamEvent::Type::Command;
  event.command.kind = WsCommand::Kind::Close;
  it->second.commands->push(std::move(event));
}

std::uint32_t WsManager::stop_all() {
  auto entries = entries_.lock_or_reject(kWsLockBrokenText);
  for (auto& [id, entry] : *entries) {
    entry.state->store(kClosing);
    StreamEvent event;
    event.type = StreamEvent::Type::Command;
    event.command.kind = WsCommand::Kind::Close;
    entry.commands->push(std::move(event));
  }
  return std::uint32_t(entries->size());
}

std::uint32_t WsManager::state(const std::string& request_id) {
  auto entries = entries_.lock_or_reject(kWsLockBrokenText);
  auto it = entries->find(request_id);
  return it == entries->end() ? kClosed : it->second.state->load();
}

std::uint32_t WsManager::count() {
  auto entries = entries_.lock_or_reject(kWsLockBrokenText);
  return std::uint32_t(entries->size());
}

json::Json WsManager::info() {
  auto entries = entries_.lock_or_reject(kWsLockBrokenText);
  const auto now = std::chrono::steady_clock::now();
  json::Json connections = json::Json::array();
  for (const auto& [id, entry] : *entries) {
    json::Json item = json::Json::object();
    item["requestId"] = id;
    item["url"] = entry.url;
    item["state"] = entry.state->load();
    item["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.started).count();
    connections.push_back(std::move(item));
  }
  json::Json out = json::Json::object();
  out["count"] = entries->size();
  out["connections"] = std::move(connections);
  return out;
}

void WsManager::set_timings(const WsTimings& timings) {
  std::lock_guard<std::mutex> lock(timings_mutex_);
  timings_ = timings;
}

void WsManager::poison_for_testing() {
  if (auto entries = entries_.try_lock_value()) entries->poison();
}

}  // namespace halcyra::net::ws
