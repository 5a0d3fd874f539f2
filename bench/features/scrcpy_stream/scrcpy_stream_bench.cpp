// The per-packet work of a mirrored video stream on its way to the recorder: the Annex-B
// normalisation of one packet, and the video reader's throughput over a socket pair with and
// without a recording (ffmpeg copying the stream into a Matroska file).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "platform/process/child_process.hpp"
#include "features/scrcpy_stream/annexb.hpp"
#include "features/scrcpy_stream/recorder.hpp"
#include "features/scrcpy_stream/video.hpp"

namespace {

using namespace halcyra;

// 1 MiB of length-prefixed NAL units of 16 KiB each (4-byte lengths).
std::string length_prefixed_packet() {
  std::string out;
  for (int i = 0; i < 64; ++i) {
    std::uint32_t length = 16384 - 4;
    out += static_cast<char>(length >> 24);
    out += static_cast<char>(length >> 16);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
    out += static_cast<char>(0x41);
    out += std::string(length - 1, '\x5a');
  }
  return out;
}

void BM_PacketToAnnexB_LengthPrefixed1MiB(benchmark::State& state) {
  auto packet = length_prefixed_packet();
  for (auto _ : state) benchmark::DoNotOptimize(scrcpy_stream::packet_to_annexb(packet, 4));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_PacketToAnnexB_LengthPrefixed1MiB)->Unit(benchmark::kMicrosecond);

void BM_PacketToAnnexB_AnnexB1MiB(benchmark::State& state) {
  std::string packet = std::string("\0\0\0\x01\x41", 5) + std::string((1 << 20) - 5, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(scrcpy_stream::packet_to_annexb(packet, 4));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_PacketToAnnexB_AnnexB1MiB)->Unit(benchmark::kMicrosecond);

std::string framed(std::uint64_t header, const std::string& payload) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += static_cast<char>((header >> (i * 8)) & 0xFF);
  auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 3; i >= 0; --i) out += static_cast<char>((length >> (i * 8)) & 0xFF);
  return out + payload;
}

// A real H.264 stream (1280x720, no B-frames, as a phone sends it) cut at its start codes into
// packets, repeated up to about 64 MiB, through the reader; with a recording, ffmpeg remuxes it.
std::string h264_packets(const std::filesystem::path& dir) {
  auto clip = (dir / "clip.h264").string();
  auto made = platform::run_capture({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f",
                                     "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-frames:v",
                                     "120", "-c:v", "libx264", "-bf", "0", "-qp", "10", "-f",
                                     "h264", clip});
  if (made.exit_code != 0) std::abort();
  std::string data;
  {
    FILE* f = std::fopen(clip.c_str(), "rb");
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
    std::fclose(f);
  }
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; (i = data.find(std::string("\0\0\1", 3), i)) != std::string::npos; i += 3)
    starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
  std::string one_round;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    auto end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    one_round += framed(static_cast<std::uint64_t>(k) * 33333, data.substr(starts[k], end - starts[k]));
  }
  std::string packets;
  while (packets.size() < (64u << 20)) packets += one_round;
  return packets;
}

void reader_throughput(benchmark::State& state, bool recording) {
  std::string pattern = (std::filesystem::temp_directory_path() / "stream-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  const std::filesystem::path dir = pattern;
  const std::string packets = h264_packets(dir);
  {
    app::App app{dir};
    for (auto _ : state) {
      if (recording) {
        scrcpy_stream::recorder_register_video(app, "b", "h264");
        scrcpy_stream::ActiveRecording r;
        platform::ChildOptions options;
        options.argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "quiet", "-fflags", "+genpts",
                        "-f", "h264", "-i", "pipe:0", "-c", "copy", "-f", "matroska",
                        (dir / "out.mkv").string()};
        options.pipe_stdin = true;
        options.discard_output = true;
        r.process = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
        r.scid = "b";
        r.output_path = (dir / "out").string();
        r.started = std::chrono::steady_clock::now();
        (*scrcpy_stream::Recorder::of(app).state.lock()).recording = std::move(r);
      }
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
      std::thread reader(scrcpy_stream::video_stream_thread, std::ref(app),
                         scrcpy_stream::VideoStreamInput{"b", pair[0], false, true, 0});
      std::string all = "h264" + packets;
      std::size_t done = 0;
      while (done < all.size()) {
        auto n = ::send(pair[1], all.data() + done, all.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(pair[1]);
      reader.join();
      if (recording) {
        auto guard = scrcpy_stream::Recorder::of(app).state.lock();
        if (!guard->recording) state.SkipWithError("the recording ended early");
        scrcpy_stream::recorder_finish(app, *guard, std::nullopt);
      }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()));
    app.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void BM_VideoReader64MiB(benchmark::State& state) { reader_throughput(state, false); }
BENCHMARK(BM_VideoReader64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VideoReaderRecording64MiB(benchmark::State& state) { reader_throughput(state, true); }
BENCHMARK(BM_VideoReaderRecording64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
