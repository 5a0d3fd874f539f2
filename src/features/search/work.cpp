#include "features/search/work.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include "json/json.hpp"
#include "features/search/file_name_score.hpp"
#include "features/search/match_line.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/glob.hpp"
#include "util/text.hpp"

namespace halcyra::search {

namespace fs = std::filesystem;

namespace {

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool has_wildcard(std::string_view pattern) {
  return pattern.find_first_of("*?[]") != std::string_view::npos;
}

// The file finder's exclusion globs.
util::GlobSet file_exclusion_set(const std::vector<std::string>& patterns) {
  static const std::vector<std::string> kDefaults = {"node_modules", ".git", "dist", "build",
                                                     ".next"};
  const auto& list = patterns.empty() ? kDefaults : patterns;
  util::GlobSet set;
  for (const auto& raw : list) {
    std::string p(util::trim_unicode(raw));
    if (p.empty()) continue;
    if (has_wildcard(p)) {
      if (p.find('/') != std::string::npos || p.find('\\') != std::string::npos ||
          p.rfind("**/", 0) == 0)
        set.add(forward_slashes(p));
      else
        set.add("**/" + p);
    } else {
      std::string name = forward_slashes(p);
      set.add("**/" + name + "/**");
      set.add("**/" + name);
      set.add(name + "/**");
    }
  }
  return set;
}

std::string trim_line_feeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Components of a path text, without empty and "." ones; "/" stands for the root.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') out.push_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(i, slash - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = slash + 1;
  }
  return out;
}

std::string relative_after_root(const std::string& full, const std::string& root) {
  auto f = components(full);
  auto r = components(root);
  if (r.size() > f.size() || !std::equal(r.begin(), r.end(), f.begin())) return full;
  std::string out;
  for (std::size_t i = r.size(); i < f.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(f[i]);
  }
  return out;
}

// The folder part of a relative path of components joined by "/", shown; empty at the root.
std::string parent_text(const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : shown_name(relative.substr(0, slash));
}

std::optional<std::int64_t> as_i64(const json::Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value->get<std::int64_t>();
  }
  return std::nullopt;
}

// Where a reported path puts a hit: its name, full path, path under the root and folder. A
// file's matches come together, so the last path's answer is kept for the next line.
class HitPlaces {
 public:
  HitPlaces(const fs::path& root, std::string root_text)
      : root_(root), root_text_(std::move(root_text)) {}

  // Fills the hit's place for the path ripgrep reported, as the file system has it (a
  // backslash or a line feed is part of a name, bytes that are not UTF-8 are kept); false when
  // it has no name.
  bool place(FileSearchContentHit& hit, std::string_view reported) {
    if (!known_ || reported != reported_) {
      reported_.assign(reported);
      known_ = true;
      fs::path full = fs::path(reported_).is_absolute() ? fs::path(reported_) : root_ / reported_;
      named_ = !full.filename().empty();
      if (named_) {
        name_ = shown_name(full.filename().native());
        real_path_ = full.native();
        full_path_ = shown_name(real_path_);
        std::string relative = relative_after_root(real_path_, root_text_);
        relative_ = shown_name(relative);
        directory_ = parent_text(relative);
      }
    }
    if (!named_) return false;
    hit.file_name = name_;
    hit.file_path = full_path_;
    hit.relative_path = relative_;
    hit.directory = directory_;
    hit.real_path = real_path_;
    return true;
  }

 private:
  const fs::path& root_;
  std::string root_text_;
  bool known_ = false, named_ = false;
  std::string reported_, name_, real_path_, full_path_, relative_, directory_;
};

// One match line as a hit, read in place; false when the line is not in ripgrep's own form
// (the general reader below then reads it) or its path has no name.
bool scan_match_line(std::string_view line, RipgrepMatchLine& scanned, HitPlaces& places,
                     FileSearchContentHit& hit, bool& usable) {
  if (!scan_ripgrep_match_line(line, scanned)) return false;
  usable = places.place(hit, scanned.path);
  if (!usable) return true;
  std::string_view content = scanned.lines;
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  hit.line_content.assign(content);
  hit.line_number = scanned.line_number.value_or(0);
  hit.match_column.reset();
  if (scanned.submatch_count > 0) hit.match_column = scanned.submatches.front().start;
  return true;
}

