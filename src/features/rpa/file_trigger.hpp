// Armed file triggers: each watches one path (a file through its folder, a folder with its
// direct entries) and sends "rpa:file-trigger" with its workflow id when the path changes; a
// burst of changes gives one event, and changes in the 2 seconds after an event give none.
// Arming the same path for the same workflow again replaces its watch; every watch ends when
// the application shuts down.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "app/poison_mutex.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa {

class RpaFileTriggers {
 public:
  explicit RpaFileTriggers(app::App& app);
  ~RpaFileTriggers();
  static RpaFileTriggers& of(app::App& app);

  // Watches path (which must exist) for the workflow; "无法监听文件：" + the watcher's text,
  // "监听队列不可用" when the list of watches is broken.
  void arm(const std::string& path, const std::string& workflow_id);
  // Ends every watch (their reader threads joined); arming afterwards is refused.
  void stop_all();
  std::size_t armed_count();

  static constexpr std::chrono::milliseconds kQuietAfterEvent{2000};

  struct Trigger;

 private:
  struct Armed {
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Trigger>> triggers;
    bool stopped = false;
  };
  app::App& app_;
  // Broken by a failure while held: arming is then refused with "监听队列不可用".
  app::PoisonMutex<Armed> armed_;
};

}  // namespace halcyra::rpa
