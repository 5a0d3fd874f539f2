// Multicast discovery: the listener thread that hears other devices' announcements (and
// answers them by registering while the receive server runs) and this machine's announcement.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/runtime.hpp"
#include "features/lan_transfer/records.hpp"
#include "features/lan_transfer/shared_state.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::lan_transfer {

MulticastDto build_multicast_dto(const LocalTransferSettings& settings, bool announce);

// Sends this machine's announcement three times (after 100, 500 and 2000 ms) to the group
// at the settings' port. Throws util::Error with the failure's text.
void send_multicast_announcement(const LocalTransferSettings& settings);

// What the listener takes in and answers. Anyone can send datagrams, with any source address
// and as fast as the network carries them, so announcements are taken in at a bounded rate per
// source address and over all of them, each device is answered once in a while only, and the
// answers run on a small pool of their own with a bounded queue (never the application's task
// pool, whose callers would wait behind them).
struct AnnouncementLimits {
  // Announcements from one source address: a burst of this many, then one per interval.
  std::size_t per_source_burst = 8;
  std::chrono::milliseconds per_source_interval{1000};
  // From every source together.
  std::size_t all_burst = 64;
  std::chrono::milliseconds all_interval{50};
  // A device (by fingerprint) that was answered is answered again only after this long.
  std::chrono::milliseconds answer_again_after{30'000};
  // Registrations running at once, and waiting for one of them; past that none is made.
  std::size_t registering = 4;
  std::size_t registrations_waiting = 8;
  // Source addresses and fingerprints held for the limits above, each at most.
  std::size_t remembered = 1024;
};

// The rates and the answered devices of the limits above.
class AnnouncementGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AnnouncementGate(const AnnouncementLimits& limits) : limits_(limits) {}

  // True when an announcement from source may be taken in at now.
  bool admit(const std::string& source, Clock::time_point now);
  // True when the device was not answered within answer_again_after (it counts as answered).
  bool first_answer(const std::string& fingerprint, Clock::time_point now);
  // The answer could not be made after all: the device's next announcement is answered.
  void forget_answer(const std::string& fingerprint);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last{};
  };
  static bool take(Bucket& bucket, std::size_t burst, std::chrono::milliseconds interval,
                   Clock::time_point now);

  AnnouncementLimits limits_;
  std::mutex mutex_;
  Bucket all_{};
  bool all_started_ = false;
  std::map<std::string, Bucket> sources_;
  std::map<std::string, Clock::time_point> answered_;
};

// The listener's gate and the pool its registrations run on; the pool's jobs left waiting when
// the listener ends are dropped.
class AnnouncementAnswers {
 public:
  explicit AnnouncementAnswers(const AnnouncementLimits& limits = {});
  ~AnnouncementAnswers();

  AnnouncementGate gate;
  // Runs a registration on the pool; false, with it dropped, when the pool's queue is full.
  bool submit(std::function<void()> registration);

 private:
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
  app::ThreadPool pool_;
};

// Handles one datagram from sender_ip as the listener does: records a foreign device and,
// when it announces itself and the receive server runs, answers by registering with it at
// sender_ip (never at an address the datagram names), within the limits of answers.
void handle_announcement(LanStores& stores, const LocalTransferSettings& settings,
                         std::string_view datagram, const std::string& sender_ip,
                         AnnouncementAnswers& answers);

class DiscoveryListener {
 public:
  static DiscoveryListener& of(app::App& app) { return app.state_or_make<DiscoveryListener>(); }
  ~DiscoveryListener();

  // Starts the listener unless one runs.
  void start(app::App& app, const LocalTransferSettings& settings,
             const AnnouncementLimits& limits = {});
  // Clears the running flag, wakes the receiver and waits for the thread (and for the
  // registrations still running, each bounded by its time limit).
  void stop();
  bool running();

 private:
  // The receiver sleeps on its socket and on `wake`, which the stop signals: no clock.
  struct Run {
    std::atomic<bool> on{true};
    util::UniqueFd wake;
  };
  static void run(LanStores stores, LocalTransferSettings settings, AnnouncementLimits limits,
                  std::shared_ptr<Run> flag);

  std::mutex mutex_;
  std::shared_ptr<Run> flag_;
  std::thread thread_;
};

}  // namespace halcyra::lan_transfer
