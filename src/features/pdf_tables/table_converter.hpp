// The table converter's work: pages of tables from files and pasted text, CSV text from
// tables, a chart option from CSV text, and tables saved as CSV, JSON or xlsx files. Each
// function takes plain values and answers its result or throws util::Error with the final
// text; the commands put that text in their replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/tables/table_data.hpp"
#include "json/json.hpp"

namespace halcyra::pdf_tables {

// The page asked for: a missing or negative offset is 0; a missing or negative limit is 200,
// a limit of 0 is 1.
tables::Pager requested_page(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit);

tables::TableData convert_file(const std::string& file_path, const tables::Pager& pager);
tables::TableData convert_csv_text(const std::string& csv_text, const tables::Pager& pager);
tables::TableData convert_json_text(const std::string& json_text, const tables::Pager& pager);

std::string json_text_to_csv(const std::string& json_text);
std::string table_json_to_csv(const json::Json& table);

json::Json csv_text_to_chart_option(const std::string& csv_text, const std::string& chart_type,
                                    const std::string& x_column, const std::string& y_column);

void save_table_file(const std::string& file_path, const std::string& format,
                     const json::Json& table);

}  // namespace halcyra::pdf_tables
