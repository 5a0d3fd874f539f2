#include "features/orchestration/turn/file_context_text.hpp"

#include <algorithm>
#include <unordered_map>

#include "app/out_of_memory.hpp"
#include "features/orchestration/turn/prompt_text.hpp"
#include "features/orchestration/turn/turn.hpp"
#include "json/seeded_map.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::orchestration {

namespace {

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from,
                       std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// A JSON text parsed, or none when it is not one.
std::optional<json::Json> parse_json_text(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

bool tool_message_succeeded(const json::Json& message) {
  const json::Json* content = json::find_member(message, "content");
  json::Json value = content ? *content : json::Json(nullptr);
  if (value.is_string()) {
    auto parsed = parse_json_text(value.get_ref<const std::string&>());
    if (!parsed) return true;
    value = std::move(*parsed);
  }
  if (!value.is_object()) return true;
  const json::Json* success = json::find_member(value, "success");
  return !(success && success->is_boolean() && !success->get<bool>());
}

// A user message: the opening text, the parts joined by the separator, the closing tag.
std::vector<json::Json> reminder_message(std::string content, const std::vector<std::string>& parts,
                                         std::string_view separator) {
  if (parts.empty()) return {};
  content += join_texts(parts, separator);
  content += "</system-reminder>";
  return {chat_message("user", std::move(content))};
}

struct IndexedCall {
  std::string name;
  json::Json arguments;
};

}  // namespace

std::string number_lines(std::string_view text, std::size_t first) {
  std::string out;
  std::vector<std::string_view> lines = util::split_text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(first + i);
    out += '|';
    out += lines[i];
  }
  return out;
}

std::string changed_file_excerpt(std::string_view path, std::string_view recorded,
                                 std::string_view current) {
  std::vector<std::string_view> old_lines = util::split_text_lines(recorded);
  std::vector<std::string_view> new_lines = util::split_text_lines(current);
  std::size_t longest = std::max(old_lines.size(), new_lines.size());
  std::size_t first_change = 0;
  for (std::size_t i = 0; i < longest; ++i) {
    if (i >= old_lines.size() || i >= new_lines.size() || old_lines[i] != new_lines[i]) {
      first_change = i;
      break;
    }
  }
  std::size_t start = first_change >= 4 ? first_change - 4 : 0;
  std::size_t end = std::min(first_change + 5, new_lines.size());
  std::string shown = start < end ? join_lines(new_lines, start, end) : std::string();
  return "File: " + std::string(path) + "\n" + number_lines(shown, start + 1);
}

std::string format_restored_file_block(std::string_view path, std::string_view content) {
  std::size_t pos = 0;
  std::size_t characters = 0;
  while (pos < content.size() && characters < kRestoredFileCharacters) {
    util::decode_utf8(content, pos);
    ++characters;
  }
  std::string shown(content.substr(0, pos));
  if (pos < content.size()) shown += "\n\n[内容已截断，请使用 Read 读取目标区域后再编辑。]";
  return "File: " + std::string(path) + "\n" + number_lines(shown, 1) + "\n";
}

std::vector<json::Json> changed_files_message(const std::vector<std::string>& excerpts) {
  return reminder_message(
      "<system-reminder>\n以下文件自上次读取后已被磁盘上的内容更新，可能来自用户、保存格式化或 "
      "linter。后续 Edit 必须以这些当前片段为准；行号前缀不是文件内容。\n\n",
      excerpts, "\n\n");
}

std::vector<json::Json> restored_files_message(const std::vector<std::string>& blocks) {
  return reminder_message(
      "<system-reminder>\n最近文件上下文已在压缩后恢复。下面内容来自当前磁盘快照，是后续 Edit "
      "的真实依据；行号前缀不是文件内容。\n\n",
      blocks, "\n");
}

std::vector<std::string> hydration_paths(const std::vector<json::Json>& messages) {
  json::SeededStringMap<IndexedCall> calls;
  std::vector<std::string> paths;  // in order of latest mention
  for (const json::Json& message : messages) {
    if (!message.is_object()) continue;
    const json::Json* role = json::find_member(message, "role");
    if (role == nullptr || !role->is_string()) continue;
    if (*role == "assistant") {
      const json::Json* tool_calls = json::find_member(message, "tool_calls");
      if (tool_calls == nullptr || !tool_calls->is_array()) continue;
      for (const json::Json& call : *tool_calls) {
        if (!call.is_object()) continue;
        const json::Json* id = json::find_member(call, "id");
        const json::Json* function = json::find_member(call, "function");
        if (id == nullptr || !id->is_string() || function == nullptr) continue;
        IndexedCall indexed;
        if (const json::Json* name =
                function->is_object() ? json::find_member(*function, "name") : nullptr;
            name && name->is_string())
          indexed.name = std::string(util::trim_unicode(name->get_ref<const std::string&>()));
        const json::Json* arguments =
            function->is_object() ? json::find_member(*function, "arguments") : nullptr;
        if (arguments == nullptr) {
          indexed.arguments = json::Json::object();
        } else if (arguments->is_string()) {
          indexed.arguments =
              parse_json_text(arguments->get_ref<const std::string&>()).value_or(*arguments);
        } else {
          indexed.arguments = *arguments;
        }
        calls[id->get<std::string>()] = std::move(indexed);
      }
    } else if (*role == "tool") {
      if (!tool_message_succeeded(message)) continue;
      const json::Json* call_id = json::find_member(message, "tool_call_id");
      if (call_id == nullptr || !call_id->is_string()) continue;
      auto it = calls.find(call_id->get<std::string>());
      if (it == calls.end()) continue;
      const std::string& name = it->second.name;
      if (name != "Read" && name != "Write" && name != "Edit") continue;
      const json::Json& arguments = it->second.arguments;
      const json::Json* file_path =
          arguments.is_object() ? json::find_member(arguments, "file_path") : nullptr;
      if (file_path == nullptr || !file_path->is_string()) continue;
      std::string path(util::trim_unicode(file_path->get_ref<const std::string&>()));
      if (path.empty()) continue;
      paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
      paths.push_back(std::move(path));
    }
  }
  std::reverse(paths.begin(), paths.end());
  if (paths.size() > kHydrationPaths) paths.resize(kHydrationPaths);
  return paths;
}

}  // namespace halcyra::orchestration
