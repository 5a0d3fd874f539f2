// Named events with JSON payloads, emitted to every window or to one window by label.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace halcyra::app {

struct Event {
  std::string name;
  std::string payload;               // compact JSON text
  std::optional<std::string> target;  // a window label, or none for every window
};

// The framework's rule for event names: alphanumerics, '-', '/', ':' and '_' only, not empty.
bool is_valid_event_name(std::string_view name);
inline constexpr const char* kInvalidEventNameText =
    "only alphanumeric, '-', '/', ':', '_' permitted for event names";

class EventBus {
 public:
  using Sink = std::function<void(const Event&)>;

  // Every emitted event reaches every sink (the bridge's stream, the command line's standard
  // error, tests); sinks filter by target themselves. Answers an id for unsubscribe.
  int subscribe(Sink sink);
  // Once it returns, the sink is not running on any other thread and is never called again,
  // so its owner may go (a call from inside the sink itself does not wait for itself).
  void unsubscribe(int id);

  // In-process listeners by event name (the deep-link listener, for example).
  int listen(std::string name, std::function<void(const json::Json&)> handler);

  // Answers false, and delivers nothing, when the name breaks the rule.
  bool emit(std::string_view name, const json::Json& payload,
            std::optional<std::string> target = std::nullopt);
  // The same with the payload already written as compact JSON text (a hot emitter serialises
  // once for its own log and the sinks); in-process listeners get it parsed.
  bool emit_text(std::string_view name, std::string payload,
                 std::optional<std::string> target = std::nullopt);

 private:
  // A subscribed sink and the deliveries running it right now.
  struct Slot {
    Sink sink;
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool gone = false;
  };
  static void deliver(Slot& slot, const Event& event);
  // Hands the event to every sink and its parsed payload (given, or read from the text) to the
  // listeners of its name.
  void publish(const Event& event, const json::Json* payload);

  std::mutex mutex_;
  int next_id_ = 1;
  std::map<int, std::shared_ptr<Slot>> sinks_;
  std::multimap<std::string, std::pair<int, std::function<void(const json::Json&)>>> listeners_;
};

}  // namespace halcyra::app
