#include "features/search/commands.hpp"

#include "app/blocking.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "platform/process/stop_fd.hpp"
#include "features/search/note_search/work.hpp"
#include "features/search/ripgrep.hpp"
#include "features/search/work.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::search {

namespace {

using ipc::Call;
using json::Json;

std::size_t limit_of(const std::optional<std::int64_t>& max_results, std::size_t fallback) {
  if (!max_results) return fallback;
  return *max_results < 1 ? 1 : static_cast<std::size_t>(*max_results);
}

// Runs a search's work as blocking work. The work's util::Error passes with its own text;
// a task that fails otherwise becomes util::Error with failed_prefix before the runtime's
// "task N panicked ..." text, or an empty result when there is no prefix.
template <class Work>
auto run_search_work(app::App& app, Work work, const std::optional<std::string>& failed_prefix) {
  using Result = decltype(work());
  using Outcome = std::pair<std::optional<Result>, std::string>;
  Outcome outcome = app::run_blocking_or(
      app,
      [work = std::move(work)]() -> Outcome {
        try {
          return {work(), std::string()};
        } catch (const util::Error& e) {
          return {std::nullopt, e.what()};
        }
      },
      [&](const std::string& text) {
        if (!failed_prefix) return Outcome{Result{}, std::string()};
        return Outcome{std::nullopt, *failed_prefix + text};
      });
  if (!outcome.first) throw util::Error(outcome.second);
  return std::move(*outcome.first);
}

// Completes a search reply: success without an error, no hits with one, the count and the
// time since started.
template <class Response>
Json finish_search(Response& reply, std::int64_t started, std::optional<std::string> error) {
  reply.success = !error;
  reply.error = std::move(error);
  if (!reply.success) reply.results.clear();
  reply.total_found = static_cast<std::int64_t>(reply.results.size());
  reply.search_time = util::unix_millis() - started;
  return json::encode(reply);
}

// The trimmed query of a project search, and its checked root. reply.query and
// reply.search_path take what is known before a refusal; throws util::Error with
// empty_query_text, "未指定搜索路径" or the root's fault.
template <class Response>
std::pair<std::string, std::filesystem::path> check_project_search(
    const std::optional<std::string>& raw_query, const SearchLocation& location, Response& reply,
    const char* empty_query_text) {
  auto root_text = pick_search_root(location.search_path, location.project_path);
  if (!raw_query || util::trim_unicode(*raw_query).empty()) {
    reply.query = raw_query;
    reply.search_path = root_text;
    throw util::Error(empty_query_text);
  }
  std::string query(util::trim_unicode(*raw_query));
  reply.query = query;
  // ripgrep takes its pattern as an argument, which ends at a NUL: the search would be for
  // the text before it.
  if (query.find('\0') != std::string::npos) throw util::Error(kNulInQueryText);
  if (!root_text) throw util::Error("未指定搜索路径");
  reply.search_path = root_text;
  return {query, check_search_root(*root_text)};
}

ContentSearchOptions content_options(std::string text, const ContentSearchFields& req,
                                     std::size_t default_limit) {
  return ContentSearchOptions{std::move(text),
                              req.files_to_include,
                              req.files_to_exclude,
                              limit_of(req.max_results, default_limit),
                              req.case_sensitive.value_or(false),
                              req.whole_word.value_or(false),
                              req.use_regex.value_or(false)};
}

Json file_search_is_ripgrep_available(Call& call, const std::optional<RipgrepRuntimePaths>& req) {
  platform::StopFd stop(ipc::caller_gone(call));
  return ripgrep_version_probe(
      call.app, runtime_paths_with_default(call.app, req.value_or(RipgrepRuntimePaths{})),
      stop.get());
}

Json file_search_search_files(Call& call, const FileSearchFilesRequest& req) {
  std::int64_t started = util::unix_millis();
  FileSearchFilesResponse reply;
  reply.path_keyword = req.path_keyword;
  try {
    auto [query, root] = check_project_search(req.query, req, reply, "搜索查询不能为空");
    std::size_t limit = limit_of(req.max_results, 50);
    auto types = req.file_types.value_or(std::vector<std::string>{});
    auto excludes = req.exclude_patterns.value_or(std::vector<std::string>{});
    auto paths = runtime_paths_with_default(call.app, req);
    reply.results = run_search_work(
        call.app,
        [=, query = query, root = root, gone = ipc::caller_gone(call)] {
          platform::StopFd stop(gone);
          return ripgrep_list_files(root, query, req.path_keyword, limit, types, excludes, paths,
                                    stop.get());
        },
        "搜索失败: ");
  } catch (const util::Error& e) {
    return finish_search(reply, started, e.what());
  }
  return finish_search(reply, started, std::nullopt);
}

Json file_search_search_content(Call& call, const FileSearchContentRequest& req) {
  std::int64_t started = util::unix_millis();
  FileSearchContentResponse reply;
  std::vector<FileSearchContentHit> hits;
  try {
    auto [query, root] = check_project_search(req.query, req, reply, "搜索内容不能为空");
    auto options = content_options(query, req, 100);
    auto paths = runtime_paths_with_default(call.app, req);
    hits = run_search_work(
        call.app,
        [=, root = root, gone = ipc::caller_gone(call)] {
          platform::StopFd stop(gone);
          return run_ripgrep_content_search(root, options, paths, stop.get());
        },
        "搜索失败: ");
  } catch (const util::Error& e) {
    return finish_search(reply, started, e.what());
  }
  // The hits go into the reply as their text, written straight, in the place of the results.
  Json out = finish_search(reply, started, std::nullopt);
  out["results"] = content_hits_json(hits);
  out["totalFound"] = static_cast<std::int64_t>(hits.size());
  return out;
}

Json file_search_replace_content(Call& call, const FileSearchReplaceRequest& req) {
  FileSearchReplaceResponse reply;
  try {
    // The search reply's echo of the query and root is not part of this reply.
    FileSearchContentResponse unused;
    auto [query, root] = check_project_search(req.query, req, unused, "搜索内容不能为空");
    auto options = content_options(query, req, 1000);
    std::string replacement = req.replace_query.value_or("");
    auto paths = runtime_paths_with_default(call.app, req);
    ReplaceOutcome outcome = run_search_work(
        call.app,
        [=, root = root] { return replace_in_search_hits(root, options, replacement, paths); },
        "替换失败: ");
    reply.success = true;
    reply.total_files = static_cast<std::int64_t>(outcome.results.size());
    reply.total_replacements = outcome.total;
    if (outcome.results.empty()) {
      reply.message = "没有找到匹配的内容";
    } else {
      std::int64_t succeeded = 0;
      for (const auto& r : outcome.results) succeeded += r.success ? 1 : 0;
      reply.message = "成功替换 " + std::to_string(succeeded) + " 个文件中的 " +
                      std::to_string(outcome.total) + " 处内容";
    }
    reply.results = std::move(outcome.results);
  } catch (const util::Error& e) {
    reply = FileSearchReplaceResponse{};
    reply.error = e.what();
  }
  return json::encode(reply);
}

Json note_search_search_files(Call& call, const note_search::NoteSearchFilesRequest& req) {
  using namespace note_search;
  std::int64_t started = util::unix_millis();
  NoteSearchFilesResponse reply;
  reply.query = req.query;
  reply.search_path = req.note_path;
  try {
    std::filesystem::path root = resolve_note_folder(req.note_path);
    const std::string query = req.query.value_or("");
    std::string lowered = util::unicode_lower(query);
    std::string_view trimmed = util::trim_unicode(query);
    bool has_query = !trimmed.empty() && trimmed != "*";
    auto types = normalize_note_file_types(req.file_types);
    std::vector<std::string> excludes = {"node_modules", ".git", "dist", "build", ".DS_Store"};
    for (const auto& p : req.exclude_patterns.value_or(std::vector<std::string>{}))
      excludes.push_back(p);
    auto exclude_set = build_note_files_exclude_set(excludes);
    std::size_t limit = limit_of(req.max_results, 100);
    reply.results = app::run_blocking_or(
        call.app,
        [=] { return note_files_search_task(root, types, lowered, has_query, exclude_set, limit); },
        [](const std::string& failure) -> std::vector<FileSearchFileHit> {
          throw util::Error(failure);  // answered as the search's error, not as no hits
        });
  } catch (const util::Error& e) {
    return finish_search(reply, started, e.what());
  }
  return finish_search(reply, started, std::nullopt);
}

Json note_search_search_content(Call& call, const note_search::NoteSearchContentRequest& req) {
  using namespace note_search;
  std::int64_t started = util::unix_millis();
  NoteSearchContentResponse reply;
  reply.search_path = req.note_path;
  try {
    if (!req.query || util::trim_unicode(*req.query).empty()) {
      reply.query = req.query;
      throw util::Error("搜索内容不能为空");
    }
    std::string query(util::trim_unicode(*req.query));
    reply.query = query;
    std::filesystem::path root = resolve_note_folder(req.note_path);
    util::Regex matcher =
        compile_search_regex(query, req.use_regex.value_or(false), req.whole_word.value_or(false),
                             req.case_sensitive.value_or(false));
    auto patterns_or = [](const std::optional<std::string>& text, const char* fallback) {
      return split_pattern_list((text && !util::trim_unicode(*text).empty()) ? *text : fallback);
    };
    auto include =
        build_note_content_glob_set(patterns_or(req.files_to_include, "*.md,*.txt,*.org"), false);
    auto exclude = build_note_content_glob_set(
        patterns_or(req.files_to_exclude, "node_modules,.git,dist,build"), true);
    std::size_t limit = limit_of(req.max_results, 100);
    reply.results = run_search_work(
        call.app, [=] { return note_content_search_task(root, exclude, include, matcher, limit); },
        std::nullopt);
  } catch (const util::Error& e) {
    return finish_search(reply, started, e.what());
  }
  return finish_search(reply, started, std::nullopt);
}

}  // namespace

void register_search_commands(ipc::CommandTable& table) {
  table.bind("fileSearchIsRipgrepAvailable", ipc::reads<std::optional<RipgrepRuntimePaths>>("req"),
             file_search_is_ripgrep_available);
  table.bind("fileSearchSearchFiles", ipc::reads<FileSearchFilesRequest>("req"),
             file_search_search_files);
  table.bind("fileSearchSearchContent", ipc::reads<FileSearchContentRequest>("req"),
             file_search_search_content);
  table.bind("fileSearchReplaceContent", ipc::reads<FileSearchReplaceRequest>("req"),
             file_search_replace_content);
  table.bind("noteSearchSearchFiles", ipc::reads<note_search::NoteSearchFilesRequest>("req"),
             note_search_search_files);
  table.bind("noteSearchSearchContent", ipc::reads<note_search::NoteSearchContentRequest>("req"),
             note_search_search_content);
}

}  // namespace halcyra::search
