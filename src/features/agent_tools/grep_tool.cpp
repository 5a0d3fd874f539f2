#include "features/agent_tools/grep_tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <limits>
#include <unordered_map>

#include "features/agent_tools/file_support.hpp"
#include "features/search/match_line.hpp"
#include "features/search/ripgrep.hpp"
#include "json/json.hpp"
#include "json/seeded_map.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/child_records.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/shown_name.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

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

// The entry of a file ripgrep named, its name as the file system has it: shown as text.
GrepMatchedFile file_entry(std::string_view name, std::int64_t count = 0) {
  GrepMatchedFile entry;
  entry.relative_path = util::shown_name(name);
  entry.path = entry.relative_path;
  entry.match_count = count;
  return entry;
}

// A name and its count of ripgrep's "--count --null" output.
struct NameCount {
  std::string_view name;
  std::int64_t count = 0;
};

// "--count --null" writes "name NUL count LF" for each file: the name as the file system has
// it (a line feed, a colon, white space included), the count a signed decimal (0 when it is
// not one, or overflows). A record without its NUL is passed over.
std::vector<NameCount> count_records(std::string_view output) {
  std::vector<NameCount> records;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t nul = output.find('\0', at);
    if (nul == std::string_view::npos) break;
    std::size_t end = output.find('\n', nul + 1);
    if (end == std::string_view::npos) end = output.size();
    std::string_view count = output.substr(nul + 1, end - nul - 1);
    records.push_back(NameCount{output.substr(at, nul - at),
                                util::parse_decimal_int64(util::trim_unicode(count)).value_or(0)});
    at = end + 1;
  }
  return records;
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

// The line without its trailing white space (the line break among it), cut after
// kMaxLineCharacters characters; written into out, whose room is reused.
void cut_line(std::string_view line, std::string& out) {
  const std::string_view text = util::trim_unicode_end(line);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kMaxLineCharacters) {
      out.assign(text.substr(0, i));
      out += "…";
      return;
    }
    ++characters;
  }
  out.assign(text);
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

// One match event of ripgrep's JSON Lines output: its path and its records. An event is
// read into the same object line after line, so its strings keep their room.
struct MatchEvent {
  std::string path;  // as the file system has it
  std::vector<GrepLineMatch> records;
  search::RipgrepMatchLine scanned;  // the line as read in place
  std::string content;               // its text, cut
};

// The event of a match line read in place; false when it is not in ripgrep's own form (the
// general reader then reads it) or names no path.
bool scan_match_event(std::string_view line, MatchEvent& event) {
  search::RipgrepMatchLine& scanned = event.scanned;
  if (!search::scan_ripgrep_match_line(line, scanned) || scanned.path.empty()) return false;
  event.path.assign(scanned.path);
  cut_line(scanned.lines, event.content);
  const std::int64_t line_number = scanned.line_number.value_or(0);
  std::size_t count = scanned.submatch_count;
  event.records.resize(std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < count; ++i) {
    GrepLineMatch& record = event.records[i];
    const search::RipgrepSubmatch& sub = scanned.submatches[i];
    record.match_text.assign(sub.text);
    record.match_index = sub.start;
    record.match_end = sub.end;
  }
  if (count == 0) {
    GrepLineMatch& whole = event.records.front();
    whole.match_text = event.content;
    whole.match_index = 0;
    whole.match_end = static_cast<std::int64_t>(event.content.size());
    count = 1;
  }
  event.records.resize(count);
  for (auto& record : event.records) {
    record.line_number = line_number;
    record.line_content = event.content;
  }
  return true;
}

// Reads a line of valid UTF-8 into event; false when it is not a match event Grep can use.
bool parse_match_event(std::string_view line, MatchEvent& event) {
  if (scan_match_event(line, event)) return true;
  // Events other than matches are passed over unparsed.
  if (!search::may_be_ripgrep_match(line)) return false;
  Json value;
  try {
    value = json::parse(line);
  } catch (const json::ParseError&) {
    return false;
  }
  const Json* type = pointer(value, {"type"});
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "match") return false;
  // A name that is not UTF-8 comes as its bytes, and so does a line that is not.
  std::optional<std::string> path = search::text_or_bytes(pointer(value, {"data", "path"}));
  if (!path || path->empty()) return false;
  std::int64_t line_number = integer_at(pointer(value, {"data", "line_number"}));
  std::optional<std::string> lines = search::text_or_bytes(pointer(value, {"data", "lines"}));
  std::string content;
  cut_line(lines ? util::to_valid_utf8(*lines) : std::string(), content);
  event.path = std::move(*path);
  event.records.clear();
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
  return true;
}

// Content mode's page, built line by line as ripgrep writes: the files in the order of their
// first match, each with its count, and only the matches that can still fall on the page. A
// match's place (the matches of the files before it, then its own file's before it) only
// grows as more come, so a match once past the page's end stays past it and is only counted.
class ContentPage {
 public:
  explicit ContentPage(const Paging& paging) : paging_(paging) {
    if (paging.limit)
      end_ = *paging.limit > std::numeric_limits<std::int64_t>::max() - paging.offset
                 ? std::numeric_limits<std::int64_t>::max()
                 : paging.offset + *paging.limit;
  }

