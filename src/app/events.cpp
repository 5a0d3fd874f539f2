#include "app/events.hpp"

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

int EventBus::subscribe(Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  int id = next_id_++;
  sinks_.emplace(id, std::move(sink));
  return id;
}

void EventBus::unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(id);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second.first == id) it = listeners_.erase(it);
    else ++it;
  }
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
  Event event{std::string(name), json::dump(payload), std::move(target)};
  std::vector<Sink> sinks;
  std::vector<std::function<void(const json::Json&)>> listeners;
  {
    // Delivery happens outside the lock so a sink may emit or subscribe in turn.
    std::lock_guard<std::mutex> lock(mutex_);
    sinks.reserve(sinks_.size());
    for (auto& [id, sink] : sinks_) sinks.push_back(sink);
    auto [from, to] = listeners_.equal_range(event.name);
    for (auto it = from; it != to; ++it) listeners.push_back(it->second.second);
  }
  for (auto& sink : sinks) sink(event);
  for (auto& listener : listeners) listener(payload);
  return true;
}

}  // namespace halcyra::app
