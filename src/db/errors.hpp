// The failure of an SQLite call.
#pragma once

#include <stdexcept>
#include <string>

namespace halcyra::db {

// An SQLite failure; what() is SQLite's own message, unchanged.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }  // extended result code

 private:
  int code_;
};

}  // namespace halcyra::db
