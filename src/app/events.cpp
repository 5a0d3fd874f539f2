#include "app/events.hpp"

#include <algorithm>
#include <vector>

namespace halcyra::app {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {
// The slots whose sink the calling thread is running, so that a sink that unsubscribes
// itself does not wait for its own delivery to end.
thread_local std::vector<const void*> t_delivering;
}  // namespace

int EventBus::subscribe(Sink sink) {
  auto slot = std::make_shared<Slot>();
  slot->sink = std::move(sink);
  std::lock_guard<std::mutex> lock(mutex_);
  int id = next_id_++;
  sinks_.emplace(id, std::move(slot));
  return id;
}

void EventBus::unsubscribe(int id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = sinks_.find(id); it != sinks_.end()) {
      slot = std::move(it->second);
      sinks_.erase(it);
    }
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->second.first == id) it = listeners_.erase(it);
      else ++it;
    }
  }
  if (!slot) return;
  // An emit that took the sink before it left the map may still be running it.
  int own = static_cast<int>(std::count(t_delivering.begin(), t_delivering.end(), slot.get()));
  std::unique_lock<std::mutex> lock(slot->mutex);
  slot->gone = true;
  slot->idle.wait(lock, [&] { return slot->running <= own; });
}

void EventBus::deliver(Slot& slot, const Event& event) {
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.gone) return;
    ++slot.running;
  }
  t_delivering.push_back(&slot);
  struct Done {
    Slot& slot;
    ~Done() {
      t_delivering.pop_back();
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (--slot.running == 0 || slot.gone) slot.idle.notify_all();
    }
  } done{slot};
  slot.sink(event);
}

int EventBus::listen(std::string name, std::function<void(const json::Json&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  int id = next_id_++;
  listeners_.emplace(std::move(name), std::make_pair(id, std::move(handler)));
  return id;
}

bool EventBus::emit(std::string_view name, const json::Json& payload,
                    std::optional<std::string> target) {
  if (!is_valid_event_name(name)) return false;
  publish(Event{std::string(name), json::dump(payload), std::move(target)}, &payload);
  return true;
}

bool EventBus::emit_text(std::string_view name, std::string payload,
                         std::optional<std::string> target) {
  if (!is_valid_event_name(name)) return false;
  publish(Event{std::string(name), std::move(payload), std::move(target)}, nullptr);
  return true;
}

void EventBus::publish(const Event& event, const json::Json* payload) {
  std::vector<std::shared_ptr<Slot>> sinks;
  std::vector<std::function<void(const json::Json&)>> listeners;
  {
    // Delivery happens outside the lock so a sink may emit or subscribe in turn.
    std::lock_guard<std::mutex> lock(mutex_);
    sinks.reserve(sinks_.size());
    for (auto& [id, sink] : sinks_) sinks.push_back(sink);
    auto [from, to] = listeners_.equal_range(event.name);
    for (auto it = from; it != to; ++it) listeners.push_back(it->second.second);
  }
  for (auto& slot : sinks) deliver(*slot, event);
  if (listeners.empty()) return;
  // A listener walks nodes: a payload holding packed arrays is handed over as the arrays.
  const bool as_given = payload && !json::holds_packed(*payload);
  json::Json parsed = as_given ? json::Json()
                      : payload ? json::unpacked(*payload)
                                : json::parse(event.payload);
  for (auto& listener : listeners) listener(as_given ? *payload : parsed);
}

}  // namespace halcyra::app
