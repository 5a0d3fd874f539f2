// A folder swapped again and again for a link to another folder, by a thread of its own, while
// a test makes the back end write beneath it: renamed aside, the link put at its name, then
// put back. Ends and joins when it goes (or at stop()).
#pragma once

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

namespace halcyra::testing {

class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path folder, std::filesystem::path outside)
      : folder_(std::move(folder)), outside_(std::move(outside)),
        aside_(folder_.string() + ".real"), thread_([this] { run(); }) {}
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;
  ~FolderSwapper() { stop(); }

  // Ends the swapping with the folder back in its place.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      std::error_code ec;
      std::filesystem::rename(folder_, aside_, ec);
      std::filesystem::create_directory_symlink(outside_, folder_, ec);
      std::this_thread::yield();
      std::filesystem::remove(folder_, ec);
      std::filesystem::rename(aside_, folder_, ec);
    }
  }

  std::filesystem::path folder_, outside_, aside_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace halcyra::testing
