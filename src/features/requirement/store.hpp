// Requirements in the main database: creation, the three lists and the single read, the field
// update, the batch changes and the deletion with its cascade. Each function runs inside the
// caller's hold of the database lock and throws db::SqliteError or app::CommandError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "features/requirement/record.hpp"

namespace halcyra::requirement {

// What create_requirement stores; project_id is already trimmed and not empty.
struct NewRequirement {
  std::optional<std::int64_t> parent_id;
  std::optional<std::int64_t> tab_id;
  std::optional<std::string> tab_name;
  std::string project_id;
  std::optional<std::string> project_name;
  std::string subject;
  std::optional<std::string> description;
  std::optional<std::string> complexity;
  std::optional<std::string> code_summary;
  std::optional<std::string> attachments;
  std::optional<std::string> status;
  std::optional<std::string> conversation_id;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> is_draft;
  std::optional<std::string> metadata;
  std::optional<std::string> owner;
};

// The fields of one update; none leaves the column alone.
struct RequirementUpdate {
  std::int64_t id = 0;
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> complexity;
  std::optional<std::int64_t> tab_id;
  std::optional<std::string> tab_name;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> code_summary;
  std::optional<std::string> attachments;
  std::optional<std::string> conversation_id;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> is_draft;
  std::optional<std::int64_t> parent_id;
  bool clear_parent = false;
  std::optional<std::string> owner;
  std::optional<std::string> blocks;
  std::optional<std::string> blocked_by;
  std::optional<std::string> metadata;
  std::optional<std::string> archived_at;
  bool clear_archived = false;
};

struct BatchUpdate {
  std::vector<std::int64_t> ids;
  std::optional<std::string> status;
  std::optional<std::int64_t> tab_id;
  std::optional<std::string> tab_name;
  std::optional<std::string> complexity;
};

// The refusal of a parent that would close a loop in the tree.
inline constexpr const char* kParentCycleText = "父需求不能是自身或其子需求";

Requirement create_requirement(db::Connection& c, const NewRequirement& fields);

// The normal class (neither draft nor archived), narrowed by the filters given, top-level
// requirements first; as the JSON text of the list.
std::string list_requirements_json(db::Connection& c, const std::optional<std::string>& project_id,
                                   const std::optional<std::int64_t>& tab_id,
                                   const std::optional<std::string>& status);
// A project's drafts, most recently updated first.
std::string list_draft_requirements_json(db::Connection& c, const std::string& project_id);
// A project's archived requirements, most recently archived first.
std::string list_archived_requirements_json(db::Connection& c, const std::string& project_id);

// One requirement by id, whatever its class; none throws "Query returned no rows".
Requirement get_requirement(db::Connection& c, std::int64_t id);

// Writes the given fields one statement each and answers the row as stored after them. A
// parent that is the requirement itself or one of its descendants is refused with
// kParentCycleText before anything is written.
Requirement update_requirement(db::Connection& c, const RequirementUpdate& update);

// The number of rows changed, summed over the statements run.
std::int64_t batch_update_requirements(db::Connection& c, const BatchUpdate& update);
// Queues the listed requirements that are not queued or in progress already.
std::int64_t batch_queue_requirements(db::Connection& c, const std::vector<std::int64_t>& ids);
// Cancels the listed requirements; an empty list cancels nothing.
std::int64_t cancel_requirements(db::Connection& c, const std::vector<std::int64_t>& ids);

// Detaches the children, removes the plan records that hang on the requirement, then the row.
void delete_requirement(db::Connection& c, std::int64_t id);

}  // namespace halcyra::requirement
