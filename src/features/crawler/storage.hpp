// Saving collected records into the job's output folder, one record per call: JSON Lines,
// one JSON array, CSV (sorted header, LF line ends, RFC 4180 quoting) or the SQLite table
// crawler_items. Each call opens and closes its own file or connection. Failures throw
// util::Error with the user's text.
#pragma once

#include <string>
#include <string_view>

#include "features/crawler/records.hpp"
#include "json/json.hpp"

namespace halcyra::crawler {

// item_type is "contents" or "comments"; record is the record's JSON form.
void crawler_save_json(const std::string& folder, SaveTarget target, std::string_view item_type,
                       std::string_view run_stamp, const json::Json& record);

inline void crawler_save_record(const std::string& folder, SaveTarget target,
                                std::string_view run_stamp, const CollectedContent& record) {
  crawler_save_json(folder, target, "contents", run_stamp, json::encode(record));
}
inline void crawler_save_record(const std::string& folder, SaveTarget target,
                                std::string_view run_stamp, const CollectedComment& record) {
  crawler_save_json(folder, target, "comments", run_stamp, json::encode(record));
}

// One CSV field: bare, or quoted with inner quotes doubled when it holds , " CR or LF.
void append_csv_field(std::string& out, std::string_view field);

}  // namespace halcyra::crawler
