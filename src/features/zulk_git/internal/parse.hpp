// Parsers behind the quick git operations: git's short status lines into file records,
// the paths those lists leave out, and the abbreviated hash in a commit's summary line.
// Pure functions; callers have run git already.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace halcyra::zulk_git::internal {

// One file of the quick status.
struct QuickStatusFile {
  std::string id;         // position in the list: "0", "1", ...
  std::string path;       // as written on the line, from its fourth byte
  std::string full_path;  // the root joined with the path
  std::string name;       // the last component of the path
  std::string status;     // modified, added, deleted, renamed, copied or untracked
  bool staged = false;
  std::string type = "file";
};

inline constexpr std::size_t kQuickStatusLimit = 2000;

// The output of `git status --porcelain --untracked-files=all`; at most 2000 records.
std::vector<QuickStatusFile> parse_short_status_lines(std::string_view output,
                                                      std::string_view root);
// True for paths under node_modules, dist, build, .next, .git or out folders and for
// .DS_Store files (a plain substring test after backslashes become slashes).
bool git_ops_skip_list(std::string_view path);

// What a two-letter status code means for the quick status: its word and whether the change
// is staged.
struct StatusCodeMeaning {
  const char* status;
  bool staged;
};
StatusCodeMeaning status_code_meaning(std::string_view code);
// The word of a status or diff letter: added, copied, deleted, renamed, typechange (T),
// untracked (?), else modified.
const char* change_word(char letter);
// The word of a name-status letter in the quick lists: as change_word, but a type change
// counts as modified.
const char* quick_change_word(char letter);

// A path's file name as the quick status shows it: trailing "/" ignored, none for "..", "."
// and the root.
std::string status_file_name(std::string_view path);
// The abbreviated hash in the first "[branch hash]" of a commit's output, or "".
std::string parse_commit_output(std::string_view output);

}  // namespace halcyra::zulk_git::internal

HALCYRA_RECORD(halcyra::zulk_git::internal::QuickStatusFile, "QuickStatusFile", field("id", &T::id),
               field("path", &T::path), field("fullPath", &T::full_path), field("name", &T::name),
               field("status", &T::status), field("staged", &T::staged), field("type", &T::type));
