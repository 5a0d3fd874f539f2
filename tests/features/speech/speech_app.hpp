// The speech commands alone over a fresh data folder with the main database, so these tests
// and the benchmark link the speech area alone. The process-wide database is reset before and
// after, as the stores keep it open.
#pragma once

#include "db/database.hpp"
#include "features/speech/commands.hpp"
#include "tests/support/area_app.hpp"

namespace halcyra::testing {

struct SpeechDatabaseReset {
  SpeechDatabaseReset() { db::testing::reset_database(); }
  ~SpeechDatabaseReset() { db::testing::reset_database(); }
};

class SpeechApp : private SpeechDatabaseReset, public AreaApp {
 public:
  SpeechApp()
      : AreaApp(speech::register_speech_commands,
                [](const std::filesystem::path& dir) { db::init_database(dir.string()); }) {}
};

}  // namespace halcyra::testing
