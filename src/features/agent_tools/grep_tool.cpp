#include "features/agent_tools/grep_tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include "features/agent_tools/file_support.hpp"
#include "json/json.hpp"
#include "platform/child_process.hpp"
#include "features/search/ripgrep.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::int64_t kDefaultHeadLimit = 250;
constexpr std::size_t kMaxLineCharacters = 200;

std::string trimmed_mode(const AgentGrepRequest& request) {
  return std::string(util::trim_unicode(request.output_mode));
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || util::trim_unicode(*text).empty();
}

struct Paging {
  std::int64_t offset = 0;
  std::optional<std::int64_t> limit;  // none: no limit
};

Paging paging_of(const AgentGrepRequest& request) {
  Paging paging;
  paging.offset = request.offset && *request.offset > 0 ? *request.offset : 0;
  std::int64_t limit = request.head_limit.value_or(kDefaultHeadLimit);
  if (limit > 0) paging.limit = limit;
  return paging;
}

std::int64_t path_mtime_ms(const fs::path& root, const std::string& path) {
  fs::path full = is_absolute_path_text(path) ? fs::path(path) : root / path;
  return file_mtime_ms(full).value_or(0);
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : util::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto trimmed = util::trim_unicode(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  return lines;
}

GrepMatchedFile file_entry(std::string path, std::int64_t count = 0) {
  GrepMatchedFile entry;
  entry.relative_path = path;
  entry.path = std::move(path);
  entry.match_count = count;
  return entry;
}

AgentGrepResult ok_result(std::vector<GrepMatchedFile> page, std::int64_t total_matches,
                          std::int64_t total_files, std::optional<std::int64_t> applied_limit,
                          std::int64_t applied_offset, bool has_more) {
  AgentGrepResult result;
  result.success = true;
  result.message = "ok";
  result.matched_files = std::move(page);
  result.total_matches = total_matches;
  result.total_files = total_files;
  result.applied_limit = applied_limit;
  result.applied_offset = applied_offset;
  result.has_more = has_more;
  return result;
}

AgentGrepResult paginate_files(std::vector<GrepMatchedFile> entries, const Paging& paging,
                               std::int64_t total_matches) {
  auto total = static_cast<std::int64_t>(entries.size());
  std::size_t start = static_cast<std::size_t>(std::min(paging.offset, total));
  std::vector<GrepMatchedFile> rest(std::make_move_iterator(entries.begin() + start),
                                    std::make_move_iterator(entries.end()));
  bool more = false;
  if (paging.limit && static_cast<std::int64_t>(rest.size()) > *paging.limit) {
    rest.resize(static_cast<std::size_t>(*paging.limit));
    more = true;
  }
  return ok_result(std::move(rest), total_matches, total,
                   more ? paging.limit : std::nullopt, paging.offset, more);
}

// A signed decimal with an optional sign; 0 for anything else or an overflow.
std::int64_t count_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  if (text.front() == '-' && text.size() == 1) return 0;
  return value;
}

// The line without its trailing white space (the line break among it), cut after
// kMaxLineCharacters characters.
std::string cut_line(std::string_view line) {
  const std::string_view text = util::trim_unicode_end(line);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kMaxLineCharacters) return std::string(text.substr(0, i)) + "…";
    ++characters;
  }
  return std::string(text);
}

const Json* pointer(const Json& value, std::initializer_list<const char*> keys) {
  const Json* current = &value;
  for (const char* key : keys) {
    if (!current->is_object()) return nullptr;
    current = json::find_member(*current, key);
    if (!current) return nullptr;
  }
  return current;
}

