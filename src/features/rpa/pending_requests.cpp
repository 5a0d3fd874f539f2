#include "features/rpa/pending_requests.hpp"

#include "app/app.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

RpaReplyChannel::Reply RpaReplyChannel::wait(std::stop_token stop,
                                             std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, stop, deadline, [&] { return reply_.has_value(); });
  if (reply_) return *reply_;
  if (stop.stop_requested()) return Reply{Outcome::kStopped, {}};
  return Reply{Outcome::kTimedOut, {}};
}

void RpaReplyChannel::send(Outcome outcome, std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (reply_) return;
    reply_ = Reply{outcome, std::move(text)};
  }
  changed_.notify_all();
}

void RpaReplyChannel::close() { send(Outcome::kClosed, {}); }

RpaPendingRequests& RpaPendingRequests::of(app::App& app) {
  return app.state_or_make<RpaPendingRequests>();
}

// Entries still waiting when the app goes are closed, so no node waits for an answer that can
// no longer come.
RpaPendingRequests::~RpaPendingRequests() {
  if (auto guard = entries_.try_lock_value())
    for (auto& [id, channel] : **guard) channel->close();
}

std::shared_ptr<RpaReplyChannel> RpaPendingRequests::insert(const std::string& request_id,
                                                            const std::string& unavailable_text) {
  auto guard = entries_.lock_or_reject(unavailable_text);
  auto channel = std::make_shared<RpaReplyChannel>();
  (*guard)[request_id] = channel;
  return channel;
}

void RpaPendingRequests::remove(const std::string& request_id) {
  std::shared_ptr<RpaReplyChannel> channel;
  if (auto guard = entries_.try_lock_value()) {
    auto found = (*guard)->find(request_id);
    if (found == (*guard)->end()) return;
    channel = std::move(found->second);
    (*guard)->erase(found);
  }
  if (channel) channel->close();
}

void RpaPendingRequests::complete(const std::string& request_id,
                                  const std::optional<std::string>& text,
                                  const std::optional<std::string>& error) {
  std::shared_ptr<RpaReplyChannel> channel;
  {
    auto guard = entries_.lock_or_reject("AI 请求队列不可用");
    auto found = guard->find(request_id);
    if (found == guard->end()) return;
    channel = std::move(found->second);
    guard->erase(found);
  }
  std::string error_text(util::trim_unicode(error.value_or("")));
  if (!error_text.empty()) channel->send(RpaReplyChannel::Outcome::kError, std::move(error_text));
  else channel->send(RpaReplyChannel::Outcome::kAnswer, text.value_or(""));
}

std::size_t RpaPendingRequests::size() {
  auto guard = entries_.lock_or_reject("AI 请求队列不可用");
  return guard->size();
}

}  // namespace halcyra::rpa
