#include "features/remote_desktop/service/privacy.hpp"

#include <exception>
#include <string>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {

HostPrivacy& HostPrivacy::of(app::App& app) { return app.state_or_make<HostPrivacy>(app); }

HostPrivacy::~HostPrivacy() { stop(); }

bool HostPrivacy::on() const {
  std::lock_guard lock(mutex_);
  return power_ != nullptr;
}

void HostPrivacy::start() {
  std::lock_guard switching(switching_);
  std::lock_guard lock(mutex_);
  if (power_) return;
  std::shared_ptr<platform::DisplayPower> power;
  try {
    power = open();
    power->force_off();
  } catch (const std::exception& e) {
    throw util::Error(std::string("隐私屏在这个系统上不可用: ") + app::failure_text(e));
  }
  power_ = power;
  stopping_ = false;
  renewer_ = std::thread([this, power] { renew(power); });
}

void HostPrivacy::renew(std::shared_ptr<platform::DisplayPower> power) {
  bool warned = false;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, renew_every, [this] { return stopping_; })) {
    lock.unlock();
    try {
      power->force_off();
      warned = false;
    } catch (const std::exception& e) {
      if (!warned)
        app::log::warn(std::string("privacy screen renewal failed: ") + app::failure_text(e));
      warned = true;
    }
    lock.lock();
  }
}

void HostPrivacy::stop() {
  std::lock_guard switching(switching_);
  std::shared_ptr<platform::DisplayPower> power;
  std::thread renewer;
  {
    std::lock_guard lock(mutex_);
    if (!power_) return;
    stopping_ = true;
    power = power_;
    renewer = std::move(renewer_);
  }
  wake_.notify_all();
  if (renewer.joinable()) renewer.join();
  try {
    power->restore();
  } catch (const std::exception& e) {
    app::log::warn(std::string("privacy screen restore failed: ") + app::failure_text(e));
  }
  // Off only once the monitors are back on, so a caller that sees `on()` false (or starts
  // again) never races the restore.
  std::lock_guard lock(mutex_);
  power_.reset();
}

}  // namespace halcyra::remote_desktop
