#include "app/setup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/external_open.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/store_files.hpp"
#include "app/window_chrome.hpp"
#include "platform/process/child_folder.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/containment.hpp"
#include "platform/desktop/deep_link.hpp"
#include "platform/desktop/single_instance.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::app {

void StartupSteps::add(StartupStep step) {
  for (const auto& existing : steps_) {
    if (existing.name == step.name)
      throw std::logic_error("start-up step registered twice: " + step.name);
    if (existing.phase == step.phase && existing.rank == step.rank)
      throw std::logic_error("start-up steps " + existing.name + " and " + step.name +
                             " share a rank");
  }
  steps_.push_back(std::move(step));
}

std::vector<const StartupStep*> StartupSteps::in_phase(StartupPhase phase) const {
  std::vector<const StartupStep*> out;
  for (const auto& step : steps_)
    if (step.phase == phase) out.push_back(&step);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->rank < b->rank; });
  return out;
}

void StartupSteps::set_deep_link_handler(
    std::function<void(App&, const std::string& url)> handler) {
  deep_link_handler_ = std::move(handler);
}

void create_private_folder(const std::filesystem::path& folder) {
  // Made one level at a time so that every folder made here, parents included, is 0700;
  // folders that exist already keep their mode. A failure shows up at the first file opened
  // inside.
  std::error_code ignored;
  if (folder.empty() || std::filesystem::exists(folder, ignored)) return;
  if (folder.has_parent_path() && folder.parent_path() != folder)
    create_private_folder(folder.parent_path());
  ::mkdir(folder.c_str(), 0700);
}

void warn_on_failure(const std::string& prefix, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    log::warn(prefix + failure_text(e));
  }
}

namespace {

std::string error_text(const std::system_error& e) { return util::os_error_text(e.code()); }

void handle_url_in_task(App& app, const StartupSteps* steps, std::string url,
                        const char* failure_prefix) {
  if (!steps || !steps->deep_link_handler()) return;
  app.spawn([&app, steps, url = std::move(url), failure_prefix] {
    try {
      steps->deep_link_handler()(app, url);
    } catch (const std::exception& e) {
      log::error(std::string(failure_prefix) + failure_text(e));
    }
  });
}

void run_phase(App& app, const StartupSteps* steps, StartupPhase phase) {
  if (!steps) return;
  for (const StartupStep* step : steps->in_phase(phase)) step->run(app);
}

}  // namespace

void install_deep_link_listener(App& app, const StartupSteps* steps) {
  app.events().listen("deep-link://new-url", [&app, steps](const json::Json& payload) {
    if (!payload.is_array()) return;
    for (const auto& url : payload) {
      if (!url.is_string()) return;
    }
    for (const auto& url : payload) {
      std::string text = url.get<std::string>();
      log::info("deep link received (on_open_url): " + platform::url_without_query(text));
      handle_url_in_task(app, steps, text, "oauth callback handle failed: ");
    }
  });
}

void run_setup_hook(App& app, const SetupOptions& options) {
  const std::filesystem::path& data_dir = app.paths().data_dir();
  if (data_dir.empty()) throw FatalStartupError("Failed to resolve app data dir: no data folder");
  if (!options.folder_lock || !options.folder_lock->guards(data_dir))
    throw FatalStartupError("the data folder " + data_dir.string() +
                            " is not locked by this process");

  create_private_folder(data_dir);
  create_private_folder(app.paths().log_dir());
  // A save that can only be written in place keeps the older content here until it is flushed,
  // and every temporary a kill would leave (a hidden tree, a scratch folder) is recorded here.
  util::set_older_copies_folder(data_dir / "recovery");
  // A child's run folder goes here only where every other place is too long for its sockets.
  platform::set_child_run_fallback(data_dir / "run");
  platform::set_containment_folder(data_dir);

  try {
    log::install_file_logger(app.paths().log_file(), options.truncate_log);
  } catch (const std::system_error& e) {
    throw FatalStartupError("Failed to create log file: " + error_text(e));
  } catch (const std::logic_error& e) {
    throw FatalStartupError(std::string("Failed to initialize logger: ") + failure_text(e));
  }
  log::info("Ferrowind starting, log dir: " + app.paths().log_dir().string());
  // What a dead back end's programs may still be writing (a git's reset) ends first, then the
  // saves a kill interrupted are settled before anything reads the files they wrote.
  for (const std::string& line : platform::end_what_dead_back_ends_left()) log::warn(line);
  recover_interrupted_writes();
  run_phase(app, options.steps, StartupPhase::Data);

  if (!options.background_services) return;
  // Off the start's path: the data folder holds large trees (runtimes, models, downloads), and a
  // one-off command run in-process leaves the sweep to the next long-running start.
  app.spawn([folder = std::filesystem::path(data_dir)] {
    sweep_interrupted_replacements(folder);
  });

  run_phase(app, options.steps, StartupPhase::Service);
  log::info("global shortcuts initialized");

  apply_window_chrome_to_all(app);
  log::info("native window chrome initialized");

  run_phase(app, options.steps, StartupPhase::Late);

  if (options.deep_links) {
    if (options.register_deep_links) {
      try {
        options.deep_links->register_all(platform::current_executable());
      } catch (const std::exception& e) {
        log::warn(std::string("deep link register_all failed: ") + failure_text(e));
      }
    }
    install_deep_link_listener(app, options.steps);
    for (const auto& url : options.deep_links->urls_in(options.args)) {
      log::info("deep link received (get_current): " + platform::url_without_query(url));
      handle_url_in_task(app, options.steps, url, "oauth callback handle failed from launch url: ");
    }
  }

  std::vector<std::string> paths;
  for (const auto& arg : options.args)
    if (auto path = path_from_argument(arg)) paths.push_back(*path);
  handle_external_open(app, paths);
}

}  // namespace halcyra::app
