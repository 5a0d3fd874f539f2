// A 1920×1080 picture at quality 76 is about 300 KB of JPEG, 400 KB of Base64: one frame through
// the writer and the reader must take a small part of a 50 ms frame interval.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "features/remote_desktop/protocol/frame.hpp"

namespace {

using namespace halcyra::remote_desktop;

msg::Frame picture() { return msg::Frame{std::string(400 * 1024, 'Q'), 1920, 1080}; }

void BM_EncodeAndParsePicture(benchmark::State& state) {
  const msg::Frame frame = picture();
  for (auto _ : state) {
    std::string bytes = encode_frame(frame);
    benchmark::DoNotOptimize(rd_parse_frame_body(std::string_view(bytes).substr(4)));
  }
  state.SetBytesProcessed(state.iterations() * 400 * 1024);
}
BENCHMARK(BM_EncodeAndParsePicture)->Unit(benchmark::kMicrosecond);

void BM_PictureOverASocket(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  const msg::Frame frame = picture();
  FrameReader reader(fds[1]);
  for (auto _ : state) {
    std::thread writer([&] { write_desktop_frame(fds[0], frame); });
    benchmark::DoNotOptimize(reader.read());
    writer.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(state.iterations() * 400 * 1024);
}
BENCHMARK(BM_PictureOverASocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
