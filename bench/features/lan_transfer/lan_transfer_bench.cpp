// 1 GB over loopback: our sender to our receiver (prepare-upload, one streamed upload with
// progress events and history), beside curl PUTting the same file to nginx, which writes it
// to disk too. Both sides read the file from the page cache.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "app/app.hpp"
#include "features/lan_transfer/items.hpp"
#include "features/lan_transfer/peer_client.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/store.hpp"
#include "platform/child_process.hpp"

namespace fs = std::filesystem;
using namespace halcyra;

namespace {

constexpr std::uint64_t kSize = 1ull << 30;

fs::path work_dir() {
  static fs::path dir = [] {
    auto path = fs::temp_directory_path() / ("lan_transfer_bench_" + std::to_string(::getpid()));
    fs::create_directories(path);
    std::ofstream out(path / "payload.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 % 251);
    for (std::uint64_t done = 0; done < kSize; done += block.size()) out.write(block.data(), block.size());
    return path;
  }();
  return dir;
}

void BM_LanSendToOurReceiver(benchmark::State& state) {
  auto dir = work_dir();
  app::App sender(dir / "sender");
  app::App receiver(dir / "receiver");
  auto receiving = lan_transfer::SettingsStore::of(receiver).load(receiver);
  receiving.port = 0;
  lan_transfer::ReceiveServerSlot::of(receiver).start(receiver, receiving);
  auto sending = lan_transfer::SettingsStore::of(sender).load(sender);
  lan_transfer::SendTransferRequest request;
  request.device.alias = "receiver";
  request.device.ip = "127.0.0.1";
  request.device.port = lan_transfer::ReceiveServerSlot::of(receiver).port();
  for (auto _ : state) {
    request.items = {lan_transfer::item_from_file((dir / "payload.bin").string())};
    auto record = lan_transfer::send_to_peer(sender, sending, request);
    if (record.status != "finished") {
      state.SkipWithError(record.error_message.value_or("failed").c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(receiving.destination_directory);
    fs::create_directories(receiving.destination_directory);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
  lan_transfer::ReceiveServerSlot::of(receiver).stop();
  receiver.shutdown();
  sender.shutdown();
}

void BM_CurlPutToNginx(benchmark::State& state) {
  auto dir = work_dir();
  auto root = dir / "nginx";
  fs::create_directories(root / "upload");
  fs::create_directories(root / "temp");
  const int port = 18000 + ::getpid() % 1000;
  {
    std::ofstream conf(root / "nginx.conf");
    // As root, workers would drop to an account that cannot write the folders made here.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off; worker_processes 1; pid " << (root / "nginx.pid").string() << ";\n"
         << "error_log " << (root / "error.log").string() << ";\n"
         << "events {}\nhttp { access_log off; client_max_body_size 0;\n"
         << "client_body_temp_path " << (root / "temp").string() << ";\n"
         << "server { listen 127.0.0.1:" << port << "; root " << root.string() << ";\n"
         << "location /upload/ { dav_methods PUT; create_full_put_path on; } } }\n";
  }
  platform::ChildOptions options;
  options.argv = {"nginx", "-c", (root / "nginx.conf").string(), "-p", root.string()};
  options.discard_output = true;
  auto nginx = platform::ChildProcess::spawn(options);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload/payload.bin";
  for (int i = 0; i < 50; ++i) {
    if (platform::run_capture({"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/"}).exit_code == 0) break;
    usleep(100000);
  }
  for (auto _ : state) {
    auto result = platform::run_capture({"curl", "-s", "-f", "-T", (dir / "payload.bin").string(), url});
    if (result.exit_code != 0) {
      state.SkipWithError(("curl failed: " + result.stderr_text).c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(root / "upload" / "payload.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
  ::kill(nginx.pid(), SIGTERM);
  nginx.wait();
}

}  // namespace

BENCHMARK(BM_LanSendToOurReceiver)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPutToNginx)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(work_dir());
  return 0;
}
