// The reply objects of the planning commands (requirements, planner tabs, plan records): first
// member "success", then the record, the list or the count. Deletions answer the plain
// {"success": true} and refusals {"success": false, "error": ...} of app/envelopes.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::requirement {

// A record or a list; long lists arrive as json::raw_json text.
struct DataReply {
  bool success = true;
  json::Json data;
};

struct UpdatedCountReply {
  bool success = true;
  std::int64_t updated_count = 0;
};

struct EnqueuedCountReply {
  bool success = true;
  std::int64_t enqueued_count = 0;
};

struct CancelledCountReply {
  bool success = true;
  std::int64_t cancelled_count = 0;
};

// The user closed the export's folder dialog without a choice.
struct ExportCancelledReply {
  bool success = false;
  bool cancelled = true;
};

struct ExportDoneReply {
  bool success = true;
  std::int64_t exported_count = 0;
  std::vector<std::string> files;
  std::string path;
};

}  // namespace halcyra::requirement

HALCYRA_RECORD(halcyra::requirement::DataReply, "DataReply",
               field("success", &T::success), field("data", &T::data));
HALCYRA_RECORD(halcyra::requirement::UpdatedCountReply, "UpdatedCountReply",
               field("success", &T::success), field("updatedCount", &T::updated_count));
HALCYRA_RECORD(halcyra::requirement::EnqueuedCountReply, "EnqueuedCountReply",
               field("success", &T::success), field("enqueuedCount", &T::enqueued_count));
HALCYRA_RECORD(halcyra::requirement::CancelledCountReply, "CancelledCountReply",
               field("success", &T::success), field("cancelledCount", &T::cancelled_count));
HALCYRA_RECORD(halcyra::requirement::ExportCancelledReply, "ExportCancelledReply",
               field("success", &T::success), field("cancelled", &T::cancelled));
HALCYRA_RECORD(halcyra::requirement::ExportDoneReply, "ExportDoneReply",
               field("success", &T::success), field("exportedCount", &T::exported_count),
               field("files", &T::files), field("path", &T::path));
