#include "app/app.hpp"

namespace halcyra::app {

App::App(std::filesystem::path data_dir) : paths_(std::move(data_dir)) {}

App::~App() {
  shutdown();
  // Managed objects may still hand work to the runtime (a hotkey thread, say): they go while
  // the stopped runtime still exists, so such a hand-off is dropped rather than dangling.
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    managed.swap(state_);
  }
  managed.clear();
}

void App::on_shutdown(std::function<void()> stop) {
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  on_shutdown_.push_back(std::move(stop));
}

void App::begin_shutdown() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    stops.swap(on_shutdown_);
  }
  for (auto& stop : stops) stop();
}

void App::shutdown() {
  begin_shutdown();
  runtime_.shutdown();
}

}  // namespace halcyra::app
