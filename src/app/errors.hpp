// The error types command bodies throw.
//
// CommandError carries the exact rejection text the front end receives. AppError is the
// common error of most feature modules; its display text is a fixed prefix per kind and the
// cause ("Database error: no such table: x"), or the bare message for kind Message.
#pragma once

#include <stdexcept>
#include <string>

#include "util/error.hpp"

namespace halcyra::app {

// A command's rejection; the domain layer's util::Error seen from a command body.
class CommandError : public util::Error {
 public:
  explicit CommandError(const std::string& text) : util::Error(text) {}
};

class AppError : public std::runtime_error {
 public:
  enum class Kind { Io, Serialization, Database, NotFound, Network, Parse, Api, Message };

  AppError(Kind kind, const std::string& cause)
      : std::runtime_error(display(kind, cause)), kind_(kind), cause_(cause) {}

  static AppError io(const std::string& c) { return {Kind::Io, c}; }
  static AppError serialization(const std::string& c) { return {Kind::Serialization, c}; }
  static AppError database(const std::string& c) { return {Kind::Database, c}; }
  static AppError not_found(const std::string& c) { return {Kind::NotFound, c}; }
  static AppError network(const std::string& c) { return {Kind::Network, c}; }
  static AppError parse(const std::string& c) { return {Kind::Parse, c}; }
  static AppError api(const std::string& c) { return {Kind::Api, c}; }
  static AppError message(const std::string& c) { return {Kind::Message, c}; }

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }

  static std::string display(Kind kind, const std::string& cause) {
    switch (kind) {
      case Kind::Io:
        return "IO error: " + cause;
      case Kind::Serialization:
        return "Serialization error: " + cause;
      case Kind::Database:
        return "Database error: " + cause;
      case Kind::NotFound:
        return "Not found: " + cause;
      case Kind::Network:
        return "Network error: " + cause;
      case Kind::Parse:
        return "Parse error: " + cause;
      case Kind::Api:
        return "API error: " + cause;
      case Kind::Message:
        return cause;
    }
    return cause;
  }

 private:
  Kind kind_;
  std::string cause_;
};

}  // namespace halcyra::app
