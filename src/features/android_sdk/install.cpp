#include "features/android_sdk/install.hpp"

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/android_sdk/manifest.hpp"
#include "features/android_sdk/sdk_paths.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::android_sdk {

namespace fs = std::filesystem;

namespace {

fs::path under(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path p = root;
  for (const auto& part : parts) p /= part;
  return p;
}

bool is_installed(const SdkComponent& component, const fs::path& sdk) {
  std::error_code ec;
  auto status = fs::status(under(sdk, component.installed_marker), ec);
  if (ec) return false;
  return !component.marker_must_be_file || fs::is_regular_file(status);
}

json::Json path_reply(const fs::path& path) {
  json::Json reply = json::Json::object();
  reply["success"] = true;
  reply["path"] = util::to_valid_utf8(path.string());
  return reply;
}

json::Json error_reply(const std::string& text) {
  json::Json reply = json::Json::object();
  reply["success"] = false;
  reply["error"] = text;
  return reply;
}

}  // namespace

const SdkComponent& command_line_tools_spec() {
  static const SdkComponent component{
      "command_line_tools", "cmdline-tools;latest", "x64", cmdline_tools_fallback_urls,
      {"cmdline-tools", "latest"}, {"cmdline-tools", "latest", "bin", "sdkmanager"}, true,
      "command-line-tools.zip", "command-line-tools-extract", &command_line_tools_layout(), false};
  return component;
}

const SdkComponent& platform_tools_spec() {
  static const SdkComponent component{
      "platform_tools", "platform-tools", std::nullopt, platform_tools_fallback_urls,
      {"platform-tools"}, {"platform-tools", "adb"}, false,
      "platform-tools.zip", "platform-tools-extract", &platform_tools_layout(), true};
  return component;
}

const SdkComponent& emulator_spec() {
  static const SdkComponent component{
      "emulator", "emulator", "x64", emulator_fallback_urls,
      {"emulator"}, {"emulator", "emulator"}, false,
      "emulator.zip", "emulator-extract", &emulator_layout(), true};
  return component;
}

SdkInstalls::SdkInstalls(app::App& app) {
  app.on_shutdown([this] { stop(); });
}

SdkInstalls& SdkInstalls::of(app::App& app) {
  return app.state_or_make<SdkInstalls>(app);
}

bool SdkInstalls::begin(const std::string& component) {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.insert(component).second;
}

void SdkInstalls::end(const std::string& component) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_.erase(component);
}

json::Json install_sdk_component(app::App& app, const SdkComponent& component) {
  auto report = [&](const std::string& text) {
    emit_sdk_download_progress(app, component.component, "error", std::nullopt, std::nullopt,
                               std::nullopt, text);
    return error_reply(text);
  };
  fs::path sdk;
  try {
    sdk = resolve_android_sdk_dir(app);
  } catch (const util::Error& e) {
    return report(e.what());
  }
  fs::path target = under(sdk, component.target);
  fs::path downloads = sdk / ".downloads";
  fs::path archive = downloads / component.archive_file;
  fs::path extract_dir = downloads / component.extract_folder;

  if (is_installed(component, sdk)) {
    emit_sdk_download_progress(app, component.component, "done", std::nullopt, std::nullopt, 100.0);
    return path_reply(target);
  }

  auto& installs = SdkInstalls::of(app);
  if (!installs.begin(component.component))
    return error_reply(component.layout->label + " 正在安装中，请等待当前安装完成");
  struct End {
    SdkInstalls& installs;
    const std::string& component;
    ~End() { installs.end(component); }
  } end{installs, component.component};

  std::error_code ignored;
  if (component.remove_target_first &&
      fs::symlink_status(target, ignored).type() != fs::file_type::not_found)
    fs::remove_all(target, ignored);
  app::create_private_folder(sdk);
  std::error_code made;
  fs::create_directories(downloads, made);
  if (made)
    return report("创建下载目录失败 " + downloads.string() + ": " + util::os_error_text(made));
  fs::remove_all(extract_dir, ignored);

  try {
    auto candidates = collect_component_archive_urls(component.package_path, component.host_arch,
                                                     component.fallbacks());
    download_sdk_archive(app, component.component, candidates, archive, &installs.stopping());
  } catch (const util::Error& e) {
    return report(e.what());
  }

  std::optional<std::string> failure;
  try {
    failure = app::run_blocking_or(
        app,
        [&]() -> std::optional<std::string> {
          try {
            extract_tool(*component.layout, extract_dir, archive, target);
            return std::nullopt;
          } catch (const util::Error& e) {
            return std::string(e.what());
          }
        },
        [](const std::string& text) -> std::optional<std::string> { return "解压任务失败: " + text; });
  } catch (const std::exception& e) {
    failure = std::string("解压任务失败: ") + app::failure_text(e);
  }
  fs::remove(archive, ignored);
  fs::remove_all(extract_dir, ignored);
  if (failure) return report(*failure);

  emit_sdk_download_progress(app, component.component, "done", std::nullopt, std::nullopt, 100.0);
  return path_reply(target);
}

}  // namespace halcyra::android_sdk

