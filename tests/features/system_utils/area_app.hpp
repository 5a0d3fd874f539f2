// The system utilities' commands alone over a fresh data folder.
#pragma once

#include "features/system_utils/commands.hpp"
#include "tests/support/area_app.hpp"

namespace halcyra::system_utils::testing {

using InvokeResult = halcyra::testing::AreaResult;

class AreaApp : public halcyra::testing::AreaApp {
 public:
  AreaApp() : halcyra::testing::AreaApp(register_system_utils_commands) {}
};

}  // namespace halcyra::system_utils::testing
