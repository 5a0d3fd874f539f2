#include "app/exit.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "app/app.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::app {

namespace {

// The application's requests to end and their route.
struct ExitRequests {
  std::mutex mutex;
  std::function<void()> route;
  std::optional<int> code;
};

ExitRequests& requests_of(App& app) { return app.state_or_make<ExitRequests>(); }

// The end's descriptor and token, raised by the first of the end's stops.
struct ExitStopState {
  util::UniqueFd raised{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::stop_source source;
  explicit ExitStopState(App& app) {
    app.on_shutdown([fd = raised.get(), source = source]() mutable {
      const std::uint64_t one = 1;
      if (fd >= 0) (void)!::write(fd, &one, sizeof one);
      source.request_stop();
    });
  }
};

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

ExitStop exit_stop(App& app) {
  ExitStopState& state = app.state_or_make<ExitStopState>(app);
  return {state.raised.get(), state.source.get_token()};
}

}  // namespace halcyra::app
