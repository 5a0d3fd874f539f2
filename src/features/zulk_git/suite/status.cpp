#include "features/zulk_git/suite/status.hpp"

#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "features/zulk_git/internal/fields.hpp"
#include "features/zulk_git/internal/parse.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

namespace {

bool is_conflict_code(std::string_view code) {
  return code == "AA" || code == "AU" || code == "DD" || code == "DU" || code == "UA" ||
         code == "UD" || code == "UU";
}

}  // namespace

std::int64_t parse_i64_or_zero(std::string_view text) {
  return util::parse_decimal_int64(text).value_or(0);
}

GitBranchHeader parse_branch_header(std::string_view record) {
  while (record.substr(0, 3) == "## ") record.remove_prefix(3);
  std::string_view text = util::trim_unicode(record);
  GitBranchHeader header;
  if (text.size() >= 18 &&
      (text.substr(0, 18) == "No commits yet on " || text.substr(0, 18) == "Initial commit on ")) {
    header.branch = std::string(util::trim_unicode(text.substr(18)));
    header.has_commits = false;
    return header;
  }
  if (text.size() >= 16 && text.substr(0, 16) == "HEAD (no branch)") {
    header.detached = true;
    return header;
  }
  std::string_view head = text;
  std::optional<std::string_view> counts;
  if (std::size_t bracket = text.find(" ["); bracket != std::string_view::npos) {
    head = text.substr(0, bracket);
    std::size_t from = bracket + 2;
    counts = from < text.size() ? text.substr(from, text.size() - 1 - from) : std::string_view();
  }
  if (std::size_t dots = head.find("..."); dots != std::string_view::npos) {
    header.branch = std::string(head.substr(0, dots));
    header.upstream = std::string(head.substr(dots + 3));
  } else {
    header.branch = std::string(head);
  }
  if (counts) {
    std::string_view rest = *counts;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view piece = util::trim_unicode(rest.substr(0, comma));
      if (piece.size() >= 6) {
        if (piece.substr(0, 6) == "ahead ")
          header.ahead = parse_i64_or_zero(util::trim_unicode(piece.substr(6)));
        else if (piece.size() >= 7 && piece.substr(0, 7) == "behind ")
          header.behind = parse_i64_or_zero(util::trim_unicode(piece.substr(7)));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return header;
}

PorcelainStatus parse_porcelain_output(std::string_view output) {
  std::vector<std::string_view> records;
  internal::NulRecords reader(output);
  for (std::string_view record; reader.next(record);) records.push_back(record);
  PorcelainStatus result;
  GitStatusSummary& summary = result.summary;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view record = records[i];
    if (record.size() < 3) continue;
    if (record.substr(0, 3) == "## ") {
      result.header = parse_branch_header(record);
      continue;
    }
    if (record.size() == 3) continue;
    const char x = record[0], y = record[1];
    std::string_view path = record.substr(3);
    std::optional<std::string> source;
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
      if (i + 1 < records.size()) source = std::string(records[++i]);
    }
    if (x == '!') continue;
    if (summary.staged.size() + summary.unstaged.size() + summary.conflicted.size() >=
        kStatusEntryLimit) {
      summary.truncated = true;
      break;
    }
    std::string code{x, y};
    if (x == '?') {
      summary.unstaged.push_back({std::string(path), std::nullopt, "untracked", code});
    } else if (is_conflict_code(code)) {
      summary.conflicted.push_back({std::string(path), std::nullopt, "conflicted", code});
    } else {
      if (x != ' ')
        summary.staged.push_back({std::string(path), (x == 'R' || x == 'C') ? source : std::nullopt,
                                  internal::change_word(x), code});
      if (y != ' ')
        summary.unstaged.push_back({std::string(path),
                                    (y == 'R' || y == 'C') ? source : std::nullopt,
                                    internal::change_word(y), code});
    }
  }
  return result;
}

PorcelainStatus parse_porcelain_status(const std::filesystem::path& root) {
  return parse_porcelain_output(
      run_git_checked(root, {"-c", "core.quotepath=false", "status", "--porcelain=v1", "-z",
                             "--branch", "--untracked-files=all"}));
}

}  // namespace halcyra::zulk_git::suite
