#include "features/android_sdk/sdk_paths.hpp"

#include <cerrno>
#include <system_error>

#include "app/app.hpp"
#include "util/error.hpp"

namespace halcyra::android_sdk {

namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

fs::path locate(const fs::path& path, const char* missing_text) {
  if (!exists_following_links(path)) throw util::Error(missing_text + path.string());
  return path;
}

}  // namespace

fs::path resolve_android_sdk_dir(const fs::path& data_dir) {
  if (data_dir.empty()) throw util::Error("获取 app data dir 失败: data folder unknown");
  return data_dir / "AndroidSDK";
}

fs::path resolve_android_sdk_dir(app::App& app) {
  return resolve_android_sdk_dir(app.paths().data_dir());
}

fs::path resolve_avdmanager_path(const fs::path& sdk_dir) {
  return locate(sdk_dir / "cmdline-tools" / "latest" / "bin" / "avdmanager",
                "未找到 avdmanager，请先安装 Android SDK Command-line Tools: ");
}

fs::path resolve_sdkmanager_path(const fs::path& sdk_dir) {
  return locate(sdk_dir / "cmdline-tools" / "latest" / "bin" / "sdkmanager",
                "未找到 sdkmanager，请先安装 Android SDK Command-line Tools: ");
}

fs::path resolve_emulator_path(const fs::path& sdk_dir) {
  fs::path path = locate(sdk_dir / "emulator" / "emulator",
                         "未找到 Android Emulator，请先安装 Android Emulator: ");
  if (!exists_following_links(path))
    throw util::Error(
        "Android Emulator 二进制与当前系统不匹配（可能误装了其他平台包），请重新下载 Emulator: " +
        path.string());
  return path;
}

std::optional<std::string> validate_avd_name(std::string_view name) {
  if (name.empty()) return std::string("AVD 名称不能为空");
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    // Any byte of a multi-byte character is outside the set, so non-ASCII letters fail too.
    if (!ok) return std::string("AVD 名称只能包含字母、数字、下划线、短横线或点");
  }
  return std::nullopt;
}

platform::ChildOptions sdk_tool_command(const fs::path& program, const fs::path& sdk_dir,
                                        std::vector<std::string> args) {
  for (const auto& arg : args)
    if (arg.find('\n') != std::string::npos || arg.find('\r') != std::string::npos)
      throw std::system_error(EINVAL, std::generic_category(), "argument holds a line break");
  platform::ChildOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(program.string());
  for (auto& arg : args) options.argv.push_back(std::move(arg));
  options.env = {{"ANDROID_HOME", sdk_dir.string()}, {"ANDROID_SDK_ROOT", sdk_dir.string()}};
  return options;
}

}  // namespace halcyra::android_sdk
