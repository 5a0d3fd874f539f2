#include "features/cleanup/state.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "util/error_texts.hpp"

namespace halcyra::cleanup {

void set_scan_current(ScanProgress& progress, std::string path) {
  std::lock_guard<std::mutex> lock(progress.current_mutex);
  progress.current = std::move(path);
}

std::string scan_current(ScanProgress& progress) {
  std::lock_guard<std::mutex> lock(progress.current_mutex);
  return progress.current;
}

void record_scan_error(ScanProgress& progress, std::string text) {
  progress.errors.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(progress.errors_mutex);
  if (progress.error_texts.size() < 20) progress.error_texts.push_back(std::move(text));
}

std::string first_scan_error(ScanProgress& progress) {
  std::lock_guard<std::mutex> lock(progress.errors_mutex);
  return progress.error_texts.empty() ? std::string() : progress.error_texts.front();
}

std::optional<std::string> home_folder() {
  const char* value = std::getenv("HOME");
  if (!value) value = std::getenv("USERPROFILE");
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string initial_root() { return home_folder().value_or("/"); }

CleanupRegistry::CleanupRegistry() {
  auto state = state_.lock();
  state->root = initial_root();
  state->status.root = state->root;
}

CleanupRegistry::~CleanupRegistry() {
  if (auto state = state_.try_lock_value()) {
    if ((*state)->cancel) (*state)->cancel->store(true);
  }
  std::lock_guard<std::mutex> lock(threads_mutex_);
  for (auto& kept : threads_)
    if (kept.thread.joinable()) kept.thread.join();
}

CleanupRegistry& CleanupRegistry::of(app::App& app) { return app.state_or_make<CleanupRegistry>(); }

void CleanupRegistry::keep_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  std::erase_if(threads_, [](Kept& kept) {
    if (!kept.ended->load()) return false;
    kept.thread.join();
    return true;
  });
  threads_.push_back({std::move(thread), std::move(ended)});
}

VolumeSpace disk_free_space(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0)
    throw util::Error("读取剩余空间失败: " + util::os_error_text(errno));
  return {static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
          static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

std::optional<CleanupVolume> volume_from_drive_root(const std::string& root) {
  try {
    VolumeSpace space = disk_free_space(root);
    if (space.total == 0) return std::nullopt;
    return CleanupVolume{root, root, space.total, space.free};
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool ok = true;
      for (int k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') ok = false;
        value = value * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<CleanupVolume> list_volumes() {
  // The drives of this machine: mounted block devices (what a drive letter stands for on
  // the desktop system), each once.
  std::ifstream mounts("/proc/self/mounts");
  std::vector<CleanupVolume> out;
  std::set<std::string> seen_devices;
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    if (!(fields >> device >> mount_point)) continue;
    if (device.rfind("/dev/", 0) != 0 || device.rfind("/dev/loop", 0) == 0) continue;
    if (!seen_devices.insert(device).second) continue;
    if (auto volume = volume_from_drive_root(unescape_mount_field(mount_point)))
      out.push_back(std::move(*volume));
  }
  std::stable_sort(out.begin(), out.end(), [](const CleanupVolume& a, const CleanupVolume& b) {
    if (a.free != b.free) return a.free < b.free;
    return a.path < b.path;
  });
  return out;
}

std::string home_dir_or_fail() {
  auto home = home_folder();
  if (!home) throw app::CommandError("找不到用户主目录");
  return *home;
}

std::string system_disk_root() {
  auto home = home_folder();
  if (home && home->size() >= 2 && (*home)[1] == ':') return home->substr(0, 1) + ":\\";
  return "/";
}

}  // namespace halcyra::cleanup
