// The command line's side of a running back end's bridge: `ferrowind invoke` sends its call
// there when a back end already runs on the data folder, so that the folder has one writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "program/bridge.hpp"

namespace halcyra::program {

// The bridge of the back end that holds the folder's lock (pid `holder_pid`): bridge.json must
// name that process and this folder, and its bridge must answer a harmless call with the token
// it gives within `bound` of the file naming it (a back end still starting is waited for, 30 s
// at most, until it writes the file; a busy one is asked again). None when it does not:
// stopped, hung, in another network namespace. With `unreadable`, a bridge.json that is there
// but cannot be read ends the wait at once, none answered and the text naming the file and why
// put there; without it such a file is waited past as one not written yet.
std::optional<BridgeFile> reach_back_end(const std::filesystem::path& data_dir,
                                         std::int64_t holder_pid,
                                         std::chrono::milliseconds bound,
                                         std::string* unreadable = nullptr);

// A fresh one-time launch address from a running back end's bridge; empty when it gives none.
std::string ask_launch_url(const BridgeFile& bridge);

// Whether the process is alive (a process of another user counts).
bool process_alive(std::int64_t pid);

class BridgeClient {
 public:
  BridgeClient(BridgeFile bridge, std::string window_label);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Opens the event stream of the calling window and returns once it carries every event
  // emitted from then on: each goes to sink with its name and payload JSON text, on the
  // stream's thread; ended runs when the stream ends. False when the stream could not be
  // opened.
  bool open_events(std::function<void(const std::string& name, const std::string& payload)> sink,
                   std::function<void()> ended);

  struct Answer {
    bool ok = false;
    std::string body;  // the result JSON, or the rejection (a JSON string, or the bridge's text)
  };
  // One call; a bridge that cannot be reached answers a rejection saying so. `timeout_ms`
  // bounds the whole call (0: the command takes what it takes).
  Answer invoke(const std::string& command, const std::string& json_args,
                std::uint32_t timeout_ms = 0);

 private:
  void take_frames();
  // The call that sends this client's stream its marker event.
  json::Json marker_call() const;

  BridgeFile bridge_;
  std::string label_;
  std::string marker_;  // the payload of the event that shows the stream is open
  std::function<void(const std::string&, const std::string&)> sink_;
  std::function<void()> ended_;
  std::string buffer_;
  std::atomic<bool> stop_{false};
  std::stop_source stop_source_;  // wakes the stream's transfer at the client's end
  std::atomic<bool> marked_{false};
  unsigned head_ = 0;  // the stream's status once its head came (under marked_mutex_)
  // Wakes the wait for the marker as soon as the stream carries it.
  std::mutex marked_mutex_;
  std::condition_variable marked_changed_;
  std::atomic<bool> stream_over_{false};
  std::thread stream_;
};

}  // namespace halcyra::program