std::int64_t integer_at(const Json* value) {
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

// One match event of ripgrep's JSON Lines output: its path and its records.
struct MatchEvent {
  bool used = false;
  std::string path;
  std::vector<GrepLineMatch> records;
};

// ripgrep's match events in the exact form it writes them (its members in its own order, no
// white space), read in place: most of a large result is these, and building a JSON tree for
// each one was most of Grep's own time. Anything else (another order, a Unicode escape, bytes
// instead of text, a malformed line) answers nullopt and goes to the general reader, which
// gives the same event for every line this one reads.
class MatchLineScanner {
 public:
  explicit MatchLineScanner(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  std::optional<MatchEvent> scan() {
    MatchEvent event;
    thread_local std::string lines;  // the line before it is cut, kept between events
    std::int64_t line_number = 0;
    if (!literal(R"({"type":"match","data":{"path":{"text":)") || !string(event.path) ||
        !literal(R"(},"lines":{"text":)") || !string(lines) || !literal(R"(},"line_number":)"))
      return std::nullopt;
    if (!literal("null") && !integer(line_number)) return std::nullopt;
    std::int64_t offset = 0;
    if (!literal(R"(,"absolute_offset":)") || !integer(offset) || !literal(R"(,"submatches":[)"))
      return std::nullopt;
    if (event.path.empty()) return std::nullopt;
    std::string content = cut_line(lines);
    bool first = true;
    while (!literal("]")) {
      if (!first && !literal(",")) return std::nullopt;
      first = false;
      GrepLineMatch record{line_number, {}, "", 0, 0};
      if (!literal(R"({"match":{"text":)") || !string(record.match_text) ||
          !literal(R"(},"start":)") || !integer(record.match_index) || !literal(R"(,"end":)") ||
          !integer(record.match_end) || !literal("}"))
        return std::nullopt;
      event.records.push_back(std::move(record));
    }
    if (!literal("}}") || p_ != end_) return std::nullopt;
    if (event.records.empty()) {
      const auto size = static_cast<std::int64_t>(content.size());
      event.records.push_back(GrepLineMatch{line_number, content, std::move(content), 0, size});
    } else {
      for (std::size_t i = 0; i + 1 < event.records.size(); ++i) event.records[i].line_content = content;
      event.records.back().line_content = std::move(content);
    }
    event.used = true;
    return event;
  }

 private:
  bool literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() ||
        std::memcmp(p_, text.data(), text.size()) != 0)
      return false;
    p_ += text.size();
    return true;
  }
  // A string with the short escapes only; its bytes are already valid UTF-8 (the output is
  // made so before it is parsed).
  bool string(std::string& out) {
    if (p_ == end_ || *p_++ != '"') return false;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;  // a Unicode escape and anything else: the general reader
      }
    }
  }
  // A plain decimal integer as ripgrep writes it; a fraction or exponent is left to the
  // general reader.
  bool integer(std::int64_t& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    auto [next, error] = std::from_chars(start, end_, out);
    if (error != std::errc()) return false;
    p_ = next;
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  const char* p_;
  const char* const end_;
};

MatchEvent parse_match_event(std::string_view line) {
  if (auto fast = MatchLineScanner(line).scan()) return std::move(*fast);
  MatchEvent event;
  // ripgrep writes "type" first; events other than matches are passed over unparsed.
  constexpr std::string_view kTypeKey = "{\"type\":\"";
  if (line.substr(0, kTypeKey.size()) == kTypeKey &&
      line.substr(kTypeKey.size(), 6) != "match\"")
    return event;
  Json value;
  try {
    value = json::parse(line);
  } catch (const json::ParseError&) {
    return event;
  }
  const Json* type = pointer(value, {"type"});
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "match") return event;
  const Json* path = pointer(value, {"data", "path", "text"});
  if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) return event;
  std::int64_t line_number = integer_at(pointer(value, {"data", "line_number"}));
  const Json* lines = pointer(value, {"data", "lines", "text"});
  std::string content = cut_line(lines && lines->is_string() ? lines->get<std::string>() : "");
  event.used = true;
  event.path = path->get<std::string>();
  const Json* submatches = pointer(value, {"data", "submatches"});
  if (submatches && submatches->is_array() && !submatches->empty()) {
    for (const auto& sub : *submatches) {
      const Json* text = pointer(sub, {"match", "text"});
      event.records.push_back(GrepLineMatch{
          line_number, content, text && text->is_string() ? text->get<std::string>() : "",
          integer_at(pointer(sub, {"start"})), integer_at(pointer(sub, {"end"}))});
    }
  } else {
    event.records.push_back(
        GrepLineMatch{line_number, content, content, 0, static_cast<std::int64_t>(content.size())});
  }
  return event;
}

