// A send that ends before it finished: its caller left or the cancel command ended it, while
// the peer's user decided or while a file was on its way. It answers within seconds, delivers
// nothing and tells the peer, and the peer takes the next transfer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/lan_transfer/items.hpp"
#include "features/lan_transfer/records.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "features/lan_transfer/store.hpp"
#include "json/json.hpp"
#include "tests/support/within.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/lan_transfer/lan_transfer_fixture.hpp"
#include "tests/support/leaving_call.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::lan_transfer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Receiver;
using test::write_file;
using testing::FakeService;
using testing::LeavingCall;
using testing::TestApp;
namespace fs = std::filesystem;

json::Json device_at(int port, const std::string& alias = "B") {
  NearbyDevice device;
  device.id = device.fingerprint = "peer-" + alias;
  device.alias = alias;
  device.ip = "127.0.0.1";
  device.port = std::uint16_t(port);
  device.platform = device.device_type = "desktop";
  device.version = "2.1";
  device.discovery_method = "http";
  return json::encode(device);
}

json::Json send_args(int port, const std::vector<SelectedTransferItem>& items) {
  return {{"request", {{"device", device_at(port)}, {"items", json::encode(items)}}}};
}

std::size_t events_named(TestApp& app, const std::string& name) {
  auto events = app.events().events();
  return std::count_if(events.begin(), events.end(),
                       [&](const app::Event& event) { return event.name == name; });
}

using testing::within;

// The sockets this process holds open (the sender's and the receiver's ends alike).
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// Ended while the receiver's user decides, by its caller's leaving or by the cancel command:
// the send answers at once, the receiver's session ends with it (an accept finds nothing, no
// file arrives), no connection of the send stays open, and the next send is taken and lands.
TEST(SendEnds, ASendEndedWhileThePeerDecidesDeliversNothing) {
  enum class End { caller_leaves, cancel_command };
  for (End end : {End::caller_leaves, End::cancel_command}) {
    SCOPED_TRACE(end == End::caller_leaves ? "the caller leaves" : "the cancel command");
    Receiver b(false);
    TestApp a(false);
    const int port = ReceiveServerSlot::of(b.app.app()).port();
    const auto first = write_file(a.data_dir() / "out" / "first.txt", "never delivered");
    const auto second = write_file(a.data_dir() / "out" / "second.txt", "the next send");
    const std::size_t sockets = open_sockets();
    {
      LeavingCall call(a.invoker(), "local_transfer_send_request",
                       send_args(port, {item_from_file(first)}));
      ASSERT_TRUE(within(10s, [&] { return events_named(b.app, "local-transfer:incoming") == 1; }));
      std::this_thread::sleep_for(1500ms);
      ASSERT_FALSE(call.answered()) << call.result().dump();
      if (end == End::caller_leaves) {
        call.leave();
      } else {
        EXPECT_TRUE(a.invoke("local_transfer_cancel_transfer").ok);
      }
      // The send is answered once its request was given up (nobody reads a left caller's).
      EXPECT_TRUE(within(5s, [&] { return call.answered(); })) << "the send still waits";
      EXPECT_FALSE(call.result().ok);
      EXPECT_EQ(call.result().error, "已取消");
    }
    // The receiver's waiting request saw its sender go: the session ended as a decline ends it.
    EXPECT_TRUE(within(5s, [&] { return !b.has_session(); })) << "the receiver still holds it";
    EXPECT_TRUE(b.app.invoke("local_transfer_accept_incoming").value.is_null());
    EXPECT_TRUE(b.app.invoke("local_transfer_get_receive_state").value["incoming"].is_null());
    // Neither end of the given-up request stays open.
    EXPECT_TRUE(within(5s, [&] { return open_sockets() <= sockets; }))
        << open_sockets() << " sockets, " << sockets << " before";

    testing::AreaResult next;
    std::thread sending([&] {
      next = a.invoke("local_transfer_send_request", send_args(port, {item_from_file(second)}));
    });
    const bool asked =
        within(10s, [&] { return events_named(b.app, "local-transfer:incoming") == 2; });
    if (asked) b.app.invoke("local_transfer_accept_incoming");
    sending.join();
    ASSERT_TRUE(asked) << next.error;
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.value["status"], "finished");
    EXPECT_EQ(util::read_file(b.dest() / "second.txt"), "the next send");
    EXPECT_FALSE(fs::exists(b.dest() / "first.txt"));
  }
}

// How many sockets of this process are connected to the loopback port (their remote end
// there, in any state but closed), as /proc/net/tcp tells.
std::size_t sockets_to_port(int port) {
  std::set<std::string> ours;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::size_t count = 0;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, far, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> far >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (far == remote && ours.count(inode)) ++count;
  }
  return count;
}