  // One line of ripgrep's output, without its line break.
  void add_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8_fast(line)) {
      repaired_ = util::to_valid_utf8(line);
      line = repaired_;
    }
    line = util::trim_unicode(line);
    if (line.empty()) return;
    printed_ = true;
    if (parse_match_event(line, event_)) add(event_);
  }

  // Whether ripgrep wrote anything but white space.
  bool printed() const { return printed_; }

  AgentGrepResult finish(ReadStateMap& states, const AgentGrepRequest& request) {
    std::vector<GrepMatchedFile> page;
    std::vector<const std::string*> names;  // the page's files as the file system names them
    std::int64_t first = 0;  // the place of the file's first match
    for (auto& file : files_) {
      if (first >= end_) break;
      GrepMatchedFile kept = file_entry(file.path);
      for (std::size_t i = 0; i < file.kept.size(); ++i) {
        std::int64_t at = first + static_cast<std::int64_t>(i);
        if (at >= paging_.offset && at < end_) kept.matches.push_back(std::move(file.kept[i]));
      }
      first += file.count;
      if (!kept.matches.empty()) {
        kept.match_count = static_cast<std::int64_t>(kept.matches.size());
        kept.preview = kept.matches.front().line_content;
        page.push_back(std::move(kept));
        names.push_back(&file.path);
      }
    }
    bool more = paging_.limit && total_ > end_;
    AgentGrepResult result = ok_result(std::move(page), total_,
                                       static_cast<std::int64_t>(files_.size()),
                                       more ? paging_.limit : std::nullopt, paging_.offset, more);
    // Each file by its own name, not by the text shown for it.
    fs::path root = grep_search_root(request.search_paths);
    for (const std::string* name : names) {
      fs::path full = is_absolute_path_text(*name) ? fs::path(*name) : root / *name;
      std::int64_t time = path_mtime_ms(root, *name);
      if (time > 0)
        states.record(full.native(), time, std::nullopt, std::nullopt, ReadStateSource::Grep);
    }
    return result;
  }

 private:
  struct File {
    std::string path;
    std::int64_t count = 0;
    std::vector<GrepLineMatch> kept;  // its first matches, as many as can fall on the page
  };

  void add(MatchEvent& event) {
    std::size_t index = files_.size() - 1;
    if (files_.empty() || files_.back().path != event.path) {
      auto [it, added] = positions_.try_emplace(event.path, files_.size());
      if (added) files_.push_back(File{event.path, 0, {}});
      index = it->second;
    }
    File& file = files_[index];
    std::int64_t before = total_ - file.count;  // the matches of the files before it
    if (index + 1 != files_.size()) {
      before = 0;
      for (std::size_t i = 0; i < index; ++i) before += files_[i].count;
    }
    for (auto& record : event.records) {
      if (before + file.count < end_) file.kept.push_back(std::move(record));
      ++file.count;
      ++total_;
    }
  }

  Paging paging_;
  std::int64_t end_ = std::numeric_limits<std::int64_t>::max();  // past the page's last match
  std::vector<File> files_;
  json::SeededStringMap<std::size_t> positions_;
  std::int64_t total_ = 0;
  bool printed_ = false;
  MatchEvent event_;
  std::string repaired_;
};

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
    // A NUL after each name (and before each count): a name may hold a line feed or a colon.
    args.insert(args.end(), {"--files-with-matches", "--null", "--no-messages", "--color=never"});
  } else if (mode == "count") {
    args.insert(args.end(),
                {"--count", "--with-filename", "--null", "--no-messages", "--color=never"});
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

namespace {

// Runs ripgrep to its end; each record of its standard output (without its end: a line feed,
// or the NUL after each name of the file list) goes to on_line as it comes. Answers the exit
// status and standard error. Bounded by search::kRipgrepRunLimit and ended by stop_fd (the
// caller's leaving), its tree ended either way (SIGTERM, then the kill after
// search::kRipgrepEndGrace): util::Error with the limit's text and ripgrep's words, or
// search::kRipgrepStoppedText.
GrepRunOutput run_ripgrep_lines(const AgentGrepRequest& request, bool single_thread,
                                const std::function<void(std::string_view)>& on_line,
                                int stop_fd, char record_end = '\n') {
  std::string program = search::resolve_ripgrep_binary(
      {request.resources_path, request.module_dir, request.platform, request.arch});
  platform::ChildOptions options;
  options.argv.push_back(program);
  auto args = grep_arguments(request, single_thread);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = grep_search_root(request.search_paths);
  // Grep takes all of ripgrep's output: it is read in gathered pieces.
  options.gather_output = true;
  options.stop_fd = stop_fd;
  options.terminate_grace = search::kRipgrepEndGrace;
  platform::LineRunResult run;
  const auto take = [&](std::string_view record) {
    on_line(record);
    return true;
  };
  try {
    run = record_end == '\n'
              ? platform::run_child_lines(std::move(options), take, 1 << 20, std::nullopt, false,
                                          search::kRipgrepRunLimit)
              : platform::run_child_records(std::move(options), record_end, take, 1 << 20,
                                            search::kRipgrepRunLimit);
  } catch (const platform::NulInChildArgument&) {
    // The pattern, a glob, the type or a path holds a NUL: refused, never searched for cut.
    throw util::Error(search::kNulInPatternText);
  } catch (const std::system_error& e) {
    throw util::Error("启动 ripgrep 失败: " + util::os_error_text(e.code()));
  }
  if (run.timed_out)
    throw util::Error("ripgrep 运行" + platform::time_limit_failure_text(
                                           search::kRipgrepRunLimit, run.stderr_bytes, ""));
  if (run.stop_ended) throw util::Error(search::kRipgrepStoppedText);
  return GrepRunOutput{"", to_valid_utf8_fast(std::move(run.stderr_bytes)), run.exit_code};
}

// The result of a run. Content mode's page comes built when the lines were read into it as
// ripgrep wrote them; else it is built here from the output.
AgentGrepResult result_of_run(ReadStateMap& states, const AgentGrepRequest& request,
                              const GrepRunOutput& output, ContentPage* built) {
  Paging paging = paging_of(request);
  if (output.status == 2)
    return grep_failure(std::string(kQueryFailed) + "Ripgrep 执行失败: " + output.stderr_text);
  bool blank = built ? !built->printed() : util::trim_unicode(output.stdout_bytes).empty();
  if (output.status == 1 && blank) return ok_result({}, 0, 0, std::nullopt, paging.offset, false);
  std::string mode = trimmed_mode(request);
  if (mode == "files_with_matches") {
    // Each name ended by a NUL, as the file system has it: its time is read and it is sorted
    // by that name, and shown once sorted.
    std::vector<std::string_view> names;
    std::vector<std::int64_t> times;
    fs::path root = grep_search_root(request.search_paths);
    for (std::string_view name : util::split(output.stdout_bytes, '\0')) {
      if (name.empty()) continue;
      names.push_back(name);
      times.push_back(path_mtime_ms(root, std::string(name)));
    }
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (times[a] != times[b]) return times[a] > times[b];
      return names[a] < names[b];
    });
    std::vector<GrepMatchedFile> sorted;
    sorted.reserve(names.size());
    for (std::size_t i : order) sorted.push_back(file_entry(names[i]));
    return paginate_files(std::move(sorted), paging, 0);
  }
  if (mode == "count") {
    std::vector<GrepMatchedFile> entries;
    std::int64_t sum = 0;
    for (const NameCount& record : count_records(output.stdout_bytes)) {
      sum += record.count;
      entries.push_back(file_entry(record.name, record.count));
    }
    return paginate_files(std::move(entries), paging, sum);
  }
  if (built) return built->finish(states, request);
  ContentPage page(paging);
  for (std::string_view line : util::split(output.stdout_bytes, '\n')) page.add_line(line);
  return page.finish(states, request);
}

}  // namespace

