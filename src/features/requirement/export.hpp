// Requirements written to disk as Markdown, one file per requirement, into a folder the user
// chose: a sub-folder per planner tab name, the file named after the subject and the time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "features/requirement/record.hpp"

namespace halcyra::requirement {

// A text usable as one file or folder name: the nine characters \ / : * ? " < > | become "_",
// runs of Unicode white space become one "_" (none kept at the ends), and the result is cut to
// 80 characters. A result made only of dots becomes "_", so no name can step out of the
// folder it is written into. May be empty.
std::string sanitize_file_name(std::string_view text);

// The text of a requirement's export file (UTF-8, every line ended by a line feed).
std::string render_requirement_markdown(const Requirement& requirement);

// Writes each id's requirement into folder, in the given order (a repeated id is written
// again); ids without a readable row are skipped. Answers the paths written, in order. A
// statement that cannot be prepared throws db::SqliteError; a failed write throws
// util::FileError with the system's text, the files before it staying on disk.
std::vector<std::string> export_requirements_to(db::Connection& c, const std::string& folder,
                                                const std::vector<std::int64_t>& ids);

}  // namespace halcyra::requirement