// Parsing the events is most of Grep's own work on a large result, and lines are independent,
// so a long output is parsed on several threads; the events keep their order.
std::vector<MatchEvent> parse_match_events(const std::vector<std::string_view>& lines) {
  std::vector<MatchEvent> events(lines.size());
  constexpr std::size_t kLinesPerThread = 1024;
  std::size_t threads = std::min<std::size_t>(
      {8, std::max(1u, std::thread::hardware_concurrency()), lines.size() / kLinesPerThread + 1});
  auto parse_range = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) events[i] = parse_match_event(lines[i]);
  };
  std::vector<std::thread> workers;
  std::size_t per = (lines.size() + threads - 1) / threads;
  for (std::size_t t = 1; t < threads; ++t)
    workers.emplace_back(parse_range, std::min(lines.size(), t * per),
                         std::min(lines.size(), (t + 1) * per));
  parse_range(0, std::min(lines.size(), per));
  for (auto& worker : workers) worker.join();
  return events;
}

AgentGrepResult content_mode(ReadStateMap& states, const AgentGrepRequest& request,
                             std::vector<MatchEvent> events, const Paging& paging) {
  std::vector<GrepMatchedFile> entries;
  std::unordered_map<std::string, std::size_t> positions;
  std::int64_t total = 0;
  for (auto& event : events) {
    if (!event.used) continue;
    auto [it, added] = positions.emplace(event.path, entries.size());
    if (added) entries.push_back(file_entry(event.path));
    auto& matches = entries[it->second].matches;
    for (auto& record : event.records) matches.push_back(std::move(record));
  }
  for (auto& entry : entries) {
    entry.match_count = static_cast<std::int64_t>(entry.matches.size());
    total += entry.match_count;
  }
  // Paging by matches across the files in order.
  std::vector<GrepMatchedFile> page;
  std::int64_t skipped = 0;
  std::int64_t taken = 0;
  bool more = false;
  for (auto& entry : entries) {
    if (more) break;
    GrepMatchedFile kept = file_entry(entry.path);
    for (auto& match : entry.matches) {
      if (skipped < paging.offset) {
        ++skipped;
        continue;
      }
      if (paging.limit && taken == *paging.limit) {
        more = true;
        break;
      }
      kept.matches.push_back(std::move(match));
      ++taken;
    }
    if (!kept.matches.empty()) {
      kept.match_count = static_cast<std::int64_t>(kept.matches.size());
      kept.preview = kept.matches.front().line_content;
      page.push_back(std::move(kept));
    }
  }
  AgentGrepResult result = ok_result(std::move(page), total,
                                     static_cast<std::int64_t>(entries.size()),
                                     more ? paging.limit : std::nullopt, paging.offset, more);
  fs::path root = grep_search_root(request.search_paths);
  for (const auto& file : result.matched_files) {
    fs::path full = is_absolute_path_text(file.relative_path) ? fs::path(file.relative_path)
                                                              : root / file.relative_path;
    std::int64_t time = path_mtime_ms(root, file.relative_path);
    if (time > 0)
      states.record(util::path_text(full), time, std::nullopt, std::nullopt, ReadStateSource::Grep);
  }
  return result;
}

}  // namespace

AgentGrepResult grep_failure(std::string message) {
  AgentGrepResult result;
  result.message = std::move(message);
  return result;
}

