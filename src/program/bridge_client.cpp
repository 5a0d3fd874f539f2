#include "program/bridge_client.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "json/json.hpp"
#include "net/http/curl_transfer.hpp"
#include "util/error.hpp"
#include "util/url.hpp"

namespace halcyra::program {

namespace {

using namespace std::chrono_literals;

// The event the command line sends its own stream to know that the stream is registered:
// a stream's head alone does not show it to a reader that only sees the body.
constexpr const char* kStreamOpenEvent = "ferrowind://invoke-stream-open";
// The marker's own calls are answered at once by a back end that answers at all.
constexpr std::uint32_t kMarkerTimeoutMs = 2000;
// How long a back end that holds the folder may take to write its bridge.json.
constexpr std::chrono::milliseconds kBackEndStart{30000};
// More than any frame of the bridge holds without its end.
constexpr std::size_t kMaxUnendedFrame = std::size_t{16} << 20;

void prepare(net::http::CurlHandle& handle, const BridgeFile& bridge, const std::string& path) {
  handle.set_url(bridge.url + path);
  handle.bypass_proxy();
  handle.add_header("Authorization: Bearer " + bridge.token);
}

}  // namespace

bool process_alive(std::int64_t pid) {
  if (pid <= 0 || pid > std::int64_t{0x7fffffff}) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<BridgeFile> reach_back_end(const std::filesystem::path& data_dir,
                                         std::int64_t holder_pid,
                                         std::chrono::milliseconds bound,
                                         std::string* unreadable) {
  using Clock = std::chrono::steady_clock;
  // A back end that took the lock a moment ago writes bridge.json once its start-up is through;
  // from then on its bridge has `bound` to answer.
  auto deadline = Clock::now() + std::max<std::chrono::milliseconds>(bound, kBackEndStart);
  bool named = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<BridgeFile> file;
    try {
      file = read_bridge_file_or_throw(data_dir);
    } catch (const util::Error& e) {
      if (unreadable) {
        *unreadable = e.what();
        return std::nullopt;
      }
    }
    if (file && file->pid == holder_pid && bridge_file_serves(*file, data_dir) &&
        file->url.rfind("http://127.0.0.1:", 0) == 0) {
      if (!named) {
        named = true;
        deadline = std::min(deadline, Clock::now() + bound);
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      }
      // A call that changes nothing: one that lands late does no harm.
      net::http::CurlHandle handle;
      prepare(handle, *file, "/invoke/get_app_version");
      handle.add_header("Content-Type: application/json");
      handle.set_body("{}");
      handle.set_connect_timeout_ms(static_cast<std::uint32_t>(left.count()));
      handle.set_timeout_ms(static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 1)));
      auto result = handle.perform();
      if (result.code == CURLE_OK && result.status == 200) return file;
      // Stopped or hung: the wait above took the whole bound.
      if (result.code == CURLE_OPERATION_TIMEDOUT) return std::nullopt;
    }
    // A holder that ended before naming its bridge: the caller may take the folder.
    if (!named && !process_alive(holder_pid)) return std::nullopt;
    // Not written yet (the back end is on its way), refused or busy: again shortly.
    std::this_thread::sleep_for(20ms);
  }
}

