// Where node families built outside the engine's library plug in: the desktop and mobile
// families live beside the screen and adb services they call (which themselves depend on the
// engine), so the node executor finds them here by list number. Until a family is installed,
// its kinds answer that they are not built yet.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "features/rpa/runner.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa {

// The node's output, or none for a kind the family does not carry.
using RpaNodeFamily =
    std::function<std::optional<RpaNodeOutput>(RpaExecutionContext&, const RpaNode&)>;

class RpaNodeFamilies {
 public:
  static RpaNodeFamilies& of(app::App& app);
  void install(int list, RpaNodeFamily family);
  // The installed family of the list, or an empty one.
  RpaNodeFamily find(int list);

 private:
  std::mutex mutex_;
  std::map<int, RpaNodeFamily> families_;
};

}  // namespace halcyra::rpa
