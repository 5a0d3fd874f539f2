// 1 GB over loopback: our sender to our receiver (prepare-upload, one streamed upload with
// progress events and history), beside curl PUTting the same file to nginx, with its default
// body buffer and with a 1 MiB one. Both read the file from the page cache and write it to a
// folder on tmpfs (/dev/shm), so that the disk, shared with whatever else runs, is not timed.
// Repetitions run interleaved; the ratios of the medians (time ours / time theirs) are printed
// at the end. Everything made is removed when the benchmark ends. Sender and receiver share
// this one process and no bridge is involved: it times the transfer code alone and claims no
// goal; the goal is judged with two served programs by the comparison harness (lan.sh).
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
#include "bench/support/interleaved_main.hpp"
#include "platform/process/child_process.hpp"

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

// Where the received copies go: tmpfs when the machine has it.
fs::path landing_dir() {
  static fs::path dir = [] {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto path = base / ("lan_transfer_bench_" + std::to_string(::getpid()));
    fs::create_directories(path);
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
  receiving.destination_directory = (landing_dir() / "ours").string();
  fs::create_directories(receiving.destination_directory);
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

// body_buffer: nginx's client_body_buffer_size, empty for its default.
void curl_put_to_nginx(benchmark::State& state, const std::string& body_buffer, int port) {
  auto dir = work_dir();
  auto root = landing_dir() / ("nginx" + std::to_string(port));
  fs::create_directories(root / "upload");
  fs::create_directories(root / "temp");
  {
    std::ofstream conf(root / "nginx.conf");
    // As root, workers would drop to an account that cannot write the folders made here.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off; worker_processes 1; pid " << (root / "nginx.pid").string() << ";\n"
         << "error_log " << (root / "error.log").string() << ";\n"
         << "events {}\nhttp { access_log off; client_max_body_size 0;\n"
         << "client_body_temp_path " << (root / "temp").string() << ";\n"
         << (body_buffer.empty() ? "" : "client_body_buffer_size " + body_buffer + ";\n")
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
  fs::remove_all(root);
}

const int kPort = 18000 + ::getpid() % 1000 * 2;

void BM_CurlPutToNginx(benchmark::State& state) {
  curl_put_to_nginx(state, "", kPort);
}
void BM_CurlPutToNginx1MiBBuffer(benchmark::State& state) {
  curl_put_to_nginx(state, "1m", kPort + 1);
}

}  // namespace

BENCHMARK(BM_LanSendToOurReceiver)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPutToNginx)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPutToNginx1MiBBuffer)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  int status = halcyra::bench::run_interleaved(
      argc, argv, 3,
      {{"BM_LanSendToOurReceiver", "BM_CurlPutToNginx"},
       {"BM_LanSendToOurReceiver", "BM_CurlPutToNginx1MiBBuffer"}});
  // By name, so that a run that made neither folder does not make them now.
  std::string name = "lan_transfer_bench_" + std::to_string(::getpid());
  std::error_code ignored;
  for (const fs::path& base : {fs::path("/dev/shm"), fs::temp_directory_path()})
    fs::remove_all(base / name, ignored);
  return status;
}
