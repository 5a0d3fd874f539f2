// The office commands in a table of their own, invoked the way the front end invokes them.
#pragma once

#include "db/database.hpp"
#include "features/office/commands.hpp"
#include "tests/support/area_app.hpp"

namespace halcyra::office {

class OfficeApp : public testing::AreaApp {
 public:
  OfficeApp()
      : AreaApp(register_office_commands,
                [](const std::filesystem::path& dir) { db::open_main_database(dir.string()); }) {}
};

}  // namespace halcyra::office
