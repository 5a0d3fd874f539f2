// The LocalSend receive server: plain HTTP on 0.0.0.0 at the settings' port, the version 1
// and version 2 routes, one thread per connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <vector>
#include <string>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "features/lan_transfer/records.hpp"
#include "features/lan_transfer/shared_state.hpp"

namespace halcyra::lan_transfer {

class Answer;

// The relative path of a received file below the destination folder, from the name the
// sender announced ("/" and "\" both separate). None when the name has a "..", a root, a
// drive or share prefix, or no name at all: such files are refused and nothing is written.
std::optional<std::filesystem::path> safe_relative_path(std::string_view announced);

// A free file name in the same folder: "name (1).ext", "name (2).ext", ... when taken.
std::filesystem::path free_file_name(const std::filesystem::path& target);

// This machine's description as peers read it ("/info", "/register" answers).
InfoDto build_info_dto(const LocalTransferSettings& settings);
// This machine as a registrant or sender. The protocol is always "http": the receive server
// speaks plain HTTP whatever the https setting says.
RegisterDto register_dto_from_settings(const LocalTransferSettings& settings);

NearbyDevice nearby_device_from_register(const RegisterDto& info, const std::string& ip,
                                         const std::string& method, std::uint16_t fallback_port,
                                         bool fallback_https);

class ReceiveServer : public std::enable_shared_from_this<ReceiveServer> {
 public:
  // How long a request waits for the user's decision.
  static constexpr std::chrono::seconds kDecisionTimeout{300};

  // Binds 0.0.0.0 at the settings' port (0: a free port); throws util::Error
  // "启动接收服务失败: ..." when it cannot.
  static std::shared_ptr<ReceiveServer> start(app::App& app, LocalTransferSettings settings);
  ~ReceiveServer();

  std::uint16_t port() const { return port_; }
  // Stops accepting; open connections finish their requests.
  void stop();
  // Stops accepting and closes every open connection, then waits until every thread of the
  // server has ended (cut off from its peer, none can block for long).
  void stop_now();
  // True once every thread of the server has ended.
  bool finished();

  // A request waiting for the user's decision; stop_now answers it with a refusal so no
  // thread outlives the app.
  void track_decision(const std::shared_ptr<Answer>& answer);

  struct Impl;

 private:
  ReceiveServer(app::App& app, LocalTransferSettings settings);
  void accept_loop();
  void serve(int connection);
  void thread_ended();
  void set_idle(int connection, bool idle);

  app::App& app_;
  LanStores stores_;  // what the threads touch, kept alive for them
  LocalTransferSettings settings_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopping_now_ = false;
  std::mutex mutex_;
  std::condition_variable idle_;
  int threads_ = 0;
  std::map<int, bool> connections_;
  std::vector<std::weak_ptr<Answer>> decisions_;  // open connections, true while waiting for a request
};

// The one running server of the app.
class ReceiveServerSlot {
 public:
  static ReceiveServerSlot& of(app::App& app) { return app.state_or_make<ReceiveServerSlot>(); }
  // Ends every server it started, the running one and those switched off with requests
  // still running, and waits for their threads: none outlives the app.
  ~ReceiveServerSlot();
  // Starts a server unless one runs; throws the start's failure.
  void start(app::App& app, const LocalTransferSettings& settings);
  void stop();
  bool running();
  // The running server's port, 0 when none runs.
  std::uint16_t port();

 private:
  struct Servers {
    std::shared_ptr<ReceiveServer> running;
    std::vector<std::shared_ptr<ReceiveServer>> stopped;  // switched off, threads may still run
    std::shared_ptr<std::atomic<bool>> receiving;  // the stores' flag, kept in step with running
  };
  // Moves the running server (if any) to the stopped ones and forgets those that ended.
  static void retire(Servers& servers);
  app::PoisonMutex<Servers> server_;
};

}  // namespace halcyra::lan_transfer