fs::path grep_search_root(const std::vector<std::string>& search_paths) {
  if (!search_paths.empty()) {
    struct stat st {};
    const std::string& first = search_paths.front();
    if (::stat(first.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return first;
      fs::path parent = fs::path(first).parent_path();
      if (!parent.empty()) return parent;
    }
  }
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

std::vector<std::string> grep_arguments(const AgentGrepRequest& request, bool single_thread) {
  std::vector<std::string> args = {"--no-config", "--hidden", "--max-columns", "500"};
  if (single_thread) args.insert(args.end(), {"-j", "1"});
  std::string mode = trimmed_mode(request);
  if (mode == "files_with_matches") {
    args.insert(args.end(), {"--files-with-matches", "--no-messages", "--color=never"});
  } else if (mode == "count") {
    args.insert(args.end(), {"--count", "--with-filename", "--no-messages", "--color=never"});
  } else {
    args.insert(args.end(), {"--json", "--with-filename"});
    if (request.show_line_numbers.value_or(true)) args.push_back("--line-number");
    args.insert(args.end(), {"--column", "--no-heading", "--color=never"});
  }
  if (request.case_insensitive.value_or(false)) args.push_back("--ignore-case");
  if (!is_blank(request.type_name)) args.insert(args.end(), {"--type", *request.type_name});
  if (request.multiline.value_or(false))
    args.insert(args.end(), {"--multiline", "--multiline-dotall"});
  if (!is_blank(request.max_file_size))
    args.insert(args.end(), {"--max-filesize", *request.max_file_size});
  for (const char* folder : {".git", ".svn", ".hg", ".bzr", ".jj", ".sl"})
    args.insert(args.end(), {"--glob", std::string("!") + folder});
  if (request.glob_patterns) {
    for (const auto& glob : *request.glob_patterns) {
      auto trimmed = util::trim_unicode(glob);
      if (!trimmed.empty()) args.insert(args.end(), {"--glob", std::string(trimmed)});
    }
  }
  if (mode == "content") {
    if (request.context) {
      args.insert(args.end(), {"-C", std::to_string(*request.context)});
    } else {
      if (request.context_before)
        args.insert(args.end(), {"-B", std::to_string(*request.context_before)});
      if (request.context_after)
        args.insert(args.end(), {"-A", std::to_string(*request.context_after)});
    }
  }
  if (!request.pattern.empty() && request.pattern.front() == '-') args.push_back("-e");
  args.push_back(request.pattern);
  args.push_back("--");
  if (request.search_paths.empty()) {
    args.push_back(".");
  } else {
    args.insert(args.end(), request.search_paths.begin(), request.search_paths.end());
  }
  return args;
}

GrepRunOutput grep_run_ripgrep(const AgentGrepRequest& request, bool single_thread,
                               const std::function<void(std::string)>& on_lines) {
  std::string program = search::resolve_ripgrep_binary(
      {request.resources_path, request.module_dir, request.platform, request.arch});
  platform::ChildOptions options;
  options.argv.push_back(program);
  auto args = grep_arguments(request, single_thread);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = grep_search_root(request.search_paths);
  // The whole output is kept for the result; whole lines also go to on_lines as they come
  // (at least 256 KiB at a time), so parsing runs while ripgrep still searches.
  constexpr std::size_t kHandOver = 256 * 1024;
  std::string out;
  std::size_t handed = 0;
  platform::LineRunResult run;
  try {
    run = platform::run_child_lines(std::move(options), [&](std::string_view line) {
      out.append(line);
      out.push_back('\n');
      if (on_lines && out.size() - handed >= kHandOver) {
        on_lines(out.substr(handed));
        handed = out.size();
      }
      return true;
    });
  } catch (const std::system_error& e) {
    throw util::Error("启动 ripgrep 失败: " + util::os_error_text(e.code()));
  }
  if (on_lines && handed < out.size()) on_lines(out.substr(handed));
  return GrepRunOutput{to_valid_utf8_fast(std::move(out)),
                       to_valid_utf8_fast(std::move(run.stderr_bytes)), run.exit_code};
}

namespace {

// The result of a run; events holds the content mode's match events when they were parsed
// while ripgrep ran.
AgentGrepResult result_of_run(ReadStateMap& states, const AgentGrepRequest& request,
                              const GrepRunOutput& output,
                              std::optional<std::vector<MatchEvent>> events) {
  Paging paging = paging_of(request);
  if (output.status == 2)
    return grep_failure(std::string(kQueryFailed) + "Ripgrep 执行失败: " + output.stderr_text);
  if (output.status == 1 && util::trim_unicode(output.stdout_text).empty())
    return ok_result({}, 0, 0, std::nullopt, paging.offset, false);
  std::string mode = trimmed_mode(request);
  if (mode == "files_with_matches") {
    std::vector<GrepMatchedFile> entries;
    std::vector<std::int64_t> times;
    fs::path root = grep_search_root(request.search_paths);
    for (auto line : output_lines(output.stdout_text)) {
      entries.push_back(file_entry(std::string(line)));
      times.push_back(path_mtime_ms(root, entries.back().relative_path));
    }
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (times[a] != times[b]) return times[a] > times[b];
      return entries[a].relative_path < entries[b].relative_path;
    });
    std::vector<GrepMatchedFile> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    return paginate_files(std::move(sorted), paging, 0);
  }
  if (mode == "count") {
    std::vector<GrepMatchedFile> entries;
    std::int64_t sum = 0;
    for (auto line : output_lines(output.stdout_text)) {
      std::size_t colon = line.rfind(':');
      if (colon == std::string_view::npos) continue;
      std::int64_t count = count_value(util::trim_unicode(line.substr(colon + 1)));
      sum += count;
      entries.push_back(file_entry(std::string(line.substr(0, colon)), count));
    }
    return paginate_files(std::move(entries), paging, sum);
  }
  if (!events) events = parse_match_events(output_lines(output.stdout_text));
  return content_mode(states, request, std::move(*events), paging);
}

// Parses pieces of ripgrep's output as they come, on the thread that reads them: its match
// events are read in place, fast enough to keep up with ripgrep, and a thread per piece cost
// more than the parsing.
class StreamingParser {
 public:
  void add(std::string piece) {
    const std::string text = to_valid_utf8_fast(std::move(piece));
    for (std::string_view line : output_lines(text)) {
      MatchEvent event = parse_match_event(line);
      if (event.used) events_.push_back(std::move(event));
    }
  }
  std::vector<MatchEvent> finish() { return std::move(events_); }

 private:
  std::vector<MatchEvent> events_;
};

}  // namespace

