// A project's plan set-up (its project record and default workflow states), the listing of
// plan records and their removal with the state-group and intake rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "features/plane/record.hpp"

namespace halcyra::plane {

// The project's short key: its first five ASCII letters and digits, letters in capitals;
// "PRJ" when it has none.
std::string pm_project_key(std::string_view project_name);

// Gives the project its project record and, when it has no state, the five default states, in
// one transaction; answers the project record. Nothing is written for a project that has both.
PmRecord ensure_pm_plan(db::Connection& c, const std::string& project_id,
                        const std::string& project_name);

// The live (archived 0) or archived (archived 1) records of one project, of one kind or of all
// ("*"), by sort_order and then id; as the JSON text of the list.
std::string list_pm_records_json(db::Connection& c, const std::string& project_id,
                                 const std::string& kind, bool archived);

// Removes the record. The last state of its group in its project is refused; an intake record
// whose status is not "1" takes its draft requirement with it, in one transaction.
void remove_pm_record(db::Connection& c, std::int64_t id);

}  // namespace halcyra::plane
