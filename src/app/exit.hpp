// The one way to end the back end, from any thread and any command: request_exit. The program
// that runs the back end's main wait gives the route (run_app: the request reaches the main
// thread's wait for the ending signals and runs the orderly exit, as SIGTERM does); without a
// route (a one-shot `invoke` in its own process, a test) the request is only kept, for the
// caller that ran the command to read. Nothing else under src/ ends the back end: no raise of a
// signal, no kill of its own process id, no exit call (scripts/check-exits refuses them).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>

namespace halcyra::app {

class App;

// Asks the back end to end with the exit code; answers at once (the end runs on the main
// thread, never on the caller's). The first request's code counts.
void request_exit(App& app, int code = 0);
// How requests reach the main wait, given once by the program that runs it, before any
// command can run. A request made before the route was given reaches it at once.
void route_exits(App& app, std::function<void()> route);
// The code of the first request; none while none came.
std::optional<int> requested_exit(App& app);

// The back end's end as a blocking run waits on it beside its own work (a conversion's child,
// an export's browser): a descriptor that becomes readable (an eventfd, never read) and a
// token that is raised once the end begins (App::begin_shutdown), never lowered. A run that
// sees it ends its child's tree and removes its temporaries, so none is left to the end of
// the process.
struct ExitStop {
  int fd = -1;
  std::stop_token token;
};
ExitStop exit_stop(App& app);

}  // namespace halcyra::app
