// The agent tools' commands alone over a fresh data folder with the main database tables made.
#pragma once

#include "db/database.hpp"
#include "features/agent_tools/commands.hpp"
#include "tests/support/area_app.hpp"

namespace halcyra::testing {

class AgentToolsApp : public AreaApp {
 public:
  AgentToolsApp()
      : AreaApp(agent_tools::register_agent_tools_commands,
                [](const std::filesystem::path& dir) { db::open_main_database(dir.string()); }) {}
};

}  // namespace halcyra::testing
