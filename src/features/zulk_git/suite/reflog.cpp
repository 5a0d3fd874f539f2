#include "features/zulk_git/suite/reflog.hpp"

#include "util/text.hpp"

namespace halcyra::zulk_git::suite {

namespace {

constexpr char kFieldSeparator = '\x1f';
constexpr char kRecordSeparator = '\x1e';

std::string_view trim_line_feeds(std::string_view text) {
  std::size_t start = text.find_first_not_of('\n');
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of('\n');
  return text.substr(start, end - start + 1);
}

}  // namespace

std::optional<ReflogEntry> parse_reflog_record(std::string_view record) {
  std::vector<std::string_view> fields = util::split(record, kFieldSeparator);
  if (fields.size() < 5) return std::nullopt;

  ReflogEntry entry;
  entry.selector = fields[0];
  entry.hash = fields[1];
  entry.short_hash = fields[2];
  std::string_view subject = fields[3];
  std::size_t colon = subject.find(": ");
  if (colon == std::string_view::npos) {
    entry.action = subject;
  } else {
    entry.action = subject.substr(0, colon);
    entry.message = subject.substr(colon + 2);
  }
  entry.date = fields[4];
  return entry;
}

std::vector<ReflogEntry> parse_reflog_output(std::string_view output) {
  std::vector<ReflogEntry> entries;
  for (std::string_view chunk : util::split(output, kRecordSeparator)) {
    chunk = trim_line_feeds(chunk);
    if (chunk.empty()) continue;
    if (auto entry = parse_reflog_record(chunk)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace halcyra::zulk_git::suite
