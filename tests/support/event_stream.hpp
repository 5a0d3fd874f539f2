// A client of the bridge's /events stream for tests: reads server-sent events on a thread of
// its own and hands out the frames in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json/json.hpp"

namespace halcyra::testing {

class EventStreamReader {
 public:
  struct Frame {
    std::string text;  // the frame as sent, "data: ...\n\n"
    std::string event;
    std::string payload;  // compact JSON
    json::Json value() const { return json::parse(payload); }
  };

  EventStreamReader(int port, const std::string& token)
      : EventStreamReader(port, httplib::Headers{{"Authorization", "Bearer " + token}}) {}
  EventStreamReader(int port, httplib::Headers headers, std::string path = "/events")
      : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, headers = std::move(headers), path = std::move(path)] {
      auto result = client_.Get(
          path.c_str(), headers,
          [this](const httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            status_ = response.status;
            changed_.notify_all();
            return !stopping_;
          },
          [this](const char* data, std::size_t size) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
            buffer_.append(data, size);
            take_frames();
            changed_.notify_all();
            return true;
          });
      std::lock_guard<std::mutex> lock(mutex_);
      if (!status_) status_ = result ? result->status : -1;
      ended_ = true;
      changed_.notify_all();
    });
  }

  ~EventStreamReader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    client_.stop();
    thread_.join();
  }

  // The response status once its head has arrived; by then the bridge has registered the
  // stream, so events emitted afterwards reach it.
  std::optional<int> wait_open(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return status_.has_value(); });
    return status_;
  }

  std::optional<Frame> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return std::nullopt;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // The names of the frames up to and including the first named last.
  std::vector<std::string> names_until(const std::string& last) {
    std::vector<std::string> names;
    while (auto frame = next()) {
      names.push_back(frame->event);
      if (frame->event == last) return names;
    }
    names.push_back("(stream ended or timed out)");
    return names;
  }

 private:
  // Splits complete frames off the buffer; comment frames (keep-alive) are dropped.
  void take_frames() {
    std::size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      std::string text = buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 2);
      if (text.rfind("data: ", 0) != 0) continue;
      Frame frame{text, "(not JSON)", ""};
      try {
        json::Json value = json::parse(std::string_view(text).substr(6, text.size() - 8));
        frame.event = value.at("event").get<std::string>();
        frame.payload = json::dump(value.at("payload"));
      } catch (const std::exception&) {
      }
      frames_.push_back(std::move(frame));
    }
  }

  httplib::Client client_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> status_;
  bool ended_ = false;
  bool stopping_ = false;
  std::string buffer_;
  std::deque<Frame> frames_;
};

}  // namespace halcyra::testing