// One line of ripgrep's JSON output as a hit; none for anything but a usable match.
std::optional<FileSearchContentHit> parse_match_line(std::string_view line, HitPlaces& places) {
  if (line.find("\"match\"") == std::string_view::npos) return std::nullopt;
  json::Json value;
  try {
    value = json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const json::Json* type = json::find_member(value, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "match")
    return std::nullopt;
  const json::Json* data = json::find_member(value, "data");
  if (!data || !data->is_object()) return std::nullopt;
  // A name that is not UTF-8 comes as its bytes, and so does a line that is not.
  std::optional<std::string> reported = text_or_bytes(json::find_member(*data, "path"));
  if (!reported) return std::nullopt;

  FileSearchContentHit hit;
  if (auto lines = text_or_bytes(json::find_member(*data, "lines")))
    hit.line_content = trim_line_feeds(util::to_valid_utf8(*lines));
  hit.line_number = as_i64(json::find_member(*data, "line_number")).value_or(0);
  if (const json::Json* subs = json::find_member(*data, "submatches");
      subs && subs->is_array() && !subs->empty())
    hit.match_column = as_i64(json::find_member((*subs)[0], "start"));
  if (!places.place(hit, *reported)) return std::nullopt;
  return hit;
}

// What the tests run at each step of a file's rewrite (none in the program).
std::atomic<void (*)(ReplaceStep, const std::string&)> replace_hook{nullptr};
void at_replace_step(ReplaceStep step, const std::string& path) {
  if (auto hook = replace_hook.load()) hook(step, path);
}

// Replaces in the given lines of one file and writes it back when anything changed; answers
// the number of changed lines and lists them in changed. The file is replaced only while it is
// still the one read, unchanged (ReplaceOptions::only_over, checked just before the rename), so
// another program's save made meanwhile is kept and this file's result fails naming it. Throws
// util::Error "读取文件失败: …" or "写入文件失败: …".
std::int64_t replace_lines(const std::string& path, const std::set<std::int64_t>& line_numbers,
                           const util::Regex& regex, const std::string& replacement, bool expand,
                           std::vector<std::int64_t>& changed) {
  std::string text;
  util::FileSeen seen;
  try {
    util::UniqueFd fd = util::open_regular_file(path, O_RDONLY);
    seen = util::file_seen(fd.get());
    text = util::read_all(fd.get());
    // A file written while it was read holds neither version: not rewritten.
    if (util::file_seen(fd.get()) != seen) throw util::ChangedSinceReadError(path);
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取文件失败: ") + e.what());
  }
  at_replace_step(ReplaceStep::read, path);
  if (!util::is_valid_utf8(text))
    throw util::Error("读取文件失败: stream did not contain valid UTF-8");
  std::vector<std::string> lines;
  for (std::string_view line : util::split(text, '\n')) lines.emplace_back(line);
  for (std::int64_t n : line_numbers) {
    if (n <= 0 || n > static_cast<std::int64_t>(lines.size())) continue;
    std::string& line = lines[static_cast<std::size_t>(n - 1)];
    // A literal search inserts the replacement literally; "$" references expand only for
    // regular expressions.
    std::string replaced = regex.replace_all(line, replacement, expand);
    if (replaced != line) {
      line = std::move(replaced);
      changed.push_back(n);
    }
  }
  if (changed.empty()) return 0;
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  at_replace_step(ReplaceStep::replaced, path);
  try {
    util::AtomicReplacement file(path, util::ReplaceOptions{.only_over = seen});
    file.write(joined);
    at_replace_step(ReplaceStep::written, path);
    file.commit();
  } catch (const util::Error& e) {
    throw util::Error(std::string("写入文件失败: ") + e.what());
  }
  return static_cast<std::int64_t>(changed.size());
}

}  // namespace

