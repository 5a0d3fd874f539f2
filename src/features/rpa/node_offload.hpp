// Blocking node work (files, workbooks, network transfers, external tools) runs on the
// runtime's blocking pool, never on the run's own task: the body gets owned inputs only and
// the caller applies its result to the run afterwards. A body's util::Error is the node's
// failure text unchanged; any other fault ends the node with "后台任务异常：" and the runtime's
// description of it. When the node's token is raised (its time limit passed or the run was
// stopped) the wait ends at once with "流程已停止", whatever the body answered, and the body goes
// on by itself: what it registered on the token (`RpaExecutionContext::node_stop_token()`,
// passed in by value) ends its work, so it must never borrow from the caller. Work whose stop
// ends programs it started asks `RpaStopAnswer::once_work_ended`: the stop is then answered only
// once the body has ended (at most 5 s after it), so a run is reported stopped only when nothing
// it started is left, and a body that ended with platform::ChildStoppedError leaves what the
// program said for the node's limit to quote (rpa_note_stopped_child).
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "app/blocking.hpp"
#include "features/rpa/runner.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {

enum class RpaStopAnswer { at_once, once_work_ended };

template <class Work>
auto rpa_run_blocking(RpaExecutionContext& context, Work&& work,
                      RpaStopAnswer stop_answer = RpaStopAnswer::at_once) {
  using Body = std::decay_t<Work>;
  using Result = std::invoke_result_t<Body&>;
  std::stop_token stop = context.node_stop_token();
  if (stop.stop_requested()) throw util::Error(kRpaStopped);
  struct Ended {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool done = false;
  };
  auto ended = std::make_shared<Ended>();
  auto result = context.app.runtime().blocking(
      [ended, body = Body(std::forward<Work>(work))]() mutable -> Result {
        struct Mark {
          Ended& ended;
          ~Mark() {
            {
              std::lock_guard lock(ended.mutex);
              ended.done = true;
            }
            ended.changed.notify_all();
          }
        } mark{*ended};
        return body();
      });
  {
    std::unique_lock lock(ended->mutex);
    ended->changed.wait(lock, stop, [&] { return ended->done; });
    if (!ended->done && stop_answer == RpaStopAnswer::once_work_ended)
      ended->changed.wait_for(lock, std::chrono::seconds(5), [&] { return ended->done; });
  }
  // A canceller may end the body before this wait sees the token: the answer is the same. A
  // body that ended with the stopped program's words leaves them for the node's end to quote.
  if (stop.stop_requested()) {
    if (ended->done) {
      try {
        result.get();
      } catch (const platform::ChildStoppedError& e) {
        rpa_note_stopped_child(context, e);
      } catch (...) {
      }
    }
    throw util::Error(kRpaStopped);
  }
  try {
    return result.get();
  } catch (const util::Error&) {
    throw;
  } catch (...) {
    throw util::Error("后台任务异常：" +
                      app::failed_task_text(context.app, std::current_exception()));
  }
}

}  // namespace halcyra::rpa
