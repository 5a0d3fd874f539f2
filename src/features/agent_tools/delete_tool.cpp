#include "features/agent_tools/delete_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "features/agent_tools/file_support.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string message;
};

std::string slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The path to work on, or throws the failure text.
fs::path resolve_delete_target(const std::string& file_path, const std::string& project) {
  // The file and the project folder as named ("a.txt " is not "a.txt", "proj " not "proj").
  std::string file = util::name_as_given(file_path);
  if (file.empty()) throw Failure{std::string(kQueryFailed) + "file_path 不能为空"};
  std::string path = slashes(file);
  if (path.front() == '/') return path;
  if (project.empty()) throw Failure{std::string(kQueryFailed) + "相对路径需要提供project_path参数"};
  return fs::path(slashes(project)) / path;
}

}  // namespace

AgentDeleteFileResult delete_agent_file(const std::string& file_path,
                                        const std::optional<std::string>& project_path) {
  AgentDeleteFileResult result;
  std::string project = util::name_as_given(project_path.value_or(""));
  try {
    fs::path target = resolve_delete_target(file_path, project);
    std::string target_text = util::path_text(target);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
      throw Failure{std::string(kQueryFailed) + "文件不存在: " + target_text};
    // Without a project there is no scope to keep to: the path is removed where it points, as
    // Write without a project writes anywhere.
    int folder = AT_FDCWD;
    std::string entry = target.string();
    PlaceBeneath place;
    if (!project.empty()) {
      std::error_code ec;
      fs::path root = fs::canonical(slashes(project), ec);
      if (ec) {
        throw Failure{std::string(kQueryFailed) + "无法解析项目路径: " + util::os_error_text(ec)};
      }
      // A link is removed itself, but only when both its own place and what it names lie in
      // the project: a link inside that leads outside is refused like a path outside.
      if (!path_within_project(root, target, true))
        throw Failure{std::string(kQueryFailed) + "文件路径超出项目范围"};
      // The folder is resolved once beneath the project and the entry removed relative to it:
      // a folder on the way swapped for a link now cannot lead the removal outside.
      try {
        place = open_place_beneath(root, target, false);
      } catch (const util::Error& e) {
        throw Failure{std::string(kQueryFailed) + e.what()};
      }
      folder = place.folder.get();
      entry = place.name;
    }
    if (::fstatat(folder, entry.c_str(), &st, 0) != 0) {
      throw Failure{std::string(kQueryFailed) + "无法获取文件信息: " +
                    util::os_error_text(errno)};
    }
    if (S_ISDIR(st.st_mode))
      throw Failure{std::string(kQueryFailed) + "不能删除目录，只能删除文件"};
    if (::unlinkat(folder, entry.c_str(), 0) != 0) {
      int error_number = errno;
      if (error_number == EACCES || error_number == EPERM)
        throw Failure{"删除失败，失败原因: 权限不足: " + target_text};
      throw Failure{"删除失败，失败原因: " + util::os_error_text(error_number)};
    }
    std::string name = util::last_component(target_text);
    result.success = true;
    result.message = "成功删除文件 " + (name.empty() ? std::string("unknown") : name);
  } catch (const Failure& failure) {
    result.message = failure.message;
  }
  return result;
}

}  // namespace halcyra::agent_tools
