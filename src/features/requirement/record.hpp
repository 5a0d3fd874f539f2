// A requirement: one row of the requirements table as the front end sees it, its select list
// and its readers. The agent's task list writes rows of the same table; here they are ordinary
// requirements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/statement.hpp"
#include "json/record.hpp"

namespace halcyra::requirement {

struct Requirement {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent_id;
  std::optional<std::int64_t> tab_id;
  std::optional<std::string> tab_name;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::string subject;
  std::optional<std::string> description;
  std::optional<std::string> complexity;
  std::optional<std::string> code_summary;
  std::optional<std::string> attachments;
  std::optional<std::string> conversation_id;
  std::optional<std::string> task_id;
  std::optional<std::string> active_form;
  std::optional<std::string> owner;
  std::optional<std::string> blocks;
  std::optional<std::string> blocked_by;
  std::optional<std::string> metadata;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::int64_t is_draft = 0;
  std::optional<std::string> archived_at;
};

// The select list of every statement that reads requirements, in the record's field order.
inline constexpr const char* kRequirementColumns =
    "id, parent_id, tab_id, tab_name, project_id, project_name, subject, description, complexity, "
    "code_summary, attachments, conversation_id, task_id, active_form, owner, blocks, blocked_by, "
    "metadata, status, created_at, updated_at, is_draft, archived_at";

// The current row of a statement selecting kRequirementColumns.
Requirement requirement_from_row(db::Statement& statement);
// The first row of a statement whose values are bound; no row throws "Query returned no rows".
Requirement read_requirement(db::Statement& statement);
// Every row as the JSON text of the list, written from the cells: lists run to many thousands
// of rows. The first failing row fails the whole list.
std::string read_requirements_json(db::Statement& statement);

}  // namespace halcyra::requirement

HALCYRA_RECORD(halcyra::requirement::Requirement, "Requirement", field("id", &T::id),
               field("parent_id", &T::parent_id), field("tab_id", &T::tab_id),
               field("tab_name", &T::tab_name), field("project_id", &T::project_id),
               field("project_name", &T::project_name), field("subject", &T::subject),
               field("description", &T::description), field("complexity", &T::complexity),
               field("code_summary", &T::code_summary), field("attachments", &T::attachments),
               field("conversation_id", &T::conversation_id), field("task_id", &T::task_id),
               field("active_form", &T::active_form), field("owner", &T::owner),
               field("blocks", &T::blocks), field("blocked_by", &T::blocked_by),
               field("metadata", &T::metadata), field("status", &T::status),
               field("created_at", &T::created_at), field("updated_at", &T::updated_at),
               field("is_draft", &T::is_draft), field("archived_at", &T::archived_at));
