#include "net/ws/manager.hpp"

#include <algorithm>

#include <cstdlib>

#include "app/app.hpp"
#include "net/ws/beast_pch.hpp"
#include "util/text.hpp"

namespace halcyra::net::ws {

WsManager& WsManager::of(app::App& app) {
  return app.state_or_make<WsManager>();
}

WsManager::~WsManager() {
  if (!context_) return;
  // The app is going: its streams end here, without further events. The threads stop first;
  // the streams' tasks are destroyed with the runtime (see the members' order).
  context_->stop();
  for (auto& thread : threads_) thread.join();
}

asio::io_context& WsManager::runtime() {
  std::call_once(runtime_once_, [this] {
    context_ = std::make_unique<asio::io_context>();
    // Streams are I/O-bound: a few threads serve many, and fewer threads mean fewer wake-ups
    // handing each frame from one thread to another.
    unsigned count = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        context_->get_executor());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, guard] { context_->run(); });
  });
  return *context_;
}

asio::ssl::context& WsManager::tls_context() {
  std::call_once(tls_once_, [this] {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // The trust store: SSL_CERT_FILE, when set, replaces the system's.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
      context->load_verify_file(bundle);
    else
      context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer);
    tls_ = std::move(context);
  });
  return *tls_;
}

void WsManager::start(WsStartParams params, EmitFn emit) {
  if (util::trim_unicode(params.requestId).empty()) throw StartRefused("requestId 不能为空");
  if (util::trim_unicode(params.url).empty()) throw StartRefused("url 不能为空");
  if (util::trim_unicode(params.token).empty()) throw StartRefused("token 不能为空");
  const std::string id = params.requestId;
  WsTimings timings;
  {
    std::lock_guard<std::mutex> lock(timings_mutex_);
    timings = timings_;
  }
  {
    auto entries = entries_.lock_or_reject(kWsLockBrokenText);
    if (!entries->count(id)) {
      auto strand = asio::make_strand(runtime());
      auto inbox = std::make_shared<StreamInbox>(strand);
      auto state = std::make_shared<std::atomic<std::uint32_t>>(kConnecting);
      WsStreamEntry entry{params.url, inbox, std::chrono::steady_clock::now(), state};
      StreamContext context{std::move(emit),
                            std::move(params),
                            id,
                            inbox,
                            state,
                            timings,
                            [this]() -> asio::ssl::context& { return tls_context(); }};
      // Started under the lock, so the removal at its end always follows the insertion.
      asio::co_spawn(strand, run_ws_stream(std::move(context)),
                     [this, id, inbox](std::exception_ptr) {
                       inbox->close();
                       remove(id);
                     });
      entries->emplace(id, std::move(entry));
      return;
    }
  }
  // Thrown once the lock is released: a refusal is no failure inside the registry.
  throw StartRefused("WS 连接已存在: " + id);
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

WsActiveInfo WsManager::info() {
  auto entries = entries_.lock_or_reject(kWsLockBrokenText);
  const auto now = std::chrono::steady_clock::now();
  WsActiveInfo info;
  info.count = std::uint32_t(entries->size());
  for (const auto& [id, entry] : *entries) {
    auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.started);
    info.connections.push_back({id, entry.url, entry.state->load(), duration.count()});
  }
  return info;
}

void WsManager::set_timings(const WsTimings& timings) {
  std::lock_guard<std::mutex> lock(timings_mutex_);
  timings_ = timings;
}

void WsManager::poison_for_testing() {
  if (auto entries = entries_.try_lock_value()) entries->poison();
}

}  // namespace halcyra::net::ws
