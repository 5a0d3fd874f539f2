// Delivery of a mirrored stream to the front end: a 1080p60 H.264 stream paced like a phone's
// through the pass-through mode to the event bus (latency from the device's send to the event,
// frames lost), and the JPEG mode's frame rate at 1080p against ffmpeg alone on the same stream.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "features/scrcpy_stream/video.hpp"
#include "platform/process/child_process.hpp"

namespace {

using namespace halcyra;
using Clock = std::chrono::steady_clock;

std::string framed(std::uint64_t header, const std::string& payload) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += static_cast<char>((header >> (i * 8)) & 0xFF);
  auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 3; i >= 0; --i) out += static_cast<char>((length >> (i * 8)) & 0xFF);
  return out + payload;
}

std::filesystem::path temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "delivery-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// A 1920x1080 60 fps clip with an access unit delimiter before every picture; answers the
// Annex-B file and its pictures (one packet each, as the phone sends them).
std::vector<std::string> clip_frames(const std::filesystem::path& dir, int frames, std::string& file) {
  file = (dir / "clip.h264").string();
  auto made = platform::run_capture({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f",
                                     "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-frames:v",
                                     std::to_string(frames), "-c:v", "libx264", "-preset", "veryfast",
                                     "-bf", "0", "-b:v", "8M", "-x264-params", "aud=1", "-f", "h264", file});
  if (made.exit_code != 0) std::abort();
  std::string data;
  {
    FILE* f = std::fopen(file.c_str(), "rb");
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
    std::fclose(f);
  }
  const std::string aud("\0\0\0\x01\x09", 5);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; (i = data.find(aud, i)) != std::string::npos; i += aud.size()) starts.push_back(i);
  std::vector<std::string> out;
  for (std::size_t k = 0; k < starts.size(); ++k)
    out.push_back(data.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : data.size()) - starts[k]));
  return out;
}

// Sends the pictures at 60 per second for `seconds`, looping the clip; the pass-through's
// events are timed against the send of their picture.
void BM_Passthrough1080p60(benchmark::State& state) {
  const auto dir = temp_dir();
  std::string file;
  const auto frames = clip_frames(dir, 600, file);
  const int seconds = static_cast<int>(state.range(0));
  const std::size_t total = static_cast<std::size_t>(seconds) * 60;
  for (auto _ : state) {
    app::App app{dir};
    std::vector<Clock::time_point> sent(total);
    std::vector<double> latency_ms;
    latency_ms.reserve(total);
    std::mutex mutex;
    std::atomic<std::size_t> received{0};
    const int sink = app.events().subscribe([&](const app::Event& e) {
      if (e.name != "scrcpy:video-packet") return;
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lock(mutex);
      const std::size_t i = received++;
      if (i < total) latency_ms.push_back(std::chrono::duration<double, std::milli>(now - sent[i]).count());
    });
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
    std::thread reader(scrcpy_stream::video_stream_thread, std::ref(app),
                       scrcpy_stream::VideoStreamInput{"b", pair[0], true, true, 0});
    ::send(pair[1], "h264", 4, MSG_NOSIGNAL);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / 60));
      const std::string packet = framed(i * 16667, frames[i % frames.size()]);
      {
        std::lock_guard<std::mutex> lock(mutex);
        sent[i] = Clock::now();
      }
      std::size_t done = 0;
      while (done < packet.size()) {
        auto n = ::send(pair[1], packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(pair[1]);
    reader.join();
    app.events().unsubscribe(sink);
    app.shutdown();
    std::sort(latency_ms.begin(), latency_ms.end());
    auto at = [&](double q) { return latency_ms.empty() ? 0.0 : latency_ms[std::size_t(q * double(latency_ms.size() - 1))]; };
    state.counters["frames_sent"] = double(total);
    state.counters["frames_emitted"] = double(received.load());
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latency_ms.empty() ? 0.0 : latency_ms.back();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_Passthrough1080p60)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JPEG mode as fast as the stream comes, against ffmpeg alone decoding the same file to
// MJPEG; both in frames per second.
void BM_JpegMode1080p(benchmark::State& state) {
  const auto dir = temp_dir();
  std::string file;
  const auto frames = clip_frames(dir, 300, file);
  std::string all = "h264";
  for (std::size_t i = 0; i < frames.size(); ++i) all += framed(i * 16667, frames[i]);
  for (auto _ : state) {
    app::App app{dir};
    std::atomic<std::size_t> emitted{0};
    const int sink = app.events().subscribe([&](const app::Event& e) {
      if (e.name == "scrcpy:frame") ++emitted;
    });
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
    const auto start = Clock::now();
    std::thread reader(scrcpy_stream::video_stream_thread, std::ref(app),
                       scrcpy_stream::VideoStreamInput{"b", pair[0], true, false, 0});
    std::size_t done = 0;
    while (done < all.size()) {
      auto n = ::send(pair[1], all.data() + done, all.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);
    reader.join();
    const double ours = double(emitted.load()) / std::chrono::duration<double>(Clock::now() - start).count();
    ::close(pair[1]);
    app.events().unsubscribe(sink);
    app.shutdown();

    const auto alone_start = Clock::now();
    auto alone = platform::run_capture({"sh", "-c",
                                        "ffmpeg -hide_banner -loglevel error -f h264 -i '" + file +
                                            "' -f image2pipe -vcodec mjpeg -q:v 8 pipe:1 > /dev/null"});
    const double ffmpeg_fps = double(frames.size()) / std::chrono::duration<double>(Clock::now() - alone_start).count();
    if (alone.exit_code != 0) state.SkipWithError("ffmpeg alone failed");
    state.counters["frames"] = double(emitted.load());
    state.counters["ours_fps"] = ours;
    state.counters["ffmpeg_fps"] = ffmpeg_fps;
    state.counters["ratio"] = ours / ffmpeg_fps;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_JpegMode1080p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
