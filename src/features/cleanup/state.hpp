// The disk cleanup's one process-wide state behind one lock: the latest scan's root, status
// and tree, the user's marks and the bookkeeping of the running scan; the records that
// describe a scan and its live progress; volumes and free space.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/errors.hpp"
#include "app/poison_mutex.hpp"
#include "features/cleanup/scan_tree.hpp"
#include "json/record.hpp"
#include "util/error.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::cleanup {

inline constexpr const char* kLockBrokenText = "清理工具状态锁已损坏";
inline constexpr const char* kNoScanText = "还没有扫描结果";
inline constexpr const char* kNotInScanText = "这个路径不在本次扫描里";
inline constexpr const char* kCancelledText = "已取消扫描";

struct ScanRequest {
  std::string root;
  bool apparentSize = false;
  bool includeHidden = false;
  std::uint32_t threads = 0;
  bool followLinks = false;
  bool crossVolume = false;
};

struct ScanStatus {
  std::uint64_t generation = 0;
  std::string root;
  bool scanning = false;
  bool finished = false;
  bool cancelled = false;
  bool ready = false;
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  std::string message;
  std::string current;
  bool apparentSize = false;
  bool includeHidden = true;
};

struct MarkedEntry {
  std::string path;
  std::string name;
  std::uint64_t bytes = 0;
  bool isDir = false;
};

struct CleanupVolume {
  std::string path;
  std::string label;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

struct VolumeSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

// The live counters of one scan, shared by its threads.
struct ScanProgress {
  std::mutex current_mutex;
  std::string current;
  std::mutex errors_mutex;
  std::vector<std::string> error_texts;  // the first 20
  std::atomic<std::uint64_t> files{0}, dirs{0}, bytes{0}, errors{0};
  std::atomic<bool> done{false};
  std::atomic<bool> cancelled{false};
};

void set_scan_current(ScanProgress& progress, std::string path);
void record_scan_error(ScanProgress& progress, std::string text);
std::string first_scan_error(ScanProgress& progress);
std::string scan_current(ScanProgress& progress);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct CleanupState {
  std::string root;
  ScanStatus status;
  std::optional<ScanTree> tree;
  // Keyed by path text; ordered so that the planner's "mark set order" is stable.
  std::map<std::string, MarkedEntry> marks;
  std::uint64_t generation = 0;
  CancelFlag cancel;
};

// The home folder: HOME, else USERPROFILE; an empty or missing value gives none.
std::optional<std::string> home_folder();
// The state's starting root: the home folder, else "/".
std::string initial_root();

// The registry that owns the state, its lock and the scan threads (joined when the
// application goes).
class CleanupRegistry {
 public:
  CleanupRegistry();
  ~CleanupRegistry();
  static CleanupRegistry& of(app::App& app);

  // The state, or a rejection with "清理工具状态锁已损坏".
  app::PoisonMutex<CleanupState>::Guard lock() { return state_.lock_or_reject(kLockBrokenText); }
  std::optional<app::PoisonMutex<CleanupState>::Guard> try_lock() {
    return state_.try_lock_value();
  }
  // Runs work on the locked state. A util::Error of work (a refused mark, a path outside the
  // scan) is an answer, not a failure inside the lock: it is rethrown as the command's
  // rejection after the lock is released, so the lock is not marked broken by it, nor by an
  // allocation that failed (app::PoisonMutex::with).
  template <class Work>
  auto with_state(Work&& work) -> decltype(work(std::declval<CleanupState&>())) {
    try {
      return state_.with_or_reject(kLockBrokenText, std::forward<Work>(work));
    } catch (const app::CommandError&) {
      throw;
    } catch (const util::Error& e) {
      throw app::CommandError(e.what());
    }
  }
  // Keeps a scan's thread until the application ends; finished ones are joined here.
  void keep_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> ended);

 private:
  app::PoisonMutex<CleanupState> state_;
  std::mutex threads_mutex_;
  struct Kept {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Kept> threads_;
};

// The space of the volume that holds the path; throws util::Error "读取剩余空间失败: …".
VolumeSpace disk_free_space(const std::string& path);
std::optional<CleanupVolume> volume_from_drive_root(const std::string& root);
// A field of the mount tables, whose blanks and the like are octal escapes ("\040").
std::string unescape_mount_field(const std::string& field);
// The mounted local volumes, smallest free space first.
std::vector<CleanupVolume> list_volumes();
std::string home_dir_or_fail();
std::string system_disk_root();

}  // namespace halcyra::cleanup

HALCYRA_RECORD(halcyra::cleanup::ScanRequest, "ScanRequest", field("root", &T::root),
               field("apparentSize", &T::apparentSize),
               field("includeHidden", &T::includeHidden),
               field("threads", &T::threads, kDefault),
               field("followLinks", &T::followLinks, kDefault),
               field("crossVolume", &T::crossVolume, kDefault));
HALCYRA_RECORD(halcyra::cleanup::ScanStatus, "ScanStatus", field("generation", &T::generation),
               field("root", &T::root), field("scanning", &T::scanning),
               field("finished", &T::finished), field("cancelled", &T::cancelled),
               field("ready", &T::ready), field("files", &T::files), field("dirs", &T::dirs),
               field("bytes", &T::bytes), field("errors", &T::errors),
               field("message", &T::message), field("current", &T::current),
               field("apparentSize", &T::apparentSize),
               field("includeHidden", &T::includeHidden));
HALCYRA_RECORD(halcyra::cleanup::MarkedEntry, "MarkedEntry", field("path", &T::path),
               field("name", &T::name), field("bytes", &T::bytes), field("isDir", &T::isDir));
HALCYRA_RECORD(halcyra::cleanup::CleanupVolume, "CleanupVolume", field("path", &T::path),
               field("label", &T::label), field("total", &T::total), field("free", &T::free));
