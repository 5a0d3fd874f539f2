#include "program/bridge_client.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>

#include "json/json.hpp"
#include "net/http/curl_transfer.hpp"
#include "util/url.hpp"

namespace halcyra::program {

namespace {

using namespace std::chrono_literals;

// The event the command line sends its own stream to know that the stream is registered:
// a stream's head alone does not show it to a reader that only sees the body.
constexpr const char* kStreamOpenEvent = "ferrowind://invoke-stream-open";
// The marker's own calls are answered at once by a back end that answers at all.
constexpr std::uint32_t kMarkerTimeoutMs = 2000;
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

std::optional<BridgeFile> running_back_end(const std::filesystem::path& data_dir) {
  auto file = read_bridge_file(data_dir);
  if (!file || !process_alive(file->pid) || file->url.rfind("http://127.0.0.1:", 0) != 0)
    return std::nullopt;
  net::http::CurlHandle handle;
  prepare(handle, *file, "/invoke/get_app_version");
  handle.add_header("Content-Type: application/json");
  handle.set_body("{}");
  handle.set_timeout_ms(5000);
  auto result = handle.perform();
  if (result.code != CURLE_OK || result.status != 200) return std::nullopt;
  return file;
}

BridgeClient::BridgeClient(BridgeFile bridge, std::string window_label)
    : bridge_(std::move(bridge)), label_(std::move(window_label)), marker_(random_token()) {}

BridgeClient::~BridgeClient() {
  stop_ = true;
  if (!stream_.joinable()) return;
  // One more frame ends the stream at once; else it ends at libcurl's next progress check.
  if (marked_ && !stream_over_)
    (void)invoke("plugin:event|emit_to", json::dump(marker_call()), kMarkerTimeoutMs);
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
        if (value.value("payload", json::Json()) == marker_) marked_ = true;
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
    handle.set_body_sink([this](std::string_view piece) {
      buffer_.append(piece);
      take_frames();
      // A frame is a few kilobytes; a stream that never ends one is not ours to hold.
      return !stop_.load() && buffer_.size() <= kMaxUnendedFrame;
    });
    handle.perform(&stop_);
    stream_over_ = true;
    if (ended_) ended_();
  });
  // Until the stream shows its marker, the call goes out again: the first may come before the
  // stream is registered.
  json::Json marker = marker_call();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !stream_over_) {
    Answer sent = invoke("plugin:event|emit_to", json::dump(marker), kMarkerTimeoutMs);
    if (!sent.ok) return false;
    for (int i = 0; i < 25 && !marked_; ++i) std::this_thread::sleep_for(10ms);
    if (marked_) return true;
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
  handle.set_body(json_args);
  handle.set_connect_timeout_ms(5000);
  if (timeout_ms != 0) handle.set_timeout_ms(timeout_ms);
  auto result = handle.perform();
  if (result.code != CURLE_OK || !result.head_received) {
    std::string text;
    json::write_string(text, "the back end at " + bridge_.url + " did not answer: " + result.error);
    return {false, text};
  }
  return {result.status == 200, std::move(result.body)};
}

}  // namespace halcyra::program
