#include "features/cleanup/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_set>

#include "features/cleanup/classify.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

namespace halcyra::cleanup {

namespace {

struct FileKey {
  std::uint64_t device, inode;
  bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const {
    return std::hash<std::uint64_t>()(k.inode * 0x9E3779B97F4A7C15ULL ^ k.device);
  }
};

// A set split into shards so that workers rarely meet on one lock; insert() is the atomic
// test-and-insert (true when the key was new).
class ShardedSet {
 public:
  bool insert(FileKey key) {
    Shard& shard = shards_[FileKeyHash()(key) % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    return shard.keys.insert(key).second;
  }

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    std::mutex mutex;
    std::unordered_set<FileKey, FileKeyHash> keys;
  };
  std::array<Shard, kShards> shards_;
};

std::uint64_t modified_seconds(const struct stat& info) {
  return info.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(info.st_mtim.tv_sec) : 0;
}

std::uint64_t measured_size(const struct stat& info, bool apparent) {
  if (apparent) return static_cast<std::uint64_t>(info.st_size);
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// A folder whose subfolders are still being walked: the last of them to end rolls it up.
struct Folder {
  Folder(ScanNode* node, Folder* parent, std::size_t left)
      : node(node), parent(parent), left(left) {}
  ScanNode* node;
  Folder* parent;
  std::atomic<std::size_t> left;
};

struct FolderJob {
  ScanNode* node = nullptr;
  std::string path;
  Folder* parent = nullptr;  // the folder that holds this one, while the walk finishes the tree
  bool classify = false;     // classify the folder's children rather than list it
};

// A pool of workers with one deque each: a worker takes its own newest job first (depth
// first, warm caches) and steals the oldest job of another when its own runs dry.
class StealingPool {
 public:
  explicit StealingPool(unsigned workers) : queues_(workers) {}

  void push(unsigned worker, FolderJob job) {
    pending_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(queues_[worker].mutex);
      queues_[worker].jobs.push_back(std::move(job));
    }
    // Sequentially consistent with the sleeper's count and test, so that a job pushed while a
    // worker goes to sleep always wakes it.
    queued_.fetch_add(1);
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(idle_mutex_);
      idle_.notify_one();
    }
  }

  void run(const std::function<void(unsigned, FolderJob&)>& work) {
    std::vector<std::thread> threads;
    try {
      for (unsigned i = 1; i < queues_.size(); ++i)
        threads.emplace_back([this, i, &work] { worker(i, work); });
    } catch (const std::system_error& e) {
      stop_all();
      for (auto& t : threads) t.join();
      throw util::Error(std::string("扫描线程创建失败: ") + e.what());
    }
    worker(0, work);
    for (auto& t : threads) t.join();
  }

