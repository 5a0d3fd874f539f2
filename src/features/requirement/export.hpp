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

// The requirements of the ids, in the given order (a repeated id comes again); ids without a
// readable row are skipped. A statement that cannot be prepared throws db::SqliteError.
std::vector<Requirement> read_requirements_to_export(db::Connection& c,
                                                     const std::vector<std::int64_t>& ids);

// Writes each requirement into folder, in order, its name made from its subject and the time
// through util::file_name_from_data (so no subject or tab can name another file, and every
// name stays within the system's limit). Answers the paths written, in order. A failed write
// throws util::FileError with the system's text, the files before it staying on disk. Runs
// without the database lock: a user's folder may be slow, or hold what is no regular file.
std::vector<std::string> write_requirement_files(const std::string& folder,
                                                 const std::vector<Requirement>& requirements);

}  // namespace halcyra::requirement
