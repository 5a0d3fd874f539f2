// State of the content crawler's current or last job, written with every key present, an
// absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::records {

struct HarvestStatus {
  // "idle", "preparing", "authenticating", "discovering", "collecting", "persisting",
  // "completed", "stopping", "stopped" or "failed".
  std::string phase = "idle";
  std::optional<std::string> job_id;
  std::optional<std::string> source_id;
  std::optional<std::string> mode;         // "search", "detail" or "creator"
  std::optional<std::string> started_at;   // util::format_rfc3339_utc_offset
  std::optional<std::string> finished_at;  // util::format_rfc3339_utc_offset
  std::uint8_t progress = 0;
  std::string message;
  std::optional<std::string> error_message;
};

}  // namespace halcyra::records

HALCYRA_RECORD(halcyra::records::HarvestStatus, "HarvestStatus", field("phase", &T::phase),
               field("jobId", &T::job_id), field("sourceId", &T::source_id),
               field("mode", &T::mode), field("startedAt", &T::started_at),
               field("finishedAt", &T::finished_at), field("progress", &T::progress),
               field("message", &T::message), field("errorMessage", &T::error_message));
