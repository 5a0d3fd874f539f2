// The SSH host book: reading a stored host for a connection (its password from the secret
// cache after the first read) and listing a tree of 500 hosts.
#include <benchmark/benchmark.h>

#include "features/ssh_client/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using halcyra::ssh_client::HostBook;
using halcyra::ssh_client::SaveHost;

SaveHost host(int i) {
  SaveHost h;
  h.name = "host-" + std::to_string(i);
  h.host = "10.0.0." + std::to_string(i % 250);
  h.port = 22;
  h.username = "deploy";
  h.auth_kind = "password";
  h.password = "password-" + std::to_string(i);
  return h;
}

void BM_GetHostForConnect(benchmark::State& state) {
  halcyra::testing::TempDir dir;
  HostBook book(dir.path());
  std::string id = book.save_host(host(1));
  for (auto _ : state) benchmark::DoNotOptimize(book.get_host(id));
}
BENCHMARK(BM_GetHostForConnect);

void BM_ListTree500(benchmark::State& state) {
  halcyra::testing::TempDir dir;
  HostBook book(dir.path());
  for (int i = 0; i < 500; ++i) book.save_host(host(i));
  for (auto _ : state) benchmark::DoNotOptimize(book.list_tree());
}
BENCHMARK(BM_ListTree500)->Unit(benchmark::kMicrosecond);

}  // namespace

// SFTP upload and download of one large file over loopback against the test sshd
// (scripts/test-services), through the commands `ssh_sftp_upload` and `ssh_sftp_download` as
// the bridge calls them (a saved host, the host's SFTP worker and its session kept between
// calls), in process: the HTTP bridge is not part of it. Beside it OpenSSH's sftp moves the same
// file to the same server on AES-GCM where the processor has AES instructions (which our client
// then offers first too). HALCYRA_BENCH_SFTP_MB sets the size (default 256). One transfer per
// repetition; the repetitions interleave ours and OpenSSH's, the ratios (time) are printed. The
// goal is judged through the served program by the comparison harness (sftp.py), not here.
#include <fstream>
#include <map>

#include "bench/support/interleaved_main.hpp"
#include "features/ssh_client/commands.hpp"
#include "ipc/command_table.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "tests/support/core_support.hpp"

namespace {

using namespace halcyra;

// The SSH commands in a table of their own, called as the front end calls them.
class CommandApp {
 public:
  CommandApp() { ssh_client::register_ssh_client_commands(table_); }
  json::Json invoke(const std::string& name, const json::Json& args) {
    ipc::Payload payload = ipc::Payload::from_json(args);
    ipc::Args call_args(name, payload);
    ipc::Call call{fresh_.app(), call_args, "main"};
    return table_.find(name)->handler(call);
  }

 private:
  testing::FreshApp fresh_;
  ipc::CommandTable table_;
};

struct SftpBench {
  std::map<std::string, std::string> env = testing::ssh_test_services();
  testing::TempDir local;
  std::string remote = "/tmp/halcyra-bench-sftp.bin";
  std::uint64_t size = 0;

  bool ready() const { return env.count("SSH_TEST_PORT") && !env.at("SSH_TEST_PORT").empty(); }
  void make_file() {
    const char* mb = std::getenv("HALCYRA_BENCH_SFTP_MB");
    size = static_cast<std::uint64_t>(mb ? std::stoi(mb) : 256) << 20;
    std::ofstream out(local.path() / "up.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t done = 0; done < size; done += block.size()) out << block;
  }
  // The test sshd saved as a host; answers its id.
  std::string save_host(CommandApp& app) {
    json::Json host = {{"name", "bench"},
                       {"host", env["SSH_TEST_HOST"]},
                       {"port", std::stoi(env["SSH_TEST_PORT"])},
                       {"username", env["SSH_TEST_USER"]},
                       {"authKind", "key"},
                       {"keyPath", env["SSH_TEST_ED25519_KEY"]}};
    return app.invoke("ssh_save_host", {{"host", host}}).get<std::string>();
  }
  // OpenSSH's sftp with one batch command.
  void openssh(const std::string& command) {
    std::string batch = (local.path() / "batch").string();
    std::ofstream(batch) << command << "\n";
    std::vector<std::string> argv = {"sftp", "-q", "-b", batch, "-i", env["SSH_TEST_ED25519_KEY"],
                                     "-P", env["SSH_TEST_PORT"], "-o", "StrictHostKeyChecking=no",
                                     "-o", "UserKnownHostsFile=/dev/null"};
    if (__builtin_cpu_supports("aes")) argv.insert(argv.end(), {"-c", "aes128-gcm@openssh.com"});
    argv.push_back(env["SSH_TEST_USER"] + "@" + env["SSH_TEST_HOST"]);
    auto r = platform::run_capture(argv);
    if (r.exit_code != 0) throw std::runtime_error("sftp: " + r.stderr_text);
  }
};

void BM_SftpTransfer(benchmark::State& state) {
  SftpBench b;
  if (!b.ready()) return state.SkipWithError("no test sshd (scripts/test-services)");
  b.make_file();
  CommandApp app;
  std::string host_id = b.save_host(app);
  std::string up = (b.local.path() / "up.bin").string();
  std::string down = (b.local.path() / "down.bin").string();
  bool upload = state.range(0) == 0;
  json::Json up_args = {{"hostId", host_id}, {"localPath", up}, {"remotePath", b.remote}};
  json::Json down_args = {{"hostId", host_id}, {"remotePath", b.remote}, {"localPath", down}};
  // Unmeasured: the remote file for a download, and the host's worker and session opened.
  app.invoke("ssh_sftp_upload", up_args);
  for (auto _ : state) {
    if (upload) app.invoke("ssh_sftp_upload", up_args);
    else app.invoke("ssh_sftp_download", down_args);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size));
  state.SetLabel(upload ? "upload" : "download");
  app.invoke("ssh_sftp_remove", {{"hostId", host_id}, {"path", b.remote}});
}
BENCHMARK(BM_SftpTransfer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpenSshSftpTransfer(benchmark::State& state) {
  SftpBench b;
  if (!b.ready()) return state.SkipWithError("no test sshd (scripts/test-services)");
  b.make_file();
  std::string up = (b.local.path() / "up.bin").string();
  std::string down = (b.local.path() / "down.bin").string();
  bool upload = state.range(0) == 0;
  if (!upload) b.openssh("put " + up + " " + b.remote);
  for (auto _ : state) {
    if (upload) b.openssh("put " + up + " " + b.remote);
    else b.openssh("get " + b.remote + " " + down);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size));
  state.SetLabel(upload ? "upload" : "download");
  b.openssh("rm " + b.remote);
}
BENCHMARK(BM_OpenSshSftpTransfer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(
      argc, argv, 7,
      {{"BM_SftpTransfer/0/iterations:1/real_time", "BM_OpenSshSftpTransfer/0/iterations:1/real_time"},
       {"BM_SftpTransfer/1/iterations:1/real_time", "BM_OpenSshSftpTransfer/1/iterations:1/real_time"}});
}
