// The end of `serve` with network transfers in flight: SIGTERM during an SFTP download and an
// upload (each on a worker of its own, two saved hosts for the one test sshd) ends the process
// by its orderly exit, without its watchdog, with bridge.json gone, and leaves no partial file
// on either side: the download's unnamed temporary goes with the process, and the upload's
// remote temporary is removed by the upload itself while its session is still open, so neither
// the server nor the record of what this process left there holds anything once it has gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "tests/program/support/bridge_call.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/test_services_env.hpp"

namespace halcyra::program {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Big enough that neither transfer can end before the signal: sparse, so it costs no disk
// until read; only what is moved before the signal is ever written.
constexpr std::uintmax_t kFileSize = 8ull << 30;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

void make_sparse(const fs::path& path) {
  { std::ofstream(path, std::ios::binary).put('x'); }
  fs::resize_file(path, kFileSize);
}

class TransferExit : public ProcessTest {
 protected:
  void SetUp() override {
    env_ = halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
    if (env_["SSH_TEST_PORT"].empty()) GTEST_SKIP() << "no test sshd (scripts/test-services)";
  }
  Json saved_host(const std::string& name) {
    return {{"name", name},
            {"host", env_["SSH_TEST_HOST"]},
            {"port", std::stoi(env_["SSH_TEST_PORT"])},
            {"username", env_["SSH_TEST_USER"]},
            {"authKind", "key"},
            {"keyPath", env_["SSH_TEST_ED25519_KEY"]}};
  }
  std::map<std::string, std::string> env_;
};

TEST_F(TransferExit, SigtermWithAnSftpDownloadAndUploadInFlightEndsByTheOrderlyExit) {
  const fs::path data = root() / "data";
  const fs::path local = root() / "local";
  fs::create_directories(local);
  make_sparse(local / "outgoing.bin");

  auto child = start({"serve", "--data-dir", data.string()});
  auto bridge = wait_for_bridge(data);
  ASSERT_TRUE(bridge) << child->err();
  // One worker per host: two saved hosts carry the two transfers at the same time.
  const std::string down_host =
      bridge_call(*bridge, "ssh_save_host", {{"host", saved_host("down")}}).get<std::string>();
  const std::string up_host =
      bridge_call(*bridge, "ssh_save_host", {{"host", saved_host("up")}}).get<std::string>();
  // A folder of the server's user, on this machine: the test sshd runs here.
  std::mt19937_64 random(std::random_device{}());
  const fs::path remote = "/tmp/halcyra-sftp-exit-" + std::to_string(random());
  bridge_call(*bridge, "ssh_sftp_mkdir", {{"hostId", up_host}, {"path", remote.string()}});
  ASSERT_TRUE(fs::is_directory(remote));
  make_sparse(remote / "incoming.bin");
  struct Remove {
    fs::path folder;
    ~Remove() { fs::remove_all(folder); }
  } remove_remote{remote};
  EventStreamReader events(bridge->port, bridge->token);
  ASSERT_EQ(events.wait_open(), 200);

  BridgeReply download_reply, upload_reply;
  std::thread download([&] {
    download_reply = bridge_reply(*bridge, "ssh_sftp_download",
                                  {{"hostId", down_host},
                                   {"remotePath", (remote / "incoming.bin").string()},
                                   {"localPath", (local / "incoming.bin").string()}});
  });
  std::thread upload([&] {
    upload_reply = bridge_reply(*bridge, "ssh_sftp_upload",
                                {{"hostId", up_host},
                                 {"localPath", (local / "outgoing.bin").string()},
                                 {"remotePath", (remote / "outgoing.bin").string()}});
  });
  // In flight: each direction has reported bytes moved.
  std::set<std::string> moving;
  for (auto until = Clock::now() + 60s; moving.size() < 2 && Clock::now() < until;) {
    auto frame = events.next(1s);
    if (!frame || frame->event != "ssh:transfer") continue;
    Json event = frame->value();
    ASSERT_FALSE(event.at("done").get<bool>()) << frame->payload;
    if (event.at("transferred").get<std::uint64_t>() > 0)
      moving.insert(event.at("direction").get<std::string>());
  }
  ASSERT_EQ(moving.size(), 2u) << "the transfers never got going: " << child->err();

  const auto took = expect_orderly_exit(*child);
  // Well before the watchdog's 1.5 s even on a loaded machine; about 0.1 s when idle.
  EXPECT_LT(took, 1500ms);
  EXPECT_FALSE(fs::exists(data / "bridge.json"));
  download.join();
  upload.join();
  for (const BridgeReply* reply : {&download_reply, &upload_reply})
    EXPECT_NE(reply->status, 200) << "a transfer of 8 GiB cannot have ended: " << reply->body;
  // Nothing of the back end runs on: no process holds its data folder in its command line.
  EXPECT_EQ(halcyra::testing::count_processes_holding(data.string()), 0);
  EXPECT_EQ(names_in(local), (std::set<std::string>{"outgoing.bin"}));
  // The upload cut by the end removed its temporary before its session closed.
  EXPECT_EQ(names_in(remote), (std::set<std::string>{"incoming.bin"}));
  EXPECT_TRUE(!fs::exists(data / "ssh" / "pending-uploads") ||
              fs::is_empty(data / "ssh" / "pending-uploads"));
  EXPECT_EQ(upload_reply.body, Json("程序正在退出，传输已停止")) << json::dump(upload_reply.body);

  // The next session to the server finds nothing of it either.
  auto next = start({"serve", "--data-dir", data.string()});
  auto again = wait_for_bridge(data);
  ASSERT_TRUE(again) << next->err();
  Json listing = bridge_call(*again, "ssh_sftp_list", {{"hostId", up_host}, {"path", remote.string()}});
  std::set<std::string> listed;
  for (const Json& entry : listing.at("entries")) listed.insert(entry.at("name").get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{"incoming.bin"}));
  EXPECT_EQ(names_in(remote), (std::set<std::string>{"incoming.bin"}));
  EXPECT_EQ(names_in(local), (std::set<std::string>{"outgoing.bin"}));
  EXPECT_TRUE(!fs::exists(data / "ssh" / "pending-uploads") ||
              fs::is_empty(data / "ssh" / "pending-uploads"));
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait_exit(10s), 0) << next->err();
}

}  // namespace
}  // namespace halcyra::program