namespace halcyra::android_sdk {

std::string normalize_platform_version(const std::optional<std::string>& version) {
  std::string v = version ? std::string(util::trim_unicode(*version)) : "35";
  while (v.starts_with("android-")) v.erase(0, 8);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
    throw util::Error("Platform version 必须是数字，例如 35");
  return v;
}

std::vector<ArchiveCandidate> platform_fallback_urls(const std::string& version) {
  std::vector<ArchiveCandidate> out;
  for (const char* revision : {"05", "04", "03", "02", "01"})
    for (auto& c : fallback_candidates("platform-" + version + "_r" + revision + ".zip"))
      out.push_back(std::move(c));
  return out;
}

json::Json install_sdk_platform(app::App& app, const std::optional<std::string>& requested) {
  const std::string component = "sdk_platforms";
  auto report = [&](const std::string& text) {
    emit_sdk_download_progress(app, component, "error", std::nullopt, std::nullopt, std::nullopt,
                               text);
    return error_reply(text);
  };
  std::string version;
  fs::path sdk;
  try {
    version = normalize_platform_version(requested);
    sdk = resolve_android_sdk_dir(app);
  } catch (const util::Error& e) {
    return report(e.what());
  }
  fs::path platforms = sdk / "platforms";
  fs::path folder = platforms / ("android-" + version);
  fs::path downloads = sdk / ".downloads";
  fs::path archive = downloads / ("platform-" + version + ".zip");
  fs::path extract_dir = downloads / ("platform-" + version + "-extract");
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
    emit_sdk_download_progress(app, component, "done", std::nullopt, std::nullopt, 100.0);
    return path_reply(folder);
  }
  auto& installs = SdkInstalls::of(app);
  const std::string key = component + ":" + version;
  if (!installs.begin(key)) return error_reply("SDK Platform " + version + " 正在安装中，请等待当前安装完成");
  struct End {
    SdkInstalls& installs;
    const std::string& key;
    ~End() { installs.end(key); }
  } end{installs, key};

  app::create_private_folder(sdk);
  fs::create_directories(downloads, ec);
  if (ec) return report("创建下载目录失败 " + downloads.string() + ": " + util::os_error_text(ec));
  fs::create_directories(platforms, ec);
  if (ec)
    return report("创建 SDK Platform 目录失败 " + platforms.string() + ": " +
                  util::os_error_text(ec));

  try {
    // Any archive the manifests name for the package (platforms are not host-specific).
    std::vector<ArchiveCandidate> list;
    for (const auto& base : sdk_repository_bases())
      for (const char* name : {"repository2-3.xml", "repository2-1.xml"})
        if (auto manifest = fetch_repository_manifest(base, name))
          for (const auto& archives :
               find_remote_packages(*manifest, "platforms;android-" + version))
            if (!archives.empty() && archives.front().url)
              list.push_back(
                  {join_repository_url(base, *archives.front().url), archives.front().sha1});
    for (auto& c : platform_fallback_urls(version)) list.push_back(std::move(c));
    std::vector<ArchiveCandidate> candidates;
    for (auto& c : list)
      if (candidates.empty() || candidates.back().url != c.url) candidates.push_back(std::move(c));
    download_sdk_archive(app, component, candidates, archive, &installs.stopping());
  } catch (const util::Error& e) {
    return report(e.what());
  }
  std::optional<std::string> failure = app::run_blocking_or(
      app,
      [&]() -> std::optional<std::string> {
        try {
          extract_sdk_platform(archive, extract_dir, folder);
          return std::nullopt;
        } catch (const util::Error& e) {
          return std::string(e.what());
        }
      },
      [](const std::string& text) -> std::optional<std::string> { return "解压任务失败: " + text; });
  // Refused or placed, the archive has served: a refused one is not left in ".downloads".
  fs::remove(archive, ec);
  fs::remove_all(extract_dir, ec);
  if (failure) return report(*failure);
  emit_sdk_download_progress(app, component, "done", std::nullopt, std::nullopt, 100.0);
  return path_reply(folder);
}

}  // namespace halcyra::android_sdk
