#include "search/commands.hpp"

#include "ipc/command_table.hpp"
#include "search/note_search/work.hpp"
#include "search/work.hpp"
#include "util/text.hpp"
#include "zulk_fs/blocking.hpp"
#include "zulk_fs/util.hpp"

namespace halcyra::search {

namespace {

using ipc::Call;
using json::Json;

std::size_t limit_of(const std::optional<std::int64_t>& max_results, std::size_t fallback) {
  if (!max_results) return fallback;
  return *max_results < 1 ? 1 : static_cast<std::size_t>(*max_results);
}

Json file_search_is_ripgrep_available(Call& call) {
  auto req = call.args.get<std::optional<FileSearchRuntimePathsRequest>>("req");
  FileSearchRuntimePathsRequest r = req.value_or(FileSearchRuntimePathsRequest{});
  return ripgrep_version_probe(
      runtime_paths_with_default(call.app, r.resources_path, r.module_dir, r.platform, r.arch));
}

Json file_search_search_files(Call& call) {
  std::int64_t started = now_millis();
  auto req = call.args.get<FileSearchFilesRequest>("req");
  FileSearchFilesResponse reply;
  reply.path_keyword = req.path_keyword;
  auto finish = [&](std::optional<std::string> error) {
    reply.success = !error;
    reply.error = std::move(error);
    if (!reply.success) reply.results.clear();
    reply.total_found = static_cast<std::int64_t>(reply.results.size());
    reply.search_time = now_millis() - started;
    return json::encode(reply);
  };
  if (!req.query || util::trim_unicode(*req.query).empty()) {
    reply.query = req.query;
    reply.search_path = pick_search_root(req.search_path, req.project_path);
    return finish("搜索查询不能为空");
  }
  std::string query(util::trim_unicode(*req.query));
  reply.query = query;
  auto root_text = pick_search_root(req.search_path, req.project_path);
  if (!root_text) return finish("未指定搜索路径");
  reply.search_path = root_text;
  std::string error;
  auto root = check_search_root(*root_text, error);
  if (!root) return finish(error);
  std::size_t limit = limit_of(req.max_results, 50);
  auto types = req.file_types.value_or(std::vector<std::string>{});
  auto excludes = req.exclude_patterns.value_or(std::vector<std::string>{});
  auto paths =
      runtime_paths_with_default(call.app, req.resources_path, req.module_dir, req.platform, req.arch);
  auto outcome = zulk_fs::run_blocking(
      call.app,
      [=]() -> std::pair<std::optional<std::vector<FileSearchFileHit>>, std::string> {
        std::string e;
        auto hits = ripgrep_list_files(*root, query, req.path_keyword, limit, types, excludes, paths, e);
        return {std::move(hits), e};
      },
      [](const std::string& e) {
        return std::make_pair(std::optional<std::vector<FileSearchFileHit>>{}, "搜索失败: " + e);
      });
  if (!outcome.first) return finish(outcome.second);
  reply.results = std::move(*outcome.first);
  return finish(std::nullopt);
}

ContentSearchOptions content_options(std::string text, const std::optional<std::string>& include,
                                     const std::optional<std::string>& exclude, std::size_t limit,
                                     const std::optional<bool>& case_sensitive,
                                     const std::optional<bool>& whole_word,
                                     const std::optional<bool>& use_regex) {
  return ContentSearchOptions{std::move(text),       include, exclude, limit,
                              case_sensitive.value_or(false), whole_word.value_or(false),
                              use_regex.value_or(false)};
}

Json file_search_search_content(Call& call) {
  std::int64_t started = now_millis();
  auto req = call.args.get<FileSearchContentRequest>("req");
  FileSearchContentResponse reply;
  auto finish = [&](std::optional<std::string> error) {
    reply.success = !error;
    reply.error = std::move(error);
    if (!reply.success) reply.results.clear();
    reply.total_found = static_cast<std::int64_t>(reply.results.size());
    reply.search_time = now_millis() - started;
    return json::encode(reply);
  };
  if (!req.query || util::trim_unicode(*req.query).empty()) {
    reply.query = req.query;
    reply.search_path = pick_search_root(req.search_path, req.project_path);
    return finish("搜索内容不能为空");
  }
  std::string query(util::trim_unicode(*req.query));
  reply.query = query;
  auto root_text = pick_search_root(req.search_path, req.project_path);
  if (!root_text) return finish("未指定搜索路径");
  reply.search_path = root_text;
  std::string error;
  auto root = check_search_root(*root_text, error);
  if (!root) return finish(error);
  auto options = content_options(query, req.files_to_include, req.files_to_exclude,
                                 limit_of(req.max_results, 100), req.case_sensitive,
                                 req.whole_word, req.use_regex);
  auto paths =
      runtime_paths_with_default(call.app, req.resources_path, req.module_dir, req.platform, req.arch);
  auto outcome = zulk_fs::run_blocking(
      call.app,
      [=]() -> std::pair<std::optional<std::vector<FileSearchContentHit>>, std::string> {
        std::string e;
        auto hits = run_ripgrep_content_search(*root, options, paths, e);
        return {std::move(hits), e};
      },
      [](const std::string& e) {
        return std::make_pair(std::optional<std::vector<FileSearchContentHit>>{}, "搜索失败: " + e);
      });
  if (!outcome.first) return finish(outcome.second);
  reply.results = std::move(*outcome.first);
  return finish(std::nullopt);
}

Json file_search_replace_content(Call& call) {
  auto req = call.args.get<FileSearchReplaceRequest>("req");
  auto fail = [](std::string error) {
    FileSearchReplaceResponse reply;
    reply.error = std::move(error);
    return json::encode(reply);
  };
  if (!req.search_query || util::trim_unicode(*req.search_query).empty())
    return fail("搜索内容不能为空");
  std::string query(util::trim_unicode(*req.search_query));
  std::string replacement = req.replace_query.value_or("");
  auto root_text = pick_search_root(req.search_path, req.project_path);
  if (!root_text) return fail("未指定搜索路径");
  std::string error;
  auto root = check_search_root(*root_text, error);
  if (!root) return fail(error);
  auto options = content_options(query, req.files_to_include, req.files_to_exclude,
                                 limit_of(req.max_results, 1000), req.case_sensitive,
                                 req.whole_word, req.use_regex);
  auto paths =
      runtime_paths_with_default(call.app, req.resources_path, req.module_dir, req.platform, req.arch);
  auto outcome = zulk_fs::run_blocking(
      call.app,
      [=]() -> std::pair<std::optional<ReplaceOutcome>, std::string> {
        std::string e;
        auto result = replace_in_search_hits(*root, options, replacement, paths, e);
        return {std::move(result), e};
      },
      [](const std::string& e) {
        return std::make_pair(std::optional<ReplaceOutcome>{}, "替换失败: " + e);
      });
  if (!outcome.first) return fail(outcome.second);
  FileSearchReplaceResponse reply;
  reply.success = true;
  reply.total_files = static_cast<std::int64_t>(outcome.first->results.size());
  reply.total_replacements = outcome.first->total;
  if (outcome.first->results.empty()) {
    reply.message = "没有找到匹配的内容";
  } else {
    std::int64_t succeeded = 0;
    for (const auto& r : outcome.first->results) succeeded += r.success ? 1 : 0;
    reply.message = "成功替换 " + std::to_string(succeeded) + " 个文件中的 " +
                    std::to_string(outcome.first->total) + " 处内容";
  }
  reply.results = std::move(outcome.first->results);
  return json::encode(reply);
}

Json note_search_search_files(Call& call) {
  using namespace note_search;
  std::int64_t started = now_millis();
  auto req = call.args.get<NoteSearchFilesRequest>("req");
  NoteSearchFilesResponse reply;
  reply.query = req.query;
  reply.search_path = req.note_path;
  std::string error;
  auto root = resolve_note_folder(req.note_path, error);
  if (root) {
    std::string lowered = zulk_fs::unicode_lower(req.query.value_or(""));
    std::string_view trimmed = util::trim_unicode(req.query.value_or(""));
    bool has_query = !trimmed.empty() && trimmed != "*";
    auto types = normalize_note_file_types(req.file_types);
    std::vector<std::string> excludes = {"node_modules", ".git", "dist", "build", ".DS_Store"};
    for (const auto& p : req.exclude_patterns.value_or(std::vector<std::string>{}))
      excludes.push_back(p);
    auto exclude_set = build_note_files_exclude_set(excludes);
    std::size_t limit = limit_of(req.max_results, 100);
    reply.results = zulk_fs::run_blocking(
        call.app,
        [=] { return note_files_search_task(*root, types, lowered, has_query, exclude_set, limit); },
        [](const std::string&) { return std::vector<FileSearchFileHit>{}; });
    reply.success = true;
  } else {
    reply.error = error;
  }
  reply.total_found = static_cast<std::int64_t>(reply.results.size());
  reply.search_time = now_millis() - started;
  return json::encode(reply);
}

Json note_search_search_content(Call& call) {
  using namespace note_search;
  std::int64_t started = now_millis();
  auto req = call.args.get<NoteSearchContentRequest>("req");
  NoteSearchContentResponse reply;
  reply.search_path = req.note_path;
  auto finish = [&](std::optional<std::string> error) {
    reply.success = !error;
    reply.error = std::move(error);
    reply.total_found = static_cast<std::int64_t>(reply.results.size());
    reply.search_time = now_millis() - started;
    return json::encode(reply);
  };
  if (!req.query || util::trim_unicode(*req.query).empty()) {
    reply.query = req.query;
    return finish("搜索内容不能为空");
  }
  std::string query(util::trim_unicode(*req.query));
  reply.query = query;
  std::string error;
  auto root = resolve_note_folder(req.note_path, error);
  if (!root) return finish(error);
  auto matcher = build_note_content_regex(query, req.use_regex.value_or(false),
                                          req.whole_word.value_or(false),
                                          req.case_sensitive.value_or(false), error);
  if (!matcher) return finish(error);
  auto text_or = [](const std::optional<std::string>& text, const char* fallback) {
    return (text && !util::trim_unicode(*text).empty()) ? *text : std::string(fallback);
  };
  auto split = [](const std::string& text) {
    std::vector<std::string> out;
    std::string_view rest = text;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view piece = util::trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  };
  auto include = build_note_content_glob_set(
      split(text_or(req.files_to_include, "*.md,*.txt,*.org")), false);
  auto exclude = build_note_content_glob_set(
      split(text_or(req.files_to_exclude, "node_modules,.git,dist,build")), true);
  std::size_t limit = limit_of(req.max_results, 100);
  reply.results = zulk_fs::run_blocking(
      call.app, [=] { return note_content_search_task(*root, exclude, include, *matcher, limit); },
      [](const std::string&) { return std::vector<NoteSearchContentHit>{}; });
  return finish(std::nullopt);
}

}  // namespace

void register_search_commands(ipc::CommandTable& table) {
  table.bind("fileSearchIsRipgrepAvailable", file_search_is_ripgrep_available);
  table.bind("fileSearchSearchFiles", file_search_search_files);
  table.bind("fileSearchSearchContent", file_search_search_content);
  table.bind("fileSearchReplaceContent", file_search_replace_content);
  table.bind("noteSearchSearchFiles", note_search_search_files);
  table.bind("noteSearchSearchContent", note_search_search_content);
}

}  // namespace halcyra::search
