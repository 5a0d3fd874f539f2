#include "features/android_sdk/sdk_tools.hpp"

#include <csignal>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/app.hpp"
#include "features/android_sdk/sdk_paths.hpp"
#include "platform/process/start_failure.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"

namespace halcyra::android_sdk {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

// The standard error when it says something, else the standard output.
std::string detail_of(const std::string& out, const std::string& err) {
  std::string e = trimmed(util::to_valid_utf8(err));
  return e.empty() ? trimmed(util::to_valid_utf8(out)) : e;
}

struct ToolRun {
  int exit_code;
  std::string out;
  std::string err;
};

std::string tool_name(const fs::path& program) { return program.filename().string(); }

// The failure of a run its limit or its stop ended, with what the tool said.
[[noreturn]] void throw_ended(const fs::path& program, bool timed_out,
                              std::chrono::milliseconds limit, const std::string& err,
                              const std::string& out) {
  if (timed_out)
    throw util::Error(tool_name(program) + " 运行" +
                      platform::time_limit_failure_text(limit, err, out));
  throw platform::ChildStoppedError(tool_name(program) + " 已随调用结束而停止",
                                    tool_name(program), err, out);
}

// Runs a tool to its end within the limit, ended by stop_fd; a start failure throws util::Error
// with the prefix, the limit and the stop throw_ended's.
ToolRun run_tool(const fs::path& program, const fs::path& sdk, std::vector<std::string> args,
                 const std::optional<std::string>& input, const std::string& start_prefix,
                 std::chrono::milliseconds limit, int stop_fd) {
  platform::ChildResult result;
  try {
    auto options = sdk_tool_command(program, sdk, std::move(args));
    options.terminate_grace = kSdkToolEndGrace;
    result = platform::run_child_to_end(std::move(options), input, limit, stop_fd);
  } catch (const std::system_error& e) {
    throw util::Error(start_prefix + util::os_error_text(e.code()));
  } catch (const util::Error& e) {
    throw util::Error(start_prefix + e.what());
  }
  if (result.timed_out || result.stopped)
    throw_ended(program, result.timed_out, limit, result.stderr_bytes, result.stdout_bytes);
  return {result.exit_code, std::move(result.stdout_bytes), std::move(result.stderr_bytes)};
}

void emit_install(app::App& app, const std::string& type, double percent,
                  const std::string& package, std::optional<std::string> message = std::nullopt) {
  try {
    app.emit(kInstallProgressEvent,
             json::encode(InstallProgress{type, percent, package, std::move(message)}));
  } catch (const std::exception&) {
  }
}

std::string sdk_root_arg(const fs::path& sdk) { return "--sdk_root=" + sdk.string(); }

bool plain_folder_name(const std::string& part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

// ---- system images ----

SystemImages parse_system_image_list(std::string_view output) {
  enum class Section { None, Installed, Available } section = Section::None;
  SystemImages images;
  for (std::string_view line : util::split(output, '\n')) {
    std::string l = trimmed(line);
    if (l.starts_with("Installed packages:")) {
      section = Section::Installed;
    } else if (l.starts_with("Available Packages:")) {
      section = Section::Available;
    } else if (l.starts_with("Available Updates:")) {
      section = Section::None;
    } else if (l.starts_with("system-images;")) {
      std::string path = trimmed(std::string_view(l).substr(0, l.find('|')));
      if (section == Section::Installed) images.installed.push_back(path);
      if (section == Section::Available) images.available.push_back(path);
    }
  }
  for (auto* list : {&images.installed, &images.available}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return images;
}

SystemImages list_system_images(const fs::path& sdkmanager, const fs::path& sdk, int stop_fd) {
  auto run = run_tool(sdkmanager, sdk, {sdk_root_arg(sdk), "--list"}, std::nullopt,
                      "执行 sdkmanager --list 失败: ", kSdkManagerListLimit, stop_fd);
  if (run.exit_code != 0)
    throw util::Error("sdkmanager --list 执行失败: " + detail_of(run.out, run.err));
  return parse_system_image_list(util::to_valid_utf8(run.out));
}

std::optional<double> parse_progress_percent(std::string_view text) {
  auto percent = text.find('%');
  if (percent == std::string_view::npos) return std::nullopt;
  std::size_t start = percent;
  while (start > 0 &&
         ((text[start - 1] >= '0' && text[start - 1] <= '9') || text[start - 1] == '.'))
    --start;
  // Digits with at most one point; a run of hundreds of digits reads as infinity.
  auto value = util::parse_double(text.substr(start, percent - start), util::BeyondRange::round);
  if (!value) return std::nullopt;
  return std::clamp(*value, 0.0, 100.0);
}

bool is_damaged_download_error(std::string_view text) {
  std::string lower = util::to_ascii_lower(text);
  for (const char* marker : {"seekablebytechannel", "zip", "read timed out", "connection reset",
                             "unexpected end", "premature eof"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::vector<std::string> clear_sdkmanager_caches(const fs::path& sdk, const std::string& package) {
  std::vector<fs::path> candidates = {sdk / ".temp", sdk / "temp"};
  auto parts = util::split(package, ';');
  if (parts.size() == 4 && parts[0] == "system-images" &&
      plain_folder_name(std::string(parts[1])) && plain_folder_name(std::string(parts[2])) &&
      plain_folder_name(std::string(parts[3])))
    candidates.push_back(sdk / "system-images" / std::string(parts[1]) / std::string(parts[2]) /
                         std::string(parts[3]));
  std::vector<std::string> removed;
  for (const auto& folder : candidates) {
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) continue;
    fs::remove_all(folder, ec);
    if (!ec) removed.push_back(folder.string());
  }
  return removed;
}

void install_system_image(app::App& app, const fs::path& sdkmanager, const fs::path& sdk,
                          const std::string& package, int stop_fd) {
  emit_install(app, "start", 0, package);
  std::string out;
  platform::LineRunResult result;
  try {
    auto options = sdk_tool_command(sdkmanager, sdk, {sdk_root_arg(sdk), "--verbose", package});
    options.stop_fd = stop_fd;
    options.terminate_grace = kSdkToolEndGrace;
    result = platform::run_child_lines(
        std::move(options),
        [&](std::string_view line) {
          if (auto percent = parse_progress_percent(util::to_valid_utf8(line)))
            emit_install(app, "progress", *percent, package);
          if (out.size() < (1u << 20)) {
            out.append(line);
            out += '\n';
          }
          return true;
        },
        1 << 20, std::string("y\ny\ny\ny\ny\n"), true, kSdkInstallLimit);
  } catch (const std::system_error& e) {
    throw util::Error("启动 sdkmanager 安装失败: " + util::os_error_text(e.code()));
  } catch (const util::Error& e) {
    throw util::Error(std::string("启动 sdkmanager 安装失败: ") + e.what());
  }
  if (result.timed_out || result.stop_ended)
    throw_ended(sdkmanager, result.timed_out, kSdkInstallLimit, result.stderr_bytes, out);
  if (result.exit_code != 0)
    throw util::Error("安装 system image 失败: " + detail_of(out, result.stderr_bytes));
  emit_install(app, "done", 100, package);
}

void install_system_image_with_retry(app::App& app, const fs::path& sdkmanager, const fs::path& sdk,
                                     const std::string& package, int stop_fd) {
  std::string first;
  try {
    install_system_image(app, sdkmanager, sdk, package, stop_fd);
    return;
  } catch (const platform::ChildStoppedError&) {
    throw;
  } catch (const util::Error& e) {
    first = e.what();
  }
  if (!is_damaged_download_error(first)) throw util::Error(first);
  auto removed = clear_sdkmanager_caches(sdk, package);
  std::string notice = "下载包可能已损坏，正在重试";
  if (!removed.empty()) {
    notice = "下载包可能已损坏，已清理缓存并重试: ";
    for (std::size_t i = 0; i < removed.size(); ++i) notice += (i ? ", " : "") + removed[i];
  }
  emit_install(app, "progress", 0, package, notice);
  try {
    install_system_image(app, sdkmanager, sdk, package, stop_fd);
  } catch (const util::Error& e) {
    throw util::Error(first + "\n重试后仍失败: " + e.what());
  }
}

// ---- virtual devices ----

std::vector<std::string> parse_listing(std::string_view output, bool drop_loading) {
  std::vector<std::string> names;
  for (std::string_view line : util::split(output, '\n')) {
    std::string l = trimmed(line);
    if (l.empty() || (drop_loading && l.starts_with("Loading"))) continue;
    names.push_back(std::move(l));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> list_avds(const fs::path& emulator, const fs::path& sdk, int stop_fd) {
  auto run = run_tool(emulator, sdk, {"-list-avds"}, std::nullopt, "执行 emulator -list-avds 失败: ",
                      kSdkToolLimit, stop_fd);
  if (run.exit_code != 0)
    throw util::Error("emulator -list-avds 执行失败: " + detail_of(run.out, run.err));
  return parse_listing(util::to_valid_utf8(run.out), false);
}

std::vector<std::string> list_device_profiles(const fs::path& avdmanager, const fs::path& sdk,
                                              int stop_fd) {
  auto run = run_tool(avdmanager, sdk, {"list", "device", "-c"}, std::nullopt,
                      "执行 avdmanager list device 失败: ", kSdkToolLimit, stop_fd);
  if (run.exit_code != 0)
    throw util::Error("avdmanager list device 执行失败: " + detail_of(run.out, run.err));
  return parse_listing(util::to_valid_utf8(run.out), true);
}

void delete_avd(const fs::path& avdmanager, const fs::path& sdk, const std::string& name,
                int stop_fd) {
  auto run = run_tool(avdmanager, sdk, {"delete", "avd", "-n", name}, std::nullopt,
                      "执行 avdmanager delete avd 失败: ", kSdkToolLimit, stop_fd);
  if (run.exit_code != 0) throw util::Error("删除 AVD 失败: " + detail_of(run.out, run.err));
}

void create_avd(const fs::path& avdmanager, const fs::path& sdk, const std::string& name,
                const std::string& package, const std::optional<std::string>& device_id,
                int stop_fd) {
  std::vector<std::string> args = {"create", "avd", "-n", name, "-k", package, "--force"};
  if (device_id && !trimmed(*device_id).empty()) {
    args.push_back("-d");
    args.push_back(trimmed(*device_id));
  }
  auto run = run_tool(avdmanager, sdk, std::move(args), std::string("no\n"),
                      "启动 avdmanager create avd 失败: ", kSdkToolLimit, stop_fd);
  if (run.exit_code != 0) throw util::Error("创建 AVD 失败: " + detail_of(run.out, run.err));
}

void create_avd_task(app::App& app, const fs::path& sdkmanager, const fs::path& avdmanager,
                     const fs::path& sdk, const std::string& name, const std::string& package,
                     const std::optional<std::string>& device_id, int stop_fd) {
  auto images = list_system_images(sdkmanager, sdk, stop_fd);
  if (std::find(images.installed.begin(), images.installed.end(), package) ==
      images.installed.end())
    install_system_image(app, sdkmanager, sdk, package, stop_fd);
  create_avd(avdmanager, sdk, name, package, device_id, stop_fd);
}

// ---- emulators ----

EmulatorRegistry::EmulatorRegistry(app::App& app) {
  app.on_shutdown([this] { end_all(); });
}

EmulatorRegistry& EmulatorRegistry::of(app::App& app) {
  return app.state_or_make<EmulatorRegistry>(app);
}

void EmulatorRegistry::prune_locked() {
  for (auto it = running_.begin(); it != running_.end();) {
    bool ended = true;
    try {
      ended = it->second.child->try_wait().has_value();  // reaps one that ended
    } catch (const std::system_error&) {
    }
    it = ended ? running_.erase(it) : std::next(it);
  }
}

std::vector<std::pair<std::string, RunningEmulator>> EmulatorRegistry::list() {
  std::lock_guard<std::mutex> lock(mutex_);
  prune_locked();
  std::vector<std::pair<std::string, RunningEmulator>> out;
  for (const auto& [name, entry] : running_) out.emplace_back(name, entry.record);
  return out;
}

StartAvdResult EmulatorRegistry::start(const fs::path& emulator, const fs::path& sdk,
                                       const std::string& avd,
                                       const std::vector<std::string>& extra_args) {
  const std::string path_text = util::to_valid_utf8(emulator.string());
  for (const auto& [name, record] : list())
    if (name == avd) return {path_text, record.pid, record.startedAt, record.command, true};

  std::vector<std::string> args = {"-avd", avd};
  for (const auto& extra : extra_args)
    if (!util::trim_unicode(extra).empty()) args.push_back(extra);
  std::string command = path_text;
  for (const auto& arg : args) command += " " + arg;

  std::shared_ptr<platform::ChildProcess> child;
  try {
    auto options = sdk_tool_command(emulator, sdk, args);
    options.discard_output = true;
    options.group = platform::ChildOptions::Group::NewGroup;
    child = std::make_shared<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    throw util::Error("启动 Android Emulator 失败: " + util::os_error_text(e.code()));
  }
  auto now = util::unix_millis();
  RunningEmulator record{static_cast<std::uint32_t>(child->pid()),
                         now > 0 ? static_cast<std::uint64_t>(now) : 0, command};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_[avd] = Entry{record, child};
  }
  return {path_text, record.pid, record.startedAt, record.command, false};
}

void EmulatorRegistry::stop(const std::string& avd) {
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(avd);
    if (it == running_.end()) return;
    entry = std::move(it->second);
    running_.erase(it);
  }
  try {
    if (entry.child->try_wait()) return;  // ended already
  } catch (const std::system_error&) {
    return;
  }
  if (int error = entry.child->kill_group(SIGKILL); error != 0 && error != ESRCH)
    throw util::Error("停止 emulator 进程失败，pid=" + std::to_string(entry.record.pid));
  try {
    entry.child->wait();
  } catch (const std::system_error&) {
  }
}

void EmulatorRegistry::end_all() {
  std::map<std::string, Entry> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(running_);
  }
  for (auto& [name, entry] : all) {
    entry.child->kill_group(SIGKILL);
    try {
      entry.child->wait();
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace halcyra::android_sdk
