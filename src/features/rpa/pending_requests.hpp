// The round trips a running node makes through the front end (AI requests, text recognition,
// dialogs): the node registers a one-shot reply channel under a new request id, emits its
// event and waits; the front end answers with rpa_complete_ai_request, which takes the entry
// out and sends the answer. One registry per app, behind a lock that stays broken after a
// failure inside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "app/poison_mutex.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa {

// The receiving side of one request's reply.
class RpaReplyChannel {
 public:
  enum class Outcome { kAnswer, kError, kClosed, kStopped, kTimedOut };
  struct Reply {
    Outcome outcome;
    std::string text;  // the answer, or the front end's error text
  };

  // Waits for the reply, the stop request or the deadline; a reply that is already there wins
  // over an elapsed deadline.
  Reply wait(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

  // Sending ends: an answer or an error text, or closed without either.
  void send(Outcome outcome, std::string text);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Reply> reply_;
};

class RpaPendingRequests {
 public:
  static RpaPendingRequests& of(app::App& app);
  ~RpaPendingRequests();

  // Registers a channel under the id; unavailable_text when the lock is broken.
  std::shared_ptr<RpaReplyChannel> insert(const std::string& request_id,
                                          const std::string& unavailable_text);
  // Withdraws the entry (a stopped or timed-out node); no failure when the lock is broken.
  void remove(const std::string& request_id);
  // The answer command: takes the entry out and sends the trimmed error when it is not blank,
  // else the text (empty when absent). An unknown id does nothing.
  void complete(const std::string& request_id, const std::optional<std::string>& text,
                const std::optional<std::string>& error);
  std::size_t size();

 private:
  app::PoisonMutex<std::unordered_map<std::string, std::shared_ptr<RpaReplyChannel>>> entries_;
};

// Removes the entry when it leaves scope unless released (the answer took it out already).
class RpaPendingEntryGuard {
 public:
  RpaPendingEntryGuard(RpaPendingRequests& requests, std::string id)
      : requests_(requests), id_(std::move(id)) {}
  ~RpaPendingEntryGuard() { requests_.remove(id_); }
  RpaPendingEntryGuard(const RpaPendingEntryGuard&) = delete;
  RpaPendingEntryGuard& operator=(const RpaPendingEntryGuard&) = delete;

 private:
  RpaPendingRequests& requests_;
  std::string id_;
};

}  // namespace halcyra::rpa
