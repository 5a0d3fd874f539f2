#include "features/zulk_git/suite/results.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "features/zulk_git/internal/fields.hpp"
#include "features/zulk_git/internal/parse.hpp"
#include "features/zulk_git/suite/status.hpp"

namespace halcyra::zulk_git::suite {



std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = parse_i64_or_zero(text);
  if (value == 0 && digits.find_first_not_of('0') != std::string_view::npos)
    return std::nullopt;  // overflow
  return value;
}


std::vector<CommitSummary> parse_commit_summaries(std::string_view output) {
  std::vector<CommitSummary> commits;
  internal::FieldRecords records(output, kCommitLogFields, '\0');
  for (std::vector<std::string_view> fields; records.next(fields);) {
    CommitSummary c;
    c.hash = fields[0];
    c.short_hash = fields[1];
    c.parents = util::split_ascii_whitespace(fields[2]);
    c.author = fields[3];
    c.email = fields[4];
    c.date = fields[5];
    c.committer = fields[6];
    c.committer_date = fields[7];
    c.refs = internal::decoration_refs(fields[8]);
    c.subject = fields[9];
    commits.push_back(std::move(c));
  }
  return commits;
}

std::string file_change_status(char letter) {
  return letter == 'U' ? "conflicted" : internal::change_word(letter);
}

bool fails_text_test(std::string_view text) {
  std::size_t pos = 0;
  for (int count = 0; count < 8000 && pos < text.size(); ++count) {
    char32_t c = util::decode_utf8(text, pos);
    if (c == 0 || c == 0xFFFD) return true;
  }
  return false;
}

bool diff_is_binary(std::string_view diff) {
  for (std::string_view line : util::split(diff, '\n'))
    if (line.substr(0, 13) == "Binary files " || line.substr(0, 16) == "GIT binary patch")
      return true;
  return false;
}

std::vector<TreeEntry> parse_tree_entries(std::string_view output) {
  std::vector<TreeEntry> entries;
  for (std::string_view piece : util::split(output, '\0')) {
    if (piece.empty()) continue;
    std::size_t tab = piece.find('\t');
    if (tab == std::string_view::npos) continue;
    std::vector<std::string> words = util::split_ascii_whitespace(piece.substr(0, tab));
    if (words.size() < 2) continue;
    TreeEntry entry;
    entry.path = piece.substr(tab + 1);
    entry.kind = words[1] == "tree" ? "dir" : words[1] == "commit" ? "submodule" : "file";
    if (words.size() >= 4) entry.size = parse_i64(words[3]);
    std::size_t slash = entry.path.rfind('/');
    entry.name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
    bool a_dir = a.kind == "dir", b_dir = b.kind == "dir";
    if (a_dir != b_dir) return a_dir;
    return util::unicode_lower(a.name) < util::unicode_lower(b.name);
  });
  return entries;
}

std::vector<StashEntry> parse_stash_list(std::string_view output) {
  std::vector<StashEntry> entries;
  internal::FieldRecords records(output, 4, '\0');
  for (std::vector<std::string_view> fields; records.next(fields);) {
    const std::uint64_t position = entries.size();
    entries.push_back({std::string(fields[0]), position, std::string(fields[1]),
                       std::string(fields[2]), std::string(fields[3])});
  }
  return entries;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) util::decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

std::optional<GrepMatch> GrepHits::take(std::string_view line) {
  pending_.append(line);
  const std::size_t first = pending_.find('\0');
  const std::size_t second =
      first == std::string::npos ? first : pending_.find('\0', first + 1);
  if (second == std::string::npos) {
    pending_ += '\n';  // the name goes on past a line feed
    return std::nullopt;
  }
  std::string record = util::to_valid_utf8(pending_);
  pending_.clear();
  std::string_view view = record;
  std::string_view name = view.substr(0, first);
  if (!revision_.empty() && name.size() > revision_.size() &&
      name.substr(0, revision_.size()) == revision_ && name[revision_.size()] == ':')
    name.remove_prefix(revision_.size() + 1);
  auto number = parse_i64(view.substr(first + 1, second - first - 1));
  if (!number) return std::nullopt;
  std::string_view text = view.substr(second + 1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return GrepMatch{std::string(name), *number, first_characters(text, 400)};
}

std::vector<GrepMatch> parse_grep_lines(std::string_view output, const std::string& revision,
                                        std::size_t limit) {
  std::vector<GrepMatch> matches;
  GrepHits hits(revision);
  for (std::string_view line : util::split(output, '\n')) {
    if (matches.size() >= limit) break;
    if (auto hit = hits.take(line)) matches.push_back(std::move(*hit));
  }
  return matches;
}

std::vector<WorktreeEntry> parse_worktree_blocks(std::string_view output) {
  std::vector<WorktreeEntry> entries;
  std::optional<WorktreeEntry> current;
  std::vector<std::string_view> lines;
  internal::NulRecords records(output);
  for (std::string_view record; records.next(record);) lines.push_back(record);
  lines.push_back({});  // closes a last block that has no empty record after it
  for (std::string_view line : lines) {
    if (line.empty()) {
      if (current) entries.push_back(std::move(*current));
      current.reset();
      continue;
    }
    std::size_t blank = line.find(' ');
    std::string_view word = line.substr(0, blank);
    std::string_view value =
        blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    if (word == "worktree") {
      current = WorktreeEntry{};  // a block left open is dropped
      current->path = value;
      continue;
    }
    if (!current) continue;
    if (word == "HEAD") {
      current->head = std::string(value);
    } else if (word == "branch") {
      while (value.substr(0, 11) == "refs/heads/") value.remove_prefix(11);
      current->branch = std::string(value);
    } else if (word == "bare") {
      current->bare = true;
    } else if (word == "detached") {
      current->detached = true;
    } else if (word == "prunable") {
      current->prunable = true;
    } else if (word == "locked") {
      current->locked = true;
      if (!value.empty()) current->lock_reason = std::string(value);
    }
  }
  if (!entries.empty()) entries.front().is_main = true;
  return entries;
}

std::pair<std::string, bool> limit_patch(std::string_view patch,
                                         std::optional<std::uint64_t> max_bytes) {
  std::uint64_t limit = max_bytes ? std::clamp<std::uint64_t>(*max_bytes, 2000, 200000) : 24000;
  if (patch.size() <= limit) return {std::string(patch), false};
  std::size_t cut = static_cast<std::size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(patch[cut]) & 0xC0) == 0x80) --cut;
  return {std::string(patch.substr(0, cut)), true};
}

}  // namespace halcyra::zulk_git::suite
