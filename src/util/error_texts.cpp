#include "util/error_texts.hpp"

#include "util/error.hpp"

#include <cstdint>
#include <cstring>

namespace halcyra::util {

namespace {
// The system's message with its first letter upper-cased, as the C library words it.
std::string os_message(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error");
}
}  // namespace

std::string os_error_text(int error_number) {
  return os_message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return os_error_text(code.value());
  return code.message();
}

std::string task_panicked_text(std::uint64_t task_id, const std::string& message) {
  return "task " + std::to_string(task_id) + " panicked with message \"" + message + "\"";
}

void throw_os_error(int error_number, const std::string& prefix) {
  throw Error(prefix + os_error_text(error_number));
}

void throw_os_error(const std::error_code& code, const std::string& prefix) {
  throw Error(prefix + os_error_text(code));
}

}  // namespace halcyra::util
