// The media commands alone over a fresh data folder with the main database, so these tests link
// the media area alone. The process-wide database is reset before and after, as the store
// keeps it open.
#pragma once

#include "db/database.hpp"
#include "features/media/commands.hpp"
#include "tests/support/area_app.hpp"

namespace halcyra::testing {

using MediaResult = AreaResult;

// Resets the database when made and again when it goes, around the app made after it.
struct DatabaseReset {
  DatabaseReset() { db::testing::reset_database(); }
  ~DatabaseReset() { db::testing::reset_database(); }
};

class MediaApp : private DatabaseReset, public AreaApp {
 public:
  MediaApp()
      : AreaApp(media::register_media_commands,
                [](const std::filesystem::path& dir) { db::init_database(dir.string()); }) {}
};

}  // namespace halcyra::testing
