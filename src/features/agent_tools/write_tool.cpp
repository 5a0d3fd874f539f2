#include "features/agent_tools/write_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "features/agent_tools/file_support.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::uint64_t kMaxWriteBytes = 104857600;
constexpr std::uint64_t kVerifyContentBelow = 1048576;

std::string size_text(std::uint64_t bytes) {
  char buffer[64];
  if (bytes >= 1073741824ULL) {
    std::snprintf(buffer, sizeof buffer, "%.1fGB", static_cast<double>(bytes) / 1073741824.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1fMB", static_cast<double>(bytes) / 1048576.0);
  }
  return buffer;
}

// The folder of a write without a project, made when missing: no folder was checked, the path
// is the user's. Throws util::Error with the tool's text.
util::UniqueFd open_parent_by_path(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw util::Error("无法创建父目录: " + util::os_error_text(ec));
  util::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    throw util::Error("没有写入权限: " + util::path_text(parent) + " (" +
                      util::os_error_text(errno) + ")");
  }
  return folder;
}

AgentWriteResult request_refusal(const char* message) {
  AgentWriteResult result;
  result.message = message;
  return result;
}

}  // namespace

AgentWriteResult write_error_result(std::string error, std::string details) {
  AgentWriteResult result;
  result.error = std::move(error);
  result.details = std::move(details);
  result.tool_type = "write";
  return result;
}

fs::path resolve_write_path(const std::string& project_path, const std::string& file_path) {
  // The file and the project folder as named ("a.txt " is not "a.txt", "proj " not "proj").
  std::string file = util::name_as_given(file_path);
  if (file.empty()) throw util::Error("查询失败，失败原因: Write工具需要writeArgs.file_path参数");
  if (is_absolute_path_text(file)) return fs::path(std::string(file));
  std::string project = util::name_as_given(project_path);
  if (project.empty()) throw util::Error("相对路径需要提供writeArgs.project_path参数");
  return fs::path(std::string(project)) / std::string(file);
}

