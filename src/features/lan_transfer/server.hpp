// The LocalSend receive server: plain HTTP on 0.0.0.0 at the settings' port, the version 1
// and version 2 routes, on the connection facility (platform/http_server.hpp). Peers are
// untrusted: a connection waiting for its request holds no thread, its head has a deadline,
// waiting connections are bounded in total and per address, requests served at once are
// bounded, every body read and answer write has a stall deadline, and wrong PINs are limited
// per address and in all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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

// True when the file system of destination can hold relative below it: every name within
// its limit (pathconf's, else NAME_MAX bytes) and the whole path within PATH_MAX with room
// for a free name's " (N)".
bool fits_destination(const std::filesystem::path& destination,
                      const std::filesystem::path& relative);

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

// What the server grants one peer.
struct ReceiveLimits {
  // A request's head must have arrived this long after the connection (or its previous
  // request) was ready for it.
  std::chrono::milliseconds head_deadline{10'000};
  // An answer write that makes no progress this long ends the connection.
  std::chrono::milliseconds stall_deadline{60'000};
  // A request's body must have arrived whole this long after its head, plus body_time_per_mib
  // for each MiB it declares (a quarter of a MiB a second: a slow wireless link); a peer that
  // drips its body is cut off then, however steadily it drips.
  std::chrono::milliseconds body_deadline{10'000};
  std::chrono::milliseconds body_time_per_mib{4'000};
  // Requests served at once; more wait their turn (connections waiting for a request, and
  // JSON bodies on their way, hold none of these). Uploads hold at most half of them: past
  // that an upload is answered 503, so the other routes always find a worker.
  std::size_t max_connections = 64;
  // An accepted session with no upload running and nothing from its peer for this long was
  // abandoned: the next transfer request takes its place.
  std::chrono::milliseconds session_idle{120'000};
  // Wrong PINs one address may offer before it has to wait, and the first wait (doubled with
  // each further wrong PIN, at most an hour).
  int pin_free_attempts = 5;
  std::chrono::milliseconds pin_wait{30'000};
  // Wrong PINs all addresses together may offer before every address has to wait, the same
  // way: many addresses (one machine may hold thousands) cannot share out the four digits.
  // Forgotten after an hour without a wrong PIN, and by a right one.
  int pin_free_attempts_all = 20;
};

class ReceiveServer : public std::enable_shared_from_this<ReceiveServer> {
 public:
  // How long a request waits for the user's decision.
  static constexpr std::chrono::seconds kDecisionTimeout{300};

  // Binds 0.0.0.0 at the settings' port (0: a free port); throws util::Error
  // "启动接收服务失败: ..." when it cannot.
  static std::shared_ptr<ReceiveServer> start(app::App& app, LocalTransferSettings settings,
                                              ReceiveLimits limits = {});
  ~ReceiveServer();

  std::uint16_t port() const { return port_; }
  // Stops accepting; open connections finish their requests.
  void stop();
  // Stops accepting and closes every open connection, then waits until every worker of the
  // server is done (cut off from its peer, none can block for long). Uploads still reading a
  // body get `grace` to end by themselves before they are cut off.
  void stop_now(std::chrono::milliseconds grace = std::chrono::seconds(1));
  // True once the server stopped and every worker of it is done.
  bool finished();

  // A request waiting for the user's decision; stop_now answers it with a refusal so no
  // thread outlives the app.
  void track_decision(const std::shared_ptr<Answer>& answer);

  const ReceiveLimits& limits() const { return limits_; }

  struct Impl;

 private:
  ReceiveServer(app::App& app, LocalTransferSettings settings, ReceiveLimits limits);

  app::App& app_;
  LanStores stores_;  // what the workers touch, kept alive for them
  LocalTransferSettings settings_;
  ReceiveLimits limits_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopping_now_ = false;  // under mutex_
  std::mutex mutex_;
  std::vector<std::weak_ptr<Answer>> decisions_;  // under mutex_
  // Last: it stops (its workers call the routes) before the rest goes.
  std::unique_ptr<Impl> impl_;
};

// The one running server of the app.
class ReceiveServerSlot {
 public:
  // The back end's end ends every server at once, uploads in flight cut off (each one's
  // temporary file removed as a failed upload's is).
  static ReceiveServerSlot& of(app::App& app);
  // Ends every server it started, the running one and those switched off with requests
  // still running, and waits for their threads: none outlives the app.
  ~ReceiveServerSlot();
  void end_all(std::chrono::milliseconds grace);
  // Starts a server unless one runs; throws the start's failure.
  void start(app::App& app, const LocalTransferSettings& settings, ReceiveLimits limits = {});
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
