#include "tests/support/core_support.hpp"

#include "app/external_open.hpp"

namespace halcyra::testing {

EventRecorder::EventRecorder(app::EventBus& bus) : bus_(bus) {
  id_ = bus_.subscribe([this](const app::Event& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  });
}

EventRecorder::~EventRecorder() {
  bus_.unsubscribe(id_);
}

std::vector<app::Event> EventRecorder::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::optional<app::Event> EventRecorder::wait_for(const std::string& name,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<app::Event> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.name == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

FreshApp::FreshApp(const std::function<void(const std::filesystem::path&)>& prepare) {
  if (prepare) prepare(dir_.path());
  app_ = std::make_unique<app::App>(dir_.path());
  app_->manage(std::make_shared<app::ExternalOpenState>());
  app_->windows().create({.label = "main"});
  events_ = std::make_unique<EventRecorder>(app_->events());
}

FreshApp::~FreshApp() {
  shutdown();
}

void FreshApp::shutdown() {
  events_.reset();
  app_->shutdown();
}

}  // namespace halcyra::testing
