// A call made on a thread of its own by a caller the test makes leave, as the bridge's watch of
// its caller's connection tells: for work that must end with its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/invoke.hpp"
#include "json/json.hpp"
#include "tests/support/area_app.hpp"

namespace halcyra::testing {

class LeavingCall {
 public:
  // `invoker` runs the command as the front end's way in does, with this caller's outlet.
  LeavingCall(ipc::Invoker& invoker, std::string command, json::Json args)
      : thread_([this, &invoker, command = std::move(command), args = std::move(args)] {
          ipc::Request request;
          request.command = command;
          request.payload = ipc::Payload::from_json(args);
          request.outlet = &caller_;
          result_ = to_result(invoker.invoke_and_wait(std::move(request)));
          answered_at_ = std::chrono::steady_clock::now();
          answered_ = true;
        }) {}
  ~LeavingCall() {
    leave();
    result();
  }
  LeavingCall(const LeavingCall&) = delete;
  LeavingCall& operator=(const LeavingCall&) = delete;

  bool answered() const { return answered_; }
  void leave() {
    if (!caller_.gone.stop_requested()) left_at_ = std::chrono::steady_clock::now();
    caller_.gone.request_stop();
  }
  // Waits for the call's answer.
  const AreaResult& result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // How long after the leaving the answer came (waits for it).
  std::chrono::duration<double> answered_after_leaving() {
    result();
    return answered_at_ - left_at_;
  }

 private:
  struct Caller final : ipc::ReplyOutlet {
    std::stop_source gone;
    bool send(std::string_view) override { return !gone.stop_requested(); }
    std::stop_token caller_gone() override { return gone.get_token(); }
  };
  Caller caller_;
  AreaResult result_;
  std::atomic<bool> answered_{false};
  std::chrono::steady_clock::time_point left_at_{}, answered_at_{};
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace halcyra::testing