AgentGrepResult grep_result_from_output(ReadStateMap& states, const AgentGrepRequest& request,
                                        const GrepRunOutput& output) {
  return result_of_run(states, request, output, std::nullopt);
}

AgentGrepResult grep_search(ReadStateMap& states, const AgentGrepRequest& request) {
  if (util::trim_unicode(request.pattern).empty())
    return grep_failure(std::string(kQueryFailed) + "Grep工具需要搜索模式");
  std::string mode = trimmed_mode(request);
  bool content = mode != "files_with_matches" && mode != "count";
  std::optional<StreamingParser> parser;
  auto run = [&](bool single_thread) {
    parser.emplace();
    std::function<void(std::string)> on_lines;
    if (content) on_lines = [&](std::string piece) { parser->add(std::move(piece)); };
    return grep_run_ripgrep(request, single_thread, on_lines);
  };
  GrepRunOutput output;
  try {
    output = run(false);
  } catch (const util::Error& first) {
    std::string lower = util::to_ascii_lower(first.what());
    bool transient = false;
    for (const char* cause : {"resource temporarily unavailable", "os error 11",
                              "bad file descriptor", "ebadf", "os error 9"})
      transient = transient || lower.find(cause) != std::string::npos;
    if (!transient) return grep_failure(std::string(kQueryFailed) + first.what());
    try {
      output = run(true);
    } catch (const util::Error& second) {
      return grep_failure(std::string(kQueryFailed) + second.what());
    }
  }
  std::optional<std::vector<MatchEvent>> events;
  if (content) events = parser->finish();
  return result_of_run(states, request, output, std::move(events));
}

}  // namespace halcyra::agent_tools
