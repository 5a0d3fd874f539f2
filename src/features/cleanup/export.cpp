#include "features/cleanup/export.hpp"

#include <unistd.h>

#include <algorithm>

#include "app/store_files.hpp"
#include "features/cleanup/walk.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::cleanup {

CleanupExport export_marks(const std::vector<std::string>& marked) {
  if (marked.empty()) throw util::Error("没有可导出的标记");
  std::vector<std::string> paths = marked;
  std::stable_sort(paths.begin(), paths.end());
  std::erase_if(paths, [](const std::string& p) {
    return p.find('\n') != std::string::npos || p.find('\r') != std::string::npos;
  });
  CleanupExport out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.list += '\n';
    out.list += paths[i];
  }
  out.prompt =
      "这些路径是我标记要清理的。请逐个确认后再删除：先看是不是唯一的 git "
      "工作副本，优先用工具自己的清理命令。不要动清单以外的文件。\n\n" +
      out.list;
  return out;
}

bool running_elevated() { return ::geteuid() == 0; }

CleanupAccess access_for_root(const std::string& root) {
  return {std::nullopt, running_elevated(), drive_root_letter(root).has_value()};
}

void save_cleanup_resume(const std::filesystem::path& data_dir, const ScanRequest& request) {
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) throw util::Error(error.message());
  util::replace_file_atomically(data_dir / kResumeFileName, json::dump(json::encode(request)), true);
}

std::optional<ScanRequest> take_cleanup_resume(const std::filesystem::path& data_dir) {
  std::filesystem::path file = data_dir / kResumeFileName;
  std::string text;
  try {
    text = util::read_file(file);
  } catch (const util::Error&) {
    return std::nullopt;
  }
  std::optional<ScanRequest> request;
  try {
    if (util::is_valid_utf8(text)) request = json::decode<ScanRequest>(json::parse(text));
  } catch (const std::exception&) {
  }
  // Taken once: a request that cannot be read is kept aside rather than thrown away.
  try {
    if (request) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    } else {
      app::set_aside_damaged_store(file);
    }
  } catch (const util::FileError&) {
  }
  return request;
}

}  // namespace halcyra::cleanup
