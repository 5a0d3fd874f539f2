#include "features/canvas_project/canvas_json.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "json/last_value_wins.hpp"
#include "util/text.hpp"

namespace halcyra::canvas_project {

namespace {

using json::Json;

// A parsed path: member names and array indexes.
using JsonPathSegment = std::variant<std::string, std::uint64_t>;

struct PathFault {
  std::string text;
};

// The document of a request, trimmed and read; throws PathFault with the answer's text.
Json read_document(const std::string& json_text) {
  std::string_view trimmed = util::trim_unicode(json_text);
  if (trimmed.empty()) throw PathFault{"jsonText 不能为空"};
  try {
    return parse_canvas_json(trimmed);
  } catch (const json::ParseError& e) {
    throw PathFault{std::string("解析 JSON 失败: ") + e.what()};
  }
}

void collect_json_paths(const Json& value, const std::string& prefix,
                        std::vector<std::string>& paths) {
  if (paths.size() >= kMaxJsonPaths) return;
  if (!value.is_object()) {
    paths.push_back(prefix.empty() ? "$" : prefix);
    return;
  }
  if (prefix.empty() && value.empty()) {
    paths.emplace_back("$");
    return;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (paths.size() >= kMaxJsonPaths) return;
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    paths.push_back(path);
    if (it.value().is_object()) collect_json_paths(it.value(), path, paths);
  }
}

// Reads the path text into segments; faults name the text as given.
std::vector<JsonPathSegment> parse_path(std::string_view trimmed, const std::string& text) {
  std::vector<JsonPathSegment> segments;
  std::string name;
  auto end_name = [&] {
    std::string_view kept = util::trim_unicode(name);
    if (!kept.empty()) segments.emplace_back(std::string(kept));
    name.clear();
  };
  std::size_t i = 0;
  while (i < trimmed.size()) {
    char c = trimmed[i];
    if (c == '.') {
      end_name();
      ++i;
    } else if (c == '[') {
      end_name();
      ++i;
      if (i >= trimmed.size() || trimmed[i] < '0' || trimmed[i] > '9')
        throw PathFault{"path 索引缺失: " + text};
      std::uint64_t index = 0;
      bool overflow = false;
      while (i < trimmed.size() && trimmed[i] >= '0' && trimmed[i] <= '9') {
        auto digit = static_cast<std::uint64_t>(trimmed[i] - '0');
        if (index > (UINT64_MAX - digit) / 10) overflow = true;
        index = index * 10 + digit;
        ++i;
      }
      if (i >= trimmed.size() || trimmed[i] != ']') throw PathFault{"path 索引缺少 ]: " + text};
      if (overflow) throw PathFault{"path 索引非法: " + text};
      segments.emplace_back(index);
      ++i;
    } else {
      name += c;
      ++i;
    }
  }
  end_name();
  return segments;
}

// The value the path names inside root; throws PathFault.
const Json& resolve_json_path(const Json& root, const std::string& text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) throw PathFault{"path 不能为空"};
  if (trimmed == "$") return root;
  const Json* current = &root;
  for (const JsonPathSegment& segment : parse_path(trimmed, text)) {
    if (const auto* name = std::get_if<std::string>(&segment)) {
      const Json* member = current->is_object() ? json::find_member(*current, *name) : nullptr;
      if (!member) throw PathFault{"path 不存在: " + text};
      current = member;
    } else {
      std::uint64_t index = std::get<std::uint64_t>(segment);
      if (!current->is_array() || index >= current->size()) throw PathFault{"path 不存在: " + text};
      current = &(*current)[static_cast<std::size_t>(index)];
    }
  }
  return *current;
}

}  // namespace

Json parse_canvas_json(std::string_view text) { return json::parse_last_value_wins(text); }

CanvasJsonExtractPathsResponse extract_json_paths(const CanvasJsonExtractPathsRequest& request) {
  try {
    Json document = read_document(request.json_text);
    std::vector<std::string> paths;
    collect_json_paths(document, "", paths);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return {true, std::move(paths), std::nullopt};
  } catch (const PathFault& fault) {
    return {false, std::nullopt, fault.text};
  }
}

CanvasJsonExtractSelectedResponse extract_selected_json(
    const CanvasJsonExtractSelectedRequest& request) {
  try {
    Json document = read_document(request.json_text);
    std::vector<std::string> paths;
    for (const std::string& path : request.paths) {
      std::string_view trimmed = util::trim_unicode(path);
      if (!trimmed.empty()) paths.emplace_back(trimmed);
    }
    if (paths.empty()) throw PathFault{"paths 不能为空"};
    Json output;
    if (paths.size() == 1) {
      output = resolve_json_path(document, paths.front());
    } else {
      output = Json::object();
      for (const std::string& path : paths) output[path] = resolve_json_path(document, path);
    }
    return {true, json::dump_pretty(output), std::nullopt};
  } catch (const PathFault& fault) {
    return {false, std::nullopt, fault.text};
  }
}

}  // namespace halcyra::canvas_project
