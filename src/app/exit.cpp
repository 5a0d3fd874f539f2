#include "app/exit.hpp"

#include <mutex>
#include <utility>

#include "app/app.hpp"

namespace halcyra::app {

namespace {

// The application's requests to end and their route.
struct ExitRequests {
  std::mutex mutex;
  std::function<void()> route;
  std::optional<int> code;
};

ExitRequests& requests_of(App& app) { return app.state_or_make<ExitRequests>(); }

}  // namespace

void request_exit(App& app, int code) {
  ExitRequests& requests = requests_of(app);
  std::function<void()> route;
  {
    std::lock_guard<std::mutex> lock(requests.mutex);
    if (!requests.code) requests.code = code;
    route = requests.route;
  }
  if (route) route();
}

void route_exits(App& app, std::function<void()> route) {
  ExitRequests& requests = requests_of(app);
  bool asked = false;
  {
    std::lock_guard<std::mutex> lock(requests.mutex);
    requests.route = route;
    asked = requests.code.has_value();
  }
  if (asked && route) route();
}

std::optional<int> requested_exit(App& app) {
  ExitRequests& requests = requests_of(app);
  std::lock_guard<std::mutex> lock(requests.mutex);
  return requests.code;
}

}  // namespace halcyra::app
