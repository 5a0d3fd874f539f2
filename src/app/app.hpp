// The application handle every command and service is given.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>
#include <unordered_map>

#include "app/events.hpp"
#include "app/paths.hpp"
#include "app/runtime.hpp"
#include "app/windows.hpp"
#include "json/json.hpp"

namespace halcyra::app {

class App {
 public:
  explicit App(std::filesystem::path data_dir);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Paths& paths() const { return paths_; }
  Runtime& runtime() { return runtime_; }
  EventBus& events() { return events_; }
  Windows& windows() { return windows_; }

  // Emits to every window; false when the name is not a valid event name.
  bool emit(std::string_view event, const json::Json& payload) {
    return events_.emit(event, payload);
  }
  bool emit_text(std::string_view event, std::string payload_json) {
    return events_.emit_text(event, std::move(payload_json));
  }
  bool emit_to(std::string_view label, std::string_view event, const json::Json& payload) {
    return events_.emit(event, payload, std::string(label));
  }

  // Managed state, one object per type for the life of the app.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    auto [it, inserted] = state_.emplace(std::type_index(typeid(T)), std::move(object));
    if (!inserted)
      throw std::logic_error(std::string("state for type '") + typeid(T).name() +
                             "' is already being managed");
  }
  template <class T>
  T& state() {
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end())
      throw std::logic_error(std::string("state not managed for type ") + typeid(T).name());
    return *std::static_pointer_cast<T>(it->second);
  }
  // The managed object of type T, made from args the first time it is asked for: how a
  // feature's registry lives in the app (see LogWatchRegistry::of). T's constructor may ask for
  // other state.
  template <class T, class... Args>
  T& state_or_make(Args&&... args) {
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end())
      it = state_
               .emplace(std::type_index(typeid(T)),
                        std::make_shared<T>(std::forward<Args>(args)...))
               .first;
    return *std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  bool has_state() {
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    return state_.count(std::type_index(typeid(T))) != 0;
  }

  void spawn(std::function<void()> work) { runtime_.spawn(std::move(work)); }
  // Blocking work of commands goes through app::run_blocking (app/blocking.hpp).

  // Work that waits on something only a user gives (a paused run, a long wait) registers here
  // how to end it: shutdown() calls each once, before the runtime waits for its tasks.
  void on_shutdown(std::function<void()> stop);
  // Calls the registered stops now (each once), for an exit whose first steps wait on what they
  // end (the bridge's stop waits for the requests in flight, a shell command's among them).
  void begin_shutdown();
  // Stops the runtime (after the stops not yet called): the event loop and the pools finish
  // what they hold, then end.
  void shutdown();

 private:
  Paths paths_;
  EventBus events_;
  Windows windows_;
  std::mutex shutdown_mutex_;
  std::vector<std::function<void()>> on_shutdown_;
  std::recursive_mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  Runtime runtime_;  // last: its threads end before the rest goes
};

}  // namespace halcyra::app