// A send whose file is 10 bytes shorter than the size it declared is refused by the receiver
// (400, recorded failed there and here); the receiver's session ends with it, so the next
// transfer is taken at once and lands.
TEST(SendEnds, ARefusedUploadLetsTheNextTransferIn) {
  Receiver b;
  TestApp a(false);
  const int port = ReceiveServerSlot::of(b.app.app()).port();
  auto item =
      item_from_file(write_file(a.data_dir() / "out" / "short.bin", "twenty bytes exactly"));
  item.size += 10;
  auto refused = a.invoke("local_transfer_send_request", send_args(port, {item}));
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.value["status"], "failed");
  EXPECT_NE(refused.value["errorMessage"].get<std::string>().find("(400)"), std::string::npos)
      << refused.dump();
  EXPECT_TRUE(within(5s, [&] { return !b.has_session(); }));
  auto records = TransferHistory::of(b.app.app()).records(b.app.app());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "failed");
  EXPECT_FALSE(fs::exists(b.dest() / "short.bin"));

  auto next =
      a.invoke("local_transfer_send_request",
               send_args(port, {item_from_file((a.data_dir() / "out" / "short.bin").string())}));
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(next.value["status"], "finished") << next.dump();
  EXPECT_EQ(util::read_file(b.dest() / "short.bin"), "twenty bytes exactly");
}

// A LocalSend peer that opens a session at once, takes the first MiB of an upload and then
// stops reading (a stalled link), and records the cancels it gets.
struct StallingPeer {
  FakeService service;
  std::mutex mutex;
  std::vector<std::string> cancels;  // the session ids of the cancels
  std::atomic<bool> uploading{false};
  std::atomic<bool> ending{false};

  StallingPeer() {
    auto& s = service.on();
    s.Post("/api/localsend/v2/prepare-upload", [](const httplib::Request& req,
                                                  httplib::Response& res) {
      auto body = json::parse(req.body);
      json::Json tokens = json::Json::object();
      for (auto& [key, file] : body["files"].items()) tokens[file["id"].get<std::string>()] = "tok";
      res.set_content(json::dump(json::Json{{"sessionId", "stalled-session"}, {"files", tokens}}),
                      "application/json");
    });
    s.Post("/api/localsend/v2/upload", [this](const httplib::Request&, httplib::Response& res,
                                              const httplib::ContentReader& read) {
      std::size_t got = 0;
      read([&](const char*, std::size_t n) {
        got += n;
        if (got < (1u << 20)) return true;
        uploading = true;
        // Bounded: at most 30 s, or until the test ends.
        for (int i = 0; i < 600 && !ending; ++i) std::this_thread::sleep_for(50ms);
        return false;
      });
      res.status = 500;
    });
    s.Post("/api/localsend/v2/cancel", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      cancels.push_back(req.get_param_value("sessionId"));
      res.set_content(R"({"success":true})", "application/json");
    });
    service.start();
  }
  ~StallingPeer() { ending = true; }
  std::vector<std::string> cancels_seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancels;
  }
};

// Ended while a file is on its way to a peer that stopped reading: the send answers within
// seconds, is recorded failed, and the peer is told with its session's cancel, by the send
// itself when its caller left, by the cancel command otherwise (once, either way).
TEST(SendEnds, ASendEndedMidUploadTellsThePeer) {
  enum class End { caller_leaves, cancel_command };
  for (End end : {End::caller_leaves, End::cancel_command}) {
    SCOPED_TRACE(end == End::caller_leaves ? "the caller leaves" : "the cancel command");
    StallingPeer peer;
    TestApp a(false);
    // 64 MiB that cost no disk: far more than the socket buffers hold.
    const auto path = a.data_dir() / "big.bin";
    write_file(path, "");
    fs::resize_file(path, std::uint64_t{64} << 20);
    LeavingCall call(a.invoker(), "local_transfer_send_request",
                     send_args(peer.service.port(), {item_from_file(path.string())}));
    ASSERT_TRUE(within(10s, [&] { return peer.uploading.load(); })) << "no upload began";
    std::this_thread::sleep_for(1500ms);
    ASSERT_FALSE(call.answered()) << call.result().dump();
    if (end == End::caller_leaves) {
      call.leave();
    } else {
      EXPECT_TRUE(a.invoke("local_transfer_cancel_transfer").ok);
    }
    EXPECT_TRUE(within(10s, [&] { return call.answered(); })) << "the send still waits";
    ASSERT_TRUE(call.result().ok) << call.result().error;
    EXPECT_EQ(call.result().value["status"], "failed");
    EXPECT_EQ(call.result().value["errorMessage"], "已取消");
    EXPECT_TRUE(within(5s, [&] { return !peer.cancels_seen().empty(); }));
    EXPECT_EQ(peer.cancels_seen(), std::vector<std::string>{"stalled-session"});
    // No connection of the send to the peer stays open (the peer still holds its end).
    EXPECT_TRUE(within(5s, [&] { return sockets_to_port(peer.service.port()) == 0; }))
        << sockets_to_port(peer.service.port()) << " sockets to the peer";
    auto records = a.invoke("local_transfer_get_transfer_records").value;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "failed");
  }
}

}  // namespace
}  // namespace halcyra::lan_transfer
