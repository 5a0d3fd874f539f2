// Payloads of the events that hand files to the database client (files opened from outside,
// the application menu's open items). Written with every key present, in declaration order.
#pragma once

#include <string>

#include "json/record.hpp"

namespace halcyra::records {

// An SQL script with its text.
struct SqlFileOpened {
  static constexpr const char* kEvent = "db-client:open-sql-file";
  std::string file_path;
  std::string content;
  std::string file_name;
};

// An SQLite database file, not read.
struct SqliteFileOpened {
  static constexpr const char* kEvent = "db-client:open-sqlite-file";
  std::string file_path;
  std::string file_name;
};

}  // namespace halcyra::records

HALCYRA_RECORD(halcyra::records::SqlFileOpened, "SqlFileOpened", field("filePath", &T::file_path),
               field("content", &T::content), field("fileName", &T::file_name));

HALCYRA_RECORD(halcyra::records::SqliteFileOpened, "SqliteFileOpened",
               field("filePath", &T::file_path), field("fileName", &T::file_name));
