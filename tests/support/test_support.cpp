#include "support/test_support.hpp"

#include <cstdlib>
#include <stdexcept>

#include "app/external_open.hpp"
#include "db/database.hpp"
#include "ipc/register.hpp"

namespace halcyra::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halcyra-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

EventRecorder::EventRecorder(app::EventBus& bus) : bus_(bus) {
  id_ = bus_.subscribe([this](const app::Event& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  });
}

EventRecorder::~EventRecorder() { bus_.unsubscribe(id_); }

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

TestApp::TestApp(bool with_database) {
  db::testing::reset_database();
  if (with_database) db::init_database(dir_.path().string());
  app_ = std::make_unique<app::App>(dir_.path());
  app_->manage(std::make_shared<app::ExternalOpenState>());
  app_->windows().create({.label = "main"});
  invoker_ = std::make_unique<ipc::Invoker>(*app_, ipc::command_table());
  events_ = std::make_unique<EventRecorder>(app_->events());
}

TestApp::~TestApp() {
  events_.reset();
  app_->shutdown();
  db::testing::reset_database();
}

InvokeResult to_result(const ipc::Reply& reply) {
  InvokeResult result;
  result.ok = reply.ok;
  json::Json value = json::parse(reply.body);
  if (reply.ok) {
    result.value = std::move(value);
  } else {
    result.error = value.is_string() ? value.get<std::string>() : reply.body;
  }
  return result;
}

InvokeResult TestApp::invoke(const std::string& name, const json::Json& args) {
  ipc::Request request;
  request.command = name;
  request.payload = ipc::Payload::from_json(args);
  return to_result(invoker_->invoke_and_wait(std::move(request)));
}

InvokeResult TestApp::invoke_raw(const std::string& name, const std::string& body_json) {
  json::ParseOptions options;
  options.keep_duplicates = true;
  return invoke(name, json::parse(body_json, options));
}

}  // namespace halcyra::testing