std::optional<fs::path> check_write_path_in_project(const std::string& project_path,
                                                    const std::string& file_path,
                                                    const fs::path& target) {
  std::string file = util::name_as_given(file_path);
  std::string project = util::name_as_given(project_path);
  if (is_absolute_path_text(file) || project.empty()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(std::string(project), ec);
  if (ec) throw util::Error("无法访问目录: " + util::os_error_text(ec));
  if (!path_within_project(root, target, true)) throw util::Error("文件路径超出项目范围");
  return root;
}

void write_and_verify(const fs::path& path, const std::string& text,
                      const std::optional<fs::path>& root) {
  util::UniqueFd written =
      root ? write_file_atomic_beneath(*root, path, text) : write_file_atomic(path, text);
  // The check reads the file this call wrote, through its descriptor: another writer of the
  // same path (a second back end, an editor) may already have put its own file there, which
  // is no fault of this write. A target written in place that cannot be read back (a pipe)
  // is read by its name. Inside a project the folders named on the way need not exist
  // ("new/../a.txt" makes no "new"): the name read is the place that was written.
  const fs::path checked = root ? fs::absolute(path).lexically_normal() : path;
  struct stat st {};
  bool by_descriptor = written.valid() && ::fstat(written.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (!by_descriptor && ::stat(checked.c_str(), &st) != 0)
    throw util::Error("完整性检查失败: 验证失败: " + util::os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != text.size()) {
    throw util::Error("完整性检查失败: 文件大小不匹配: 期望 " + std::to_string(text.size()) +
                      ", 实际 " + std::to_string(st.st_size));
  }
  if (text.size() >= kVerifyContentBelow) return;
  std::string back;
  try {
    if (by_descriptor) {
      if (::lseek(written.get(), 0, SEEK_SET) != 0)
        throw util::Error("完整性检查失败: 验证失败: " + util::os_error_text(errno));
      back = util::read_all(written.get(), kVerifyContentBelow);
    } else {
      back = util::read_file(checked);
    }
  } catch (const util::FileError& e) {
    throw util::Error(std::string("完整性检查失败: 验证失败: ") + e.what());
  }
  if (back != text) throw util::Error("完整性检查失败: 文件内容不匹配");
}

namespace {

AgentWriteResult write_file_locked(ReadStateMap& states, FileWriteLocks& locks,
                                   const fs::path& target, const AgentWriteRequest& request,
                                   const std::optional<fs::path>& root) {
  auto lock_object = locks.lock_for(target);
  std::lock_guard<std::mutex> hold(*lock_object);
  std::string path_text = util::path_text(target);
  try {
    write_and_verify(target, request.content, root);
  } catch (const util::Error& e) {
    Json details = Json::object();
    details["filePath"] = path_text;
    return write_error_result(e.what(), json::dump(details));
  }
  std::int64_t time = file_mtime_ms(target).value_or(util::unix_millis());
  states.record(path_text, time, std::nullopt, request.content, ReadStateSource::Write);
  AgentWriteResult result;
  result.success = true;
  result.data = request.content;
  result.message = "成功写入文件 " + file_name_text(target);
  return result;
}

}  // namespace

AgentWriteResult write_tool_core(ReadStateMap& states, FileWriteLocks& locks,
                                 const AgentWriteRequest& request) {
  if (util::trim_unicode(request.file_path).empty())
    return request_refusal("查询失败，失败原因: Write工具需要writeArgs.file_path参数");
  if (util::trim_unicode(request.content).empty())
    return request_refusal("查询失败，失败原因: Write工具需要writeArgs.content参数");
  fs::path target;
  try {
    target = resolve_write_path(request.project_path, request.file_path);
  } catch (const util::Error& e) {
    Json details = Json::object();
    details["providedPath"] = request.file_path;
    details["hasProjectPath"] = !util::trim_unicode(request.project_path).empty();
    return write_error_result(e.what(), json::dump(details));
  }
  std::optional<fs::path> root;
  try {
    root = check_write_path_in_project(request.project_path, request.file_path, target);
  } catch (const util::Error& e) {
    Json details = Json::object();
    details["targetPath"] = util::path_text(target);
    details["projectRoot"] = request.project_path;
    details["originalPath"] = request.file_path;
    return write_error_result(e.what(), json::dump(details));
  }
  if (request.content.size() > kMaxWriteBytes) {
    Json details = Json::object();
    details["contentSize"] = static_cast<std::uint64_t>(request.content.size());
    details["maxSize"] = kMaxWriteBytes;
    return write_error_result("文件内容过大: " + size_text(request.content.size()) + " (最大支持 " +
                                  size_text(kMaxWriteBytes) + ")",
                              json::dump(details));
  }
  fs::path parent = target.parent_path();
  auto parent_failure = [&](std::string error) {
    Json details = Json::object();
    details["parentDir"] = util::path_text(parent);
    return write_error_result(std::move(error), json::dump(details));
  };
  if (parent.empty() || target.filename().empty()) return parent_failure("无法获取父目录");
  // Inside a project the folders are made and probed beneath the project's root, never by
  // a name that a swapped folder could lead outside.
  PlaceBeneath place;
  if (root) {
    try {
      place = open_place_beneath(*root, target, true, "无法创建父目录: ");
    } catch (const util::Error& e) {
      return parent_failure(e.what());
    }
  } else {
    try {
      place.folder = open_parent_by_path(parent);
    } catch (const util::Error& e) {
      return parent_failure(e.what());
    }
  }
  if (int refused = folder_write_refusal(place.folder.get())) {
    return parent_failure("没有写入权限: " + util::path_text(parent) + " (" +
                          util::os_error_text(refused) + ")");
  }
  return write_file_locked(states, locks, target, request, root);
}

}  // namespace halcyra::agent_tools