std::string ask_launch_url(const BridgeFile& bridge) {
  net::http::CurlHandle handle;
  prepare(handle, bridge, "/__ferrowind/launch");
  handle.set_body("");
  handle.set_timeout_ms(kMarkerTimeoutMs);
  auto result = handle.perform();
  if (result.code != CURLE_OK || result.status != 200) return {};
  try {
    json::Json url = json::parse(result.body);
    return url.is_string() ? url.get<std::string>() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

BridgeClient::BridgeClient(BridgeFile bridge, std::string window_label)
    : bridge_(std::move(bridge)), label_(std::move(window_label)), marker_(random_token()) {}

BridgeClient::~BridgeClient() {
  stop_ = true;
  if (!stream_.joinable()) return;
  // The stop wakes the stream's transfer, which ends at once.
  stop_source_.request_stop();
  stream_.join();
}

json::Json BridgeClient::marker_call() const {
  return {{"target", label_}, {"event", kStreamOpenEvent}, {"payload", marker_}};
}

void BridgeClient::take_frames() {
  for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
    std::string frame = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    if (frame.rfind("data: ", 0) != 0) continue;  // a keep-alive comment
    try {
      json::Json value = json::parse(std::string_view(frame).substr(6));
      std::string name = value.at("event").get<std::string>();
      if (name == kStreamOpenEvent) {
        if (value.value("payload", json::Json()) == marker_) {
          std::lock_guard<std::mutex> lock(marked_mutex_);
          marked_ = true;
          marked_changed_.notify_all();
        }
        continue;
      }
      sink_(name, json::dump(value.value("payload", json::Json())));
    } catch (const std::exception&) {
      // Not a frame of the bridge's form: nothing to report.
    }
  }
}

bool BridgeClient::open_events(
    std::function<void(const std::string& name, const std::string& payload)> sink,
    std::function<void()> ended) {
  sink_ = std::move(sink);
  ended_ = std::move(ended);
  stream_ = std::thread([this] {
    net::http::CurlHandle handle;
    prepare(handle, bridge_, "/events?label=" + util::percent_encode(label_));
    // The bridge registers a stream before its head goes out: from the head on, events reach it.
    handle.set_head_sink([this](unsigned status) {
      std::lock_guard<std::mutex> lock(marked_mutex_);
      head_ = status;
      marked_changed_.notify_all();
    });
    handle.set_body_sink([this](std::string_view piece) {
      buffer_.append(piece);
      take_frames();
      // A frame is a few kilobytes; a stream that never ends one is not ours to hold.
      return !stop_.load() && buffer_.size() <= kMaxUnendedFrame;
    });
    handle.perform(&stop_, stop_source_.get_token());
    {
      std::lock_guard<std::mutex> lock(marked_mutex_);
      stream_over_ = true;
      marked_changed_.notify_all();
    }
    if (ended_) ended_();
  });
  // The marker goes out once the stream's head came (the stream is registered then), and goes
  // out again only while it has not come back. The waits end the moment what they wait for
  // arrives; a marker that lands late is an event no one listens for.
  json::Json marker = marker_call();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  {
    std::unique_lock<std::mutex> lock(marked_mutex_);
    marked_changed_.wait_until(lock, deadline, [this] { return head_ != 0 || stream_over_; });
    if (head_ != 200) return false;
  }
  auto again_after = 50ms;
  while (std::chrono::steady_clock::now() < deadline) {
    Answer sent = invoke("plugin:event|emit_to", json::dump(marker), kMarkerTimeoutMs);
    if (!sent.ok) return false;
    std::unique_lock<std::mutex> lock(marked_mutex_);
    marked_changed_.wait_for(lock, again_after, [this] { return marked_ || stream_over_; });
    if (marked_) return true;
    if (stream_over_) return false;
    again_after = std::min<std::chrono::milliseconds>(again_after * 2, 200ms);
  }
  return false;
}

BridgeClient::Answer BridgeClient::invoke(const std::string& command,
                                          const std::string& json_args,
                                          std::uint32_t timeout_ms) {
  net::http::CurlHandle handle;
  prepare(handle, bridge_, "/invoke/" + util::percent_encode(command));
  handle.add_header("Content-Type: application/json");
  handle.add_header("x-window-label: " + label_);
  // Answered whole: a reply sent while it is made would end a failure after its rows.
  handle.add_header(std::string(kWholeAnswerHeader) + ": whole");
  handle.set_body(json_args);
  handle.set_connect_timeout_ms(5000);
  if (timeout_ms != 0) handle.set_timeout_ms(timeout_ms);
  auto result = handle.perform();
  if (result.code != CURLE_OK || !result.head_received) {
    std::string text;
    // A call that reached the back end may have been done all the same: say so, rather than
    // let a caller take it for one that was not.
    const bool maybe_done = result.code != CURLE_COULDNT_CONNECT &&
                            result.code != CURLE_COULDNT_RESOLVE_HOST;
    json::write_string(text, "the back end at " + bridge_.url + " did not answer: " + result.error +
                                 (maybe_done ? " (the call was sent: it may have been done)" : ""));
    return {false, text};
  }
  return {result.status == 200, std::move(result.body)};
}

}  // namespace halcyra::program
