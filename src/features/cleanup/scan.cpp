#include "features/cleanup/scan.hpp"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <thread>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/cleanup/classify.hpp"
#include "features/cleanup/mft.hpp"
#include "features/cleanup/walk.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"

namespace halcyra::cleanup {

ScanTree run_scan(const std::string& root, std::optional<ScanTree> reusable,
                  const ScanOptions& options, ScanProgress& progress,
                  const std::atomic<bool>& cancel) {
  char buffer[PATH_MAX];
  if (!::realpath(root.c_str(), buffer)) throw util::Error("打不开目录: " + util::os_error_text(errno));
  std::string canonical = buffer;
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw util::Error("扫描目标不是目录");
  std::optional<ScanTree> tree;
  if (!options.follow_links && !options.cross_volume) {
    if (auto entries = read_master_file_table(canonical, &cancel))
      tree = build_mft_tree(canonical, *entries, options.apparent_size, options.include_hidden,
                            progress, cancel);
  }
  if (tree) {
    roll_up(tree->root, options.workers);
    classify_tree(*tree);
    return std::move(*tree);
  }
  // The walk's workers roll the folders up as they end and classify the tree afterwards.
  WalkOptions walk_options = options;
  walk_options.finish = true;
  return walk_tree(canonical, std::move(reusable), walk_options, progress, cancel);
}

unsigned scan_workers(std::uint32_t threads) {
  if (threads != 0) return threads;
  // One walker a processor, at most 8 unless the caller asks for more: a scan left to choose
  // does not take every core of a large machine away from the user's own work.
  unsigned offered = std::thread::hardware_concurrency();
  if (offered == 0) return 4;
  return std::min(offered, 8u);
}

namespace {

// Lets the progress thread leave its 400 ms pause as soon as the scan has ended.
struct ScanRun {
  ScanProgress progress;
  std::mutex mutex;
  std::condition_variable ended;
};

void publish(app::App& app, CleanupRegistry& registry, ScanRun& run, std::uint64_t generation,
             std::optional<ScanTree> tree, const std::string& error) {
  auto locked = registry.try_lock();
  if (!locked) return;
  CleanupState& state = **locked;
  if (state.generation != generation) return;
  ScanStatus& status = state.status;
  status.scanning = false;
  status.finished = true;
  if (!tree) {
    state.tree.reset();
    status.cancelled = error == kCancelledText;
    status.ready = false;
    status.message = error;
  } else {
    for (auto it = state.marks.begin(); it != state.marks.end();) {
      if (auto found = find_node(*tree, it->first)) {
        it->second.name = found->node->name;
        it->second.bytes = found->node->bytes;
        it->second.isDir = found->node->is_dir;
        ++it;
      } else {
        it = state.marks.erase(it);
      }
    }
    status.files = tree->root.files;
    status.dirs = tree->root.dirs;
    status.bytes = tree->root.bytes;
    status.errors = run.progress.errors.load();
    status.cancelled = false;
    status.ready = true;
    status.current.clear();
    status.root = tree->root_path;
    status.message = status.errors == 0 ? std::string()
                                        : "有 " + std::to_string(status.errors) +
                                              " 个路径无法读取。" + first_scan_error(run.progress);
    state.root = tree->root_path;
    state.tree = std::move(tree);
  }
  ScanStatus copy = status;
  locked.reset();
  app.emit(kProgressEvent, json::encode(copy));
}

}  // namespace

ScanStatus start_scan(app::App& app, const ScanRequest& request) {
  std::string root = util::name_as_given(request.root);
  if (root.empty()) throw util::Error("请选择要扫描的目录");
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw util::Error("扫描目标不是目录");
  CleanupRegistry& registry = CleanupRegistry::of(app);
  std::optional<ScanTree> reusable;
  // The tree that is not reused is taken apart by the progress thread after its first event,
  // while the scan runs, not here: a large one would hold the event loop and the state's lock.
  std::optional<ScanTree> dropped;
  ScanStatus status;
  std::uint64_t generation;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto state = registry.lock();
    if (state->cancel) state->cancel->store(true);
    if (state->generation != std::numeric_limits<std::uint64_t>::max()) ++state->generation;
    generation = state->generation;
    state->root = root;
    if (state->tree && path_inside(state->tree->root_path, root)) reusable = std::move(state->tree);
    else dropped = std::move(state->tree);
    state->tree.reset();
    status.generation = generation;
    status.root = root;
    status.scanning = true;
    status.apparentSize = request.apparentSize;
    status.includeHidden = request.includeHidden;
    state->status = status;
    state->cancel = cancel;
  }
  auto run = std::make_shared<ScanRun>();

  // Ends the scan: the progress thread stops, and the result goes to the state when no newer
  // scan has started.
  auto finish = [&app, &registry, run, generation](std::optional<ScanTree> tree,
                                                   const std::string& error) {
    {
      std::lock_guard<std::mutex> lock(run->mutex);
      run->progress.done.store(true);
    }
    run->ended.notify_all();
    publish(app, registry, *run, generation, std::move(tree), error);
  };

  auto progress_ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread progress_thread([&app, run, status, progress_ended,
                                 dropped = std::move(dropped)]() mutable {
      ScanProgress& p = run->progress;
      bool first = true;
      // Each live event is sent under the run's lock, which the end takes to say it is done
      // before it publishes the result: no live event can come after the result's.
      std::unique_lock<std::mutex> lock(run->mutex);
      while (!p.done.load()) {
        ScanStatus live = status;
        live.cancelled = p.cancelled.load();
        live.files = p.files.load();
        live.dirs = p.dirs.load();
        live.bytes = p.bytes.load();
        live.errors = p.errors.load();
        live.message = live.cancelled ? kCancelledText : "";
        live.current = scan_current(p);
        app.emit(kProgressEvent, json::encode(live));
        if (first) {
          first = false;
          lock.unlock();
          dropped.reset();
          lock.lock();
        }
        run->ended.wait_for(lock, std::chrono::milliseconds(400), [&] { return p.done.load(); });
      }
      lock.unlock();
      progress_ended->store(true);
    });
    registry.keep_thread(std::move(progress_thread), progress_ended);
  } catch (const std::system_error&) {
    // No progress events for this scan; its end is still published.
  }

  auto scan_ended = std::make_shared<std::atomic<bool>>(false);
  ScanOptions options{scan_workers(request.threads), request.apparentSize, request.includeHidden,
                      request.followLinks, request.crossVolume};
  try {
    std::thread scan_thread([finish, run, cancel, root, options, reusable = std::move(reusable),
                             scan_ended]() mutable {
      std::optional<ScanTree> tree;
      std::string error;
      try {
        tree = run_scan(root, std::move(reusable), options, run->progress, *cancel);
      } catch (const std::exception& e) {
        error = app::failure_text(e);
      }
      finish(std::move(tree), error);
      scan_ended->store(true);
    });
    registry.keep_thread(std::move(scan_thread), scan_ended);
  } catch (const std::system_error& e) {
    finish(std::nullopt, std::string("扫描线程创建失败: ") + e.what());
  }
  return status;
}

}  // namespace halcyra::cleanup