 private:
  bool take(unsigned self, FolderJob& out) {
    {
      auto& own = queues_[self];
      std::lock_guard<std::mutex> lock(own.mutex);
      if (!own.jobs.empty()) {
        out = std::move(own.jobs.back());
        own.jobs.pop_back();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        return true;
      }
    }
    for (std::size_t k = 1; k < queues_.size(); ++k) {
      auto& other = queues_[(self + k) % queues_.size()];
      std::lock_guard<std::mutex> lock(other.mutex);
      if (!other.jobs.empty()) {
        out = std::move(other.jobs.front());
        other.jobs.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }

  void worker(unsigned self, const std::function<void(unsigned, FolderJob&)>& work) {
    FolderJob job;
    for (;;) {
      if (take(self, job)) {
        work(self, job);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) stop_all();
        continue;
      }
      if (await_work()) continue;
      if (stopping_.load(std::memory_order_acquire)) return;
      std::unique_lock<std::mutex> lock(idle_mutex_);
      sleepers_.fetch_add(1);
      idle_.wait(lock, [this] { return stopped_ || queued_.load() > 0; });
      sleepers_.fetch_sub(1);
      if (stopped_) return;
    }
  }

  // A worker that finds nothing looks again for a moment before it sleeps: a sleeper is woken
  // a good part of a millisecond after the call (its processor woken too), as long as the first
  // folders of a walk or its last ones take, and the walk's end waits for every worker.
  // True when a job was queued meanwhile.
  bool await_work() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    do {
      for (int i = 0; i < 64; ++i) {
        if (queued_.load(std::memory_order_relaxed) > 0) return true;
        if (stopping_.load(std::memory_order_relaxed)) return false;
        util::spin_pause();
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  void stop_all() {
    stopping_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(idle_mutex_);
    stopped_ = true;
    idle_.notify_all();
  }

  struct Queue {
    std::mutex mutex;
    std::deque<FolderJob> jobs;
  };
  std::vector<Queue> queues_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> sleepers_{0};
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // stopped_, for the workers that have not gone to sleep
};

class Walk {
 public:
  Walk(const WalkOptions& options, ScanProgress& progress, const std::atomic<bool>& cancel,
       std::optional<ScanTree> reusable, dev_t root_device, unsigned workers)
      : options_(options),
        progress_(progress),
        cancel_(cancel),
        reusable_(std::move(reusable)),
        root_device_(root_device),
        folders_(workers),
        tallies_(workers) {}

  void set_root(ScanNode* root) { root_ = root; }

  ScanNode folder_node(std::string name, const struct stat& info) {
    ScanNode node = new_node(std::move(name), true, measured_size(info, options_.apparent_size),
                             modified_seconds(info), false);
    node.hidden = !node.name.empty() && node.name.front() == '.';
    return node;
  }

  // Marks a folder or a followed link as entered by its own identity; false when it was met
  // before (a loop through links ends there).
  bool first_visit(const struct stat& info) {
    return visited_.insert(
        {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
  }

  void run_job(StealingPool& pool, unsigned worker, FolderJob& job) {
    if (job.classify) return classify(pool, worker, *job.node);
    scan_folder(pool, worker, job);
  }

  void scan_folder(StealingPool& pool, unsigned worker, FolderJob& job) {
    if (cancel_.load(std::memory_order_relaxed)) {
      progress_.cancelled.store(true);
      cancelled_.store(true);
      return;
    }
    if (take_reusable(job)) {
      // Rolled up already by the scan that made it; classified again with the whole tree.
      complete(pool, worker, job.parent);
      return;
    }
    ScanNode& node = *job.node;
    int dir_fd = ::open(job.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (dir_fd < 0) {
      record_scan_error(progress_, job.path + ": " + util::os_error_text(errno));
      finish_folder(pool, worker, node, job.parent);
      return;
    }
    Tally& tally = tallies_[worker];
    ++tally.dirs;
    tally.bytes += node.own_bytes;
    note_current(job.path);

    std::vector<ScanNode>& children = node.children;
    // The subfolders to enter, by their place among the children (a folder met before is a
    // bare node, not entered).
    thread_local std::vector<std::size_t> subfolders;
    subfolders.clear();
    // The entries are read straight into this worker's buffer, a batch at a time: no
    // directory stream (and its allocation and extra queries) per folder.
    thread_local std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
      ssize_t got = ::getdents64(dir_fd, buffer.data(), buffer.size());
      if (got < 0) {
        record_scan_error(progress_, job.path + ": " + util::os_error_text(errno));
        break;
      }
      if (got == 0) break;
      // Room for the whole batch at once: a folder read in one batch is one allocation, and
      // no node is moved while its folder is being listed.
      std::size_t entries = 0;
      for (ssize_t pos = 0; pos < got; ++entries)
        pos += reinterpret_cast<const struct dirent64*>(buffer.data() + pos)->d_reclen;
      if (children.size() + entries > children.capacity())
        children.reserve(std::max(children.size() + entries, children.capacity() * 2));
      for (ssize_t pos = 0; pos < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + pos);
        pos += entry->d_reclen;
        const char* raw = entry->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        if (!options_.include_hidden && raw[0] == '.') continue;
        struct stat info {};
        if (::fstatat(dir_fd, raw, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          record_scan_error(progress_,
                            join_path(job.path, raw) + ": " + util::os_error_text(errno));
          continue;
        }
        std::string name = util::to_valid_utf8(raw);
        // The volume test and the visited test look at the entry itself: a followed link into
        // another volume is entered, the folders behind it on that volume are not; a link is
        // visited as itself, so the folder it leads to is still scanned under its own name.
        const struct stat own = info;
        if (S_ISLNK(info.st_mode)) {
          if (!options_.follow_links) {
            add_file(children, tally, std::move(name), info, job.path);
            continue;
          }
          // A link whose target is missing (or cannot be reached) is kept as a file, no error.
          struct stat target {};
          if (::fstatat(dir_fd, raw, &target, 0) == 0) info = target;
        }
        if (!S_ISDIR(info.st_mode)) {
          add_file(children, tally, std::move(name), info, job.path);
          continue;
        }
        if (!options_.cross_volume && own.st_dev != root_device_) continue;
        if (!first_visit(own)) {
          children.push_back(new_node(std::move(name), true, 0, 0, false));
          continue;
        }
        subfolders.push_back(children.size());
        children.push_back(folder_node(std::move(name), info));
      }
    }
    ::close(dir_fd);
    tally.flush_if_due(progress_);

    if (subfolders.empty()) return finish_folder(pool, worker, node, job.parent);
    Folder* self = nullptr;
    if (options_.finish) self = &folders_[worker].emplace_back(&node, job.parent, subfolders.size());
    // The jobs are made before the first is handed over: once the last one is, this folder may
    // be rolled up (its children sorted) by another worker at any time, and nothing of it is
    // touched after the pushes.
    thread_local std::vector<FolderJob> jobs;
    jobs.clear();
    for (std::size_t index : subfolders) {
      ScanNode& child = children[index];
      jobs.push_back({&child, join_path(job.path, child.name), self, false});
    }
    for (auto& j : jobs) pool.push(worker, std::move(j));
    jobs.clear();
  }

  // A worker's counts, handed to the shared progress now and then: eight walkers adding to
  // one counter for every folder would meet on its cache line all the time.
  struct alignas(64) Tally {
    std::uint64_t files = 0, dirs = 0, bytes = 0;
    std::chrono::steady_clock::time_point due{};

    void flush(ScanProgress& progress) {
      progress.files.fetch_add(files, std::memory_order_relaxed);
      progress.dirs.fetch_add(dirs, std::memory_order_relaxed);
      progress.bytes.fetch_add(bytes, std::memory_order_relaxed);
      files = dirs = bytes = 0;
    }
    // Often enough that the live figures (sent every 400 ms) never lag far behind.
    void flush_if_due(ScanProgress& progress) {
      auto now = std::chrono::steady_clock::now();
      if (now < due && files < 65536) return;
      flush(progress);
      due = now + std::chrono::milliseconds(20);
    }
  };

  void add_file(std::vector<ScanNode>& out, Tally& tally, std::string name,
                const struct stat& info, const std::string& folder) {
    std::uint64_t size = measured_size(info, options_.apparent_size);
    if (info.st_nlink >= 2 && !S_ISDIR(info.st_mode) &&
        !linked_.insert(
            {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}))
      size = 0;
    // The folder itself was named when it was entered; a large one names a file now and then.
    if (++tally.files % 1024 == 0) note_current(join_path(folder, name));
    tally.bytes += size;
    // Made in its place, as new_node would make it.
    ScanNode& node = out.emplace_back();
    node.name = std::move(name);
    node.bytes = size;
    node.files = 1;
    node.modified = modified_seconds(info);
    node.hidden = !node.name.empty() && node.name.front() == '.';
  }

  // The path being walked, for the live figures: set at most every 20 ms, not at every folder,
  // so that the walkers do not queue on its lock.
  void note_current(const std::string& path) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now < next_current_.load(std::memory_order_relaxed)) return;
    next_current_.store(now + std::chrono::nanoseconds(std::chrono::milliseconds(20)).count(),
                        std::memory_order_relaxed);
    set_scan_current(progress_, path);
  }

  // Hands every worker's remaining counts to the progress record, once the workers have ended.
  void flush_tallies() {
    for (auto& tally : tallies_) tally.flush(progress_);
  }

  bool cancelled() const { return cancelled_.load(); }

  // A folder with no subfolders left to walk: rolled up now, and its parent too when this
  // was the last of its subfolders.
  void finish_folder(StealingPool& pool, unsigned worker, ScanNode& node, Folder* parent) {
    if (!options_.finish) return;
    roll_up_folder(node);
    note_plain(node);
    complete(pool, worker, parent);
  }

  // A folder is plain below when neither it nor any folder in it may have a class of its own:
  // the classification leaves such a folder of the plain class alone, with all it holds (made
  // by this walk with the plain class). A bare folder node (met before) does not count as
  // plain.
  static void note_plain(ScanNode& folder) {
    for (const auto& child : folder.children)
      if (child.is_dir && !child.plain_below) {
        folder.plain_below = false;
        return;
      }
    folder.plain_below = !may_have_own_class(folder);
  }

  // One subfolder of `folder` has ended; the last one rolls it up and goes on upwards. When
  // the root is rolled up, the classification starts from it on the same workers.
  void complete(StealingPool& pool, unsigned worker, Folder* folder) {
    if (!options_.finish) return;
    while (folder) {
      if (folder->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      roll_up_folder(*folder->node);
      note_plain(*folder->node);
      folder = folder->parent;
    }
    root_->category = Category::Other;
    root_->reclaim = Reclaim::None;
    pool.push(worker, {root_, std::string(), nullptr, true});
  }

  void classify(StealingPool& pool, unsigned worker, ScanNode& folder) {
    classify_children(folder, &folder == root_);
    for (auto& child : folder.children)
      if (!child.children.empty() && !(child.plain_below && child.category == Category::Other &&
                                       child.reclaim == Reclaim::None))
        pool.push(worker, {&child, std::string(), nullptr, true});
  }

 private:
  bool take_reusable(FolderJob& job) {
    std::lock_guard<std::mutex> lock(reusable_mutex_);
    if (!reusable_ || !path_equals(reusable_->root_path, job.path)) return false;
    std::string name = std::move(job.node->name);
    *job.node = std::move(reusable_->root);
    job.node->name = std::move(name);
    reusable_.reset();
    return true;
  }

  const WalkOptions& options_;
  ScanProgress& progress_;
  const std::atomic<bool>& cancel_;
  std::mutex reusable_mutex_;
  std::optional<ScanTree> reusable_;
  dev_t root_device_;
  ShardedSet visited_;
  ShardedSet linked_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::deque<Folder>> folders_;  // each worker's, so that none waits on a lock
  std::vector<Tally> tallies_;               // each worker's counts not yet in the progress
  std::atomic<std::int64_t> next_current_{0};
  ScanNode* root_ = nullptr;
};

}  // namespace

ScanTree walk_tree(const std::string& root, std::optional<ScanTree> reusable,
                   const WalkOptions& options, ScanProgress& progress,
                   const std::atomic<bool>& cancel) {
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0)
    throw util::Error("打不开目录: " + util::os_error_text(errno));
  unsigned workers = std::clamp(options.workers, 1u, 64u);
  Walk walk(options, progress, cancel, std::move(reusable), info.st_dev, workers);
  ScanTree tree;
  tree.root_path = root;
  tree.root = walk.folder_node(util::to_valid_utf8(display_name(root)), info);
  walk.set_root(&tree.root);
  walk.first_visit(info);
  StealingPool pool(workers);
  pool.push(0, {&tree.root, root, nullptr, false});
  pool.run([&](unsigned worker, FolderJob& job) { walk.run_job(pool, worker, job); });
  walk.flush_tallies();
  if (walk.cancelled()) throw util::Error(kCancelledText);
  return tree;
}

std::optional<char> drive_root_letter(std::string_view path) {
  std::string text = util::to_valid_utf8(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  std::string_view rest = text;
  while (rest.rfind("\\\\?\\", 0) == 0) rest.remove_prefix(4);
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if ((rest.size() == 2 || (rest.size() == 3 && rest[2] == '\\')) && is_letter(rest[0]) &&
      rest[1] == ':')
    return static_cast<char>(rest[0] & ~0x20);
  return std::nullopt;
}

}  // namespace halcyra::cleanup
