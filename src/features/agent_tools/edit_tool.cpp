#include "features/agent_tools/edit_tool.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "features/agent_tools/file_support.hpp"
#include "features/agent_tools/text_edit.hpp"
#include "features/agent_tools/write_tool.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEditStringBytes = 100000;
constexpr std::uint64_t kMaxEditFileBytes = 52428800;

struct Refusal {
  std::string message;
};

[[noreturn]] void refuse(const std::string& reason) {
  throw Refusal{std::string(kQueryFailed) + reason};
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

AgentEditResponse finish_edit(ReadStateMap& states, const fs::path& target,
                              const std::string& path_text, std::string before, std::string after,
                              std::int64_t count) {
  AgentEditResult data;
  data.mtime_ms = file_mtime_ms(target).value_or(util::unix_millis());
  struct stat st {};
  data.size = ::stat(target.c_str(), &st) == 0 && st.st_size != 0
                  ? static_cast<std::int64_t>(st.st_size)
                  : static_cast<std::int64_t>(after.size());
  states.record(path_text, data.mtime_ms, std::nullopt, after, ReadStateSource::Edit);
  data.normalized_path = path_text;
  data.replacement_count = count;
  data.original_content = std::move(before);
  data.modified_content = std::move(after);
  AgentEditResponse response;
  response.success = true;
  response.message = "ok";
  response.data = std::move(data);
  return response;
}

// root: the project's canonical root when the path is scoped by it.
void write_or_refuse(const fs::path& target, const std::string& text,
                     const std::optional<fs::path>& root) {
  try {
    if (root)
      write_file_atomic_beneath(*root, target, text);
    else
      write_file_atomic(target, text);
  } catch (const util::Error& e) {
    refuse(e.what());
  }
}

AgentEditResponse edit_existing_file(ReadStateMap& states, const fs::path& target,
                                     const std::string& path_text, const AgentEditRequest& request,
                                     const std::string& prepared,
                                     const std::optional<fs::path>& root) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) refuse("无法访问文件: " + util::os_error_text(errno));
  // A named pipe or a device is said as what it is, as the file layer says it.
  if (util::is_special_file(st.st_mode)) refuse(util::NotRegularFileError(st.st_mode).what());
  if (!S_ISREG(st.st_mode)) refuse("指定路径不是文件");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxEditFileBytes) refuse("文件过大");
  std::string raw;
  try {
    raw = util::read_file(target);
  } catch (const util::FileError& e) {
    refuse(std::string("文件读取失败: ") + e.what());
  }
  if (!is_valid_utf8_fast(raw)) refuse("文件读取失败: stream did not contain valid UTF-8");
  std::string content = normalize_line_endings(raw);
  std::string old_text = normalize_line_endings(request.old_string);

  if (request.old_string.empty()) {
    if (!util::trim_unicode(content).empty()) refuse("无法创建新文件 - 文件已存在且包含内容");
    write_or_refuse(target, prepared, root);
    return finish_edit(states, target, path_text, content, prepared, 1);
  }

  auto state = states.lookup(path_text);
  if (!state) {
    refuse(
        "文件缺少可验证的上下文。请先使用 Read 读取目标文件，或使用 Grep 的 content "
        "输出模式查看目标区域后再编辑。file_path: " +
        path_text);
  }
  std::int64_t now = file_mtime_ms(target).value_or(util::unix_millis());
  bool fresh = now <= state->timestamp_ms ||
               (state->content && normalize_line_endings(*state->content) == content);
  if (!fresh) {
    refuse(std::string("文件自上次获取上下文后已被修改，可能被用户或格式化器更新。") +
           (state->source == ReadStateSource::Grep
                ? "请重新使用 Grep 的 content 输出模式查看目标区域，或使用 Read 读取该文件后再编辑"
                : "请重新读取后再尝试编辑"));
  }
  if (old_text == prepared && find_actual_string(content, old_text)) {
    refuse("old_string 和 new_string 完全相同，编辑未生效。请重新读取文件并提供真正不同的新内容。");
  }
  auto outcome = apply_text_edit(content, old_text, prepared, request.replace_all);
  if (auto* message = std::get_if<std::string>(&outcome))
    refuse(*message + "\n字符串: " + request.old_string);
  auto& edited = std::get<TextEditOutcome>(outcome);
  write_or_refuse(target, edited.content, root);
  return finish_edit(states, target, path_text, content, std::move(edited.content),
                     request.replace_all ? static_cast<std::int64_t>(edited.count) : 1);
}

AgentEditResponse edit_checked(ReadStateMap& states, FileWriteLocks& locks,
                               const AgentEditRequest& request) {
  // The file and the project folder as named ("a.txt " is not "a.txt", "proj " not "proj").
  std::string file = util::name_as_given(request.file_path);
  std::string project = util::name_as_given(request.project_path);
  if (file.empty()) refuse("Edit工具需要editArgs.file_path参数");
  bool absolute = is_absolute_path_text(file);
  if (project.empty() && !absolute) refuse("Edit工具需要editArgs.project_path参数来确定项目根目录");
  if (request.old_string.size() > kMaxEditStringBytes) refuse("old_string 过长");
  if (request.new_string.size() > kMaxEditStringBytes) refuse("new_string 过长");
  fs::path target = absolute ? fs::path(std::string(file))
                             : fs::path(std::string(project)) / std::string(file);
  std::optional<fs::path> root;
  if (!absolute) {
    std::error_code ec;
    root = fs::canonical(std::string(project), ec);
    if (ec) refuse("无法访问目录: " + util::os_error_text(ec));
    if (!path_within_project(*root, target, true)) refuse("文件路径超出项目范围");
  }
  std::string path_text = util::path_text(target);
  if (ends_with(path_text, ".ipynb"))
    refuse("不支持编辑Jupyter Notebook文件，请使用专用的Notebook编辑工具");
  std::string prepared = normalize_line_endings(
      strip_trailing_whitespace_unless_markdown(path_text, request.new_string));

  auto lock_object = locks.lock_for(target);
  std::lock_guard<std::mutex> hold(*lock_object);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (!request.old_string.empty()) refuse("文件不存在");
    write_or_refuse(target, prepared, root);
    return finish_edit(states, target, path_text, "", prepared, 1);
  }
  return edit_existing_file(states, target, path_text, request, prepared, root);
}

}  // namespace

AgentEditResponse edit_failure(std::string message) {
  AgentEditResponse response;
  response.message = std::move(message);
  return response;
}

std::string strip_trailing_whitespace_unless_markdown(const std::string& path_text,
                                                      const std::string& text) {
  std::string lower = util::to_ascii_lower(path_text);
  if (ends_with(lower, ".md") || ends_with(lower, ".mdx")) return text;
  std::string out;
  out.reserve(text.size());
  auto lines = util::split(text, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    std::string_view line = lines[i];
    // Trim only the end: trim_unicode of the line with a sentinel in front.
    std::string probe = "x" + std::string(line);
    auto trimmed = util::trim_unicode(probe);
    out.append(trimmed.substr(1));
  }
  return out;
}

AgentEditResponse agent_edit_core(ReadStateMap& states, FileWriteLocks& locks,
                                  const AgentEditRequest& request) {
  try {
    return edit_checked(states, locks, request);
  } catch (const Refusal& refusal) {
    return edit_failure(refusal.message);
  }
}

}  // namespace halcyra::agent_tools