std::string build_search_pattern(std::string_view text, bool use_regex, bool whole_word,
                                 bool case_sensitive) {
  std::string pattern;
  if (use_regex) {
    pattern = std::string(text);
  } else {
    for (char c : text) {
      auto u = static_cast<unsigned char>(c);
      bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                   (c >= 'A' && c <= 'Z') || c == '_' || c == ' ';
      if (!plain) pattern += '\\';
      pattern += c;
    }
  }
  if (whole_word) pattern = "\\b(?:" + pattern + ")\\b";
  if (!case_sensitive) pattern = "(?i:" + pattern + ")";
  return pattern;
}

util::Regex compile_search_regex(const std::string& text, bool use_regex, bool whole_word,
                                 bool case_sensitive) {
  try {
    return util::Regex(build_search_pattern(text, use_regex, whole_word, case_sensitive));
  } catch (const util::Error& e) {
    throw util::Error(std::string("正则表达式无效: ") + e.what());
  }
}

util::Error matcher_failure(const util::Error& cause) {
  return util::Error(std::string("正则表达式匹配失败: ") + cause.what());
}

std::vector<std::string> split_pattern_list(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : util::split(text, ',')) {
    piece = util::trim_unicode(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::optional<FileSearchFileHit> make_file_hit(const std::string& root,
                                               const std::string& relative) {
  fs::path full = fs::path(root) / relative;
  if (full.filename().empty()) return std::nullopt;
  return FileSearchFileHit{shown_name(full.filename().native()), shown_name(full.native()),
                           shown_name(relative), parent_text(relative)};
}

std::vector<FileSearchFileHit> ripgrep_list_files(const fs::path& root, const std::string& query,
                                                  const std::optional<std::string>& path_keyword,
                                                  std::size_t limit,
                                                  const std::vector<std::string>& file_types,
                                                  const std::vector<std::string>& exclude_patterns,
                                                  const RipgrepRuntimePaths& paths, int stop_fd) {
  util::GlobSet excluded = file_exclusion_set(exclude_patterns);
  // NUL after each name: a name may hold a line feed.
  std::vector<std::string> args = {"--files", "--null", "--hidden", "--no-ignore"};
  for (const auto& raw : file_types) {
    std::string_view t = util::trim_unicode(raw);
    while (!t.empty() && t[0] == '.') t.remove_prefix(1);
    std::string type = util::unicode_lower(t);
    if (type.empty()) continue;
    args.push_back("-g");
    args.push_back("*." + type);
  }
  std::string keyword;
  if (path_keyword) keyword = util::unicode_lower(util::trim_unicode(*path_keyword));
  struct Scored {
    std::int32_t score;
    std::string path;
  };
  auto better = [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
  };
  // The best `limit` so far as a heap with the worst of them first: memory follows the
  // answer, not the size of the tree.
  std::vector<Scored> best;
  bool listed_any = false;
  StreamedRun run = run_lines_in_folder(
      resolve_ripgrep_binary(paths), args, root, [&](std::string_view name) {
        // Each record a name as the file system has it, neither trimmed nor cut at a line feed.
        if (name.empty()) return true;
        listed_any = true;
        std::string relative(name);
        if (excluded.matches(relative)) return true;
        // Matched and scored on the name as shown (text), kept as the file system has it.
        const std::string shown = shown_name(relative);
        if (!keyword.empty() && util::unicode_lower(shown).find(keyword) == std::string::npos)
          return true;
        auto score = file_name_score(shown, query);
        if (!score) return true;
        Scored candidate{*score, std::move(relative)};
        if (best.size() == limit) {
          if (limit == 0 || !better(candidate, best.front())) return true;
          std::pop_heap(best.begin(), best.end(), better);
          best.pop_back();
        }
        best.push_back(std::move(candidate));
        std::push_heap(best.begin(), best.end(), better);
        return true;
      },
      stop_fd, kRipgrepRunLimit, '\0');
  // ripgrep answers 1 when it lists nothing at all: an empty folder is an empty result.
  if (run.exit_code == 1 && !listed_any) return std::vector<FileSearchFileHit>{};
  if (run.exit_code != 0) {
    std::string text(util::trim_unicode(util::to_valid_utf8(run.stderr_text)));
    throw util::Error(text.empty() ? "ripgrep 列举文件失败" : "ripgrep 列举文件失败: " + text);
  }
  std::sort(best.begin(), best.end(), better);
  std::vector<FileSearchFileHit> hits;
  const std::string& root_text = root.native();
  for (const Scored& s : best)
    if (auto hit = make_file_hit(root_text, s.path)) hits.push_back(std::move(*hit));
  return hits;
}

void add_ripgrep_glob_args(std::vector<std::string>& args, const std::vector<std::string>& patterns,
                           bool exclude) {
  for (const auto& raw : patterns) {
    std::string p(util::trim_unicode(raw));
    std::vector<std::string> globs;
    if (exclude && !has_wildcard(p)) {
      std::string name = forward_slashes(p);
      // A plain name leaves out the entry of that name at any depth and all below it. ripgrep
      // does not enter a folder it leaves out, so for a name without a slash "**/name" alone
      // leaves out the same files as the forms for what lies below; and it is a lookup by name
      // where those are patterns tried against every path ripgrep visits.
      if (name.find('/') == std::string::npos)
        globs = {"**/" + name};
      else
        globs = {"**/" + name + "/**", "**/" + name, name + "/**"};
    } else if (p.rfind("**/", 0) == 0 || p.find('/') != std::string::npos ||
               p.find('\\') != std::string::npos) {
      globs = {forward_slashes(p)};
    } else {
      globs = {"**/" + p};
    }
    for (auto& g : globs) {
      args.push_back("--glob");
      args.push_back(exclude ? "!" + g : g);
    }
  }
}

std::vector<std::string> ripgrep_content_search_args(const ContentSearchOptions& o) {
  std::vector<std::string> exclusions = {"node_modules", ".git", "dist", "build"};
  for (auto& p : split_pattern_list(o.exclude.value_or(""))) exclusions.push_back(std::move(p));
  std::vector<std::string> inclusions = split_pattern_list(o.include.value_or(""));
  std::vector<std::string> args = {"--json",      "--line-number", "--hidden",
                                   "--no-ignore", "--color",       "never"};
  if (!o.case_sensitive) args.push_back("-i");
  if (o.whole_word) args.push_back("-w");
  if (!o.use_regex) args.push_back("-F");
  add_ripgrep_glob_args(args, inclusions, false);
  add_ripgrep_glob_args(args, exclusions, true);
  args.push_back("-e");  // the pattern is never read as an option
  args.push_back(o.text);
  args.push_back(".");
  return args;
}

namespace {
template <class M>
constexpr bool kOptional = false;
template <class M>
constexpr bool kOptional<std::optional<M>> = true;

void write_value(std::string& out, const std::string& text) { json::write_string(out, text); }
void write_value(std::string& out, std::int64_t number) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}
void write_value(std::string& out, const std::optional<std::int64_t>& number) {
  if (number)
    write_value(out, *number);
  else
    out += "null";
}
}  // namespace

json::Json content_hits_json(const std::vector<FileSearchContentHit>& hits) {
  std::string out;
  std::size_t room = 2;
  for (const auto& hit : hits)
    room += 128 + hit.file_name.size() + hit.file_path.size() + hit.relative_path.size() +
            hit.directory.size() + hit.line_content.size();
  out.reserve(room);
  out += '[';
  for (const auto& hit : hits) {
    if (&hit != hits.data()) out += ',';
    out += '{';
    // The members of the hit's record, so the text and the record cannot part.
    std::apply(
        [&](const auto&... fields) {
          bool first = true;
          auto put = [&](const auto& field) {
            const auto& value = hit.*(field.member);
            if constexpr (kOptional<std::decay_t<decltype(value)>>)
              if ((field.flags & json::kSkipNone) && !value) return;
            if (!first) out += ',';
            first = false;
            json::write_string(out, field.key);
            out += ':';
            write_value(out, value);
          };
          (put(fields), ...);
        },
        json::RecordTraits<FileSearchContentHit>::fields);
    out += '}';
  }
  out += ']';
  return json::raw_json(out);
}

std::vector<FileSearchContentHit> run_ripgrep_content_search(const fs::path& root,
                                                             const ContentSearchOptions& o,
                                                             const RipgrepRuntimePaths& paths,
                                                             int stop_fd) {
  std::string rg = resolve_ripgrep_binary(paths);
  std::vector<std::string> args = ripgrep_content_search_args(o);
  std::vector<FileSearchContentHit> hits;
  if (o.limit == 0) return hits;
  HitPlaces places(root, root.native());
  RipgrepMatchLine scanned;
  hits.reserve(std::min<std::size_t>(o.limit, 1024));
  // ripgrep's output is read as it comes; once the answer is complete ripgrep is stopped, so
  // neither its time nor its output grows with the matches left unread.
  StreamedRun run = run_lines_in_folder(rg, args, root, [&](std::string_view line) {
    // ripgrep writes its JSON as UTF-8 already; lossy conversion only where it is not.
    std::string checked;
    if (!util::is_valid_utf8(line)) {
      checked = util::to_valid_utf8(line);
      line = checked;
    }
    if (!may_be_ripgrep_match(line)) return true;
    FileSearchContentHit hit;
    bool usable = false;
    if (scan_match_line(line, scanned, places, hit, usable)) {
      if (usable) hits.push_back(std::move(hit));
    } else if (auto parsed = parse_match_line(line, places)) {
      hits.push_back(std::move(*parsed));
    }
    return hits.size() < o.limit;
  }, stop_fd);
  if (!run.stopped) {
    if (run.exit_code == 1) return hits;
    if (run.exit_code == 2) {
      std::string text(util::trim_unicode(util::to_valid_utf8(run.stderr_text)));
      throw util::Error(text.empty() ? "ripgrep 搜索失败" : "ripgrep 搜索失败: " + text);
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const FileSearchContentHit& a, const FileSearchContentHit& b) {
                     if (a.file_path != b.file_path) return a.file_path < b.file_path;
                     return a.line_number < b.line_number;
                   });
  return hits;
}

ReplaceOutcome replace_in_search_hits(const fs::path& root, const ContentSearchOptions& o,
                                      const std::string& replacement,
                                      const RipgrepRuntimePaths& paths) {
  std::vector<FileSearchContentHit> hits = run_ripgrep_content_search(root, o, paths);
  ReplaceOutcome outcome;
  if (hits.empty()) return outcome;
  util::Regex regex = compile_search_regex(o.text, o.use_regex, o.whole_word, o.case_sensitive);
  // Every found line through the matcher first: a matcher failure fails the whole replace
  // before anything is written, instead of leaving some matches replaced and others not.
  try {
    for (const auto& hit : hits) regex.replace_all(hit.line_content, replacement, o.use_regex);
  } catch (const util::Error& e) {
    throw matcher_failure(e);
  }
  auto by_components = [](const std::string& a, const std::string& b) {
    auto ca = components(a), cb = components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
  };
  // Each hit's own file, as the file system names it; the result shows its name.
  struct FileLines {
    const FileSearchContentHit* hit;
    std::set<std::int64_t> line_numbers;
  };
  std::map<std::string, FileLines, decltype(by_components)> files(by_components);
  for (const auto& hit : hits) {
    FileLines& file = files.try_emplace(hit.real_path, FileLines{&hit, {}}).first->second;
    file.line_numbers.insert(hit.line_number);
  }

  for (const auto& [path, file] : files) {
    FileReplaceResult result;
    result.file_path = file.hit->file_path;
    result.file_name = file.hit->file_name;
    try {
      result.replacements = replace_lines(path, file.line_numbers, regex, replacement,
                                          o.use_regex, result.modified_lines.emplace());
    } catch (const util::Error& e) {
      result.modified_lines.reset();
      result.error = e.what();
      outcome.results.push_back(std::move(result));
      continue;
    }
    result.success = true;
    outcome.total += result.replacements;
    outcome.results.push_back(std::move(result));
  }
  return outcome;
}

namespace detail {

void set_replace_hook_for_tests(void (*hook)(ReplaceStep step, const std::string& path)) {
  replace_hook.store(hook);
}

}  // namespace detail

}  // namespace halcyra::search