GrepRunOutput grep_run_ripgrep(const AgentGrepRequest& request, bool single_thread, int stop_fd) {
  // The file list read at its NULs (a name may hold a line feed); the others at line feeds.
  // ripgrep ends each record, so the records joined again are its output as it wrote it.
  const char end = trimmed_mode(request) == "files_with_matches" ? '\0' : '\n';
  std::string out;
  GrepRunOutput output = run_ripgrep_lines(
      request, single_thread,
      [&](std::string_view record) {
        out.append(record);
        out.push_back(end);
      },
      stop_fd, end);
  output.stdout_bytes = std::move(out);
  return output;
}

AgentGrepResult grep_result_from_output(ReadStateMap& states, const AgentGrepRequest& request,
                                        const GrepRunOutput& output) {
  return result_of_run(states, request, output, nullptr);
}

AgentGrepResult grep_search(ReadStateMap& states, const AgentGrepRequest& request, int stop_fd) {
  if (util::trim_unicode(request.pattern).empty())
    return grep_failure(std::string(kQueryFailed) + "Grep工具需要搜索模式");
  std::string mode = trimmed_mode(request);
  bool content = mode != "files_with_matches" && mode != "count";
  // Content mode reads each line into its page as ripgrep writes it, so little is left to do
  // once ripgrep ends and its output is never held whole; the other modes' output is small.
  std::optional<ContentPage> page;
  auto run = [&](bool single_thread) {
    if (!content) return grep_run_ripgrep(request, single_thread, stop_fd);
    page.emplace(paging_of(request));
    return run_ripgrep_lines(
        request, single_thread, [&](std::string_view line) { page->add_line(line); }, stop_fd);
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
  return result_of_run(states, request, output, page ? &*page : nullptr);
}

}  // namespace halcyra::agent_tools
