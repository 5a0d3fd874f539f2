// A child's output read as records that end with a byte other than a line feed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/process/child_process.hpp"

namespace halcyra::platform {

// run_child_lines for output whose records end with record_end instead of a line feed: '\0'
// for a NUL-separated list (file names, which may hold a line feed). No input is written.
LineRunResult run_child_records(ChildOptions options, char record_end,
                                const std::function<bool(std::string_view record)>& on_record,
                                std::size_t stderr_limit = 1 << 20,
                                std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace halcyra::platform
