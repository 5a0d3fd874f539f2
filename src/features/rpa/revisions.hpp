// Saving workflow documents and their history: every save of an existing workflow first copies
// the file it replaces into the workflow's revision folder, so any earlier version can be
// listed, compared node by node and restored.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "features/rpa/workflow.hpp"

namespace halcyra::rpa {

struct RpaWorkflowRevisionInfo {
  std::string id;
  std::string savedAt;
};

struct RpaNodeChange {
  std::string change;  // "added", "changed" or "removed"
  std::string nodeId;
  std::string detail;
};

std::filesystem::path rpa_revisions_dir(const app::App& app, std::string_view workflow_id);
// "工作流历史版本编号不合法" unless 1 to 100 bytes of ASCII letters, digits and "-".
void rpa_check_revision_id(std::string_view revision_id);
// "%Y%m%d%H%M%S%3f" of the moment in UTC, then "-" and a version-4 UUID; where this process
// already gave an id of that millisecond or a later one, the millisecond after the last, so
// ids sort in the order they were made.
std::string new_revision_id(std::chrono::system_clock::time_point now);

// Checks the limits, trims name and folder, stamps updatedAt, keeps the replaced file as a
// revision and writes the document; answers the document as written.
RpaWorkflow rpa_write_workflow_file(const app::App& app, RpaWorkflow workflow);
// The graph check first; nothing is written when it fails.
RpaWorkflow rpa_save_workflow(const app::App& app, RpaWorkflow workflow);
RpaWorkflow rpa_duplicate_workflow(const app::App& app, std::string_view id);
RpaWorkflow rpa_read_workflow_revision(const app::App& app, std::string_view workflow_id,
                                       std::string_view revision_id);
RpaWorkflow rpa_restore_workflow_revision(const app::App& app, std::string_view workflow_id,
                                          std::string_view revision_id);
std::vector<RpaWorkflowRevisionInfo> rpa_list_workflow_revisions(const app::App& app,
                                                                 std::string_view workflow_id);
std::vector<RpaNodeChange> rpa_diff_workflow_revisions(const app::App& app,
                                                       std::string_view workflow_id,
                                                       std::string_view left_id,
                                                       std::string_view right_id);

// JSON equality with object members compared whatever their order.
bool json_equal_unordered(const json::Json& a, const json::Json& b);

}  // namespace halcyra::rpa

HALCYRA_RECORD(halcyra::rpa::RpaWorkflowRevisionInfo, "RpaWorkflowRevisionInfo",
               field("id", &T::id), field("savedAt", &T::savedAt));

HALCYRA_RECORD(halcyra::rpa::RpaNodeChange, "RpaNodeChange", field("change", &T::change),
               field("nodeId", &T::nodeId), field("detail", &T::detail));
