#include "features/requirement/record.hpp"

#include "features/requirement/row_record.hpp"

namespace halcyra::requirement {

namespace row_detail {

void fail_not_utf8(sqlite3_stmt* statement, int index) {
  const char* name = sqlite3_column_name(statement, index);
  throw db::SqliteError(SQLITE_MISMATCH, "Conversion error from type Text at index: " +
                                             std::to_string(index) + ", name: " +
                                             (name != nullptr ? name : "") +
                                             ", invalid utf-8 sequence");
}

}  // namespace row_detail

Requirement requirement_from_row(db::Statement& statement) {
  return record_from_row<Requirement>(statement);
}

Requirement read_requirement(db::Statement& statement) {
  statement.reset();
  if (!statement.step()) {
    statement.reset();
    throw db::QueryReturnedNoRows();
  }
  Requirement requirement = requirement_from_row(statement);
  statement.reset();
  return requirement;
}

std::string read_requirements_json(db::Statement& statement) {
  return rows_as_json<Requirement>(statement);
}

}  // namespace halcyra::requirement
