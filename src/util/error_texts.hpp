// Error texts that callers match, in the exact form the front end has always received them.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace halcyra::util {

// An operating-system error as "MESSAGE (os error N)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& code);

// A command whose task failed abnormally: "task N panicked with message \"...\"".
std::string task_panicked_text(std::uint64_t task_id, const std::string& message);

inline constexpr const char* kQueryReturnedNoRows = "Query returned no rows";
inline constexpr const char* kExecuteReturnedResults =
    "Execute returned results - did you mean to call query?";

}  // namespace halcyra::util
