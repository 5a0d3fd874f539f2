// LAN transfer: settings and history files, the receive server spoken to with curl, the
// user's decision, a full send between two instances, and a LocalSend peer of our own (written
// from the protocol) receiving from us and sending to us.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "features/lan_transfer/items.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "features/lan_transfer/store.hpp"
#include "platform/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/stub_dialog.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::lan_transfer {
namespace {

using testing::FakeService;
using testing::TestApp;
namespace fs = std::filesystem;

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// curl with the body and status of the answer; args are curl's own.
CurlAnswer curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = platform::run_capture(argv);
  auto cut = result.stdout_text.rfind('\n');
  if (cut == std::string::npos) return {0, result.stdout_text};
  return {std::atoi(result.stdout_text.c_str() + cut + 1), result.stdout_text.substr(0, cut)};
}

CurlAnswer post_json(const std::string& url, const std::string& body) {
  return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, url});
}

std::string register_body(const std::string& fingerprint, const std::string& alias = "Peer") {
  return R"({"alias":")" + alias + R"(","version":"2.1","deviceModel":"Linux","deviceType":"desktop","fingerprint":")" +
         fingerprint + R"(","port":53317,"protocol":"http","download":false})";
}

std::string prepare_body(const std::string& fingerprint, const std::string& files) {
  return R"({"info":)" + register_body(fingerprint) + R"(,"files":)" + files + "}";
}

std::string file_entry(const std::string& id, const std::string& name, std::uint64_t size,
                       const std::string& type = "application/octet-stream") {
  return "\"" + id + R"(":{"id":")" + id + R"(","fileName":")" + name + R"(","size":)" +
         std::to_string(size) + R"(,"fileType":")" + type + "\"}";
}

// An instance with its receive server on a free port.
struct Receiver {
  TestApp app{false};
  LocalTransferSettings settings;
  std::string base;

  explicit Receiver(bool quick_save = true, std::optional<std::string> pin = std::nullopt,
                    ReceiveLimits limits = {}) {
    settings = SettingsStore::of(app.app()).load(app.app());
    settings.port = 0;
    settings.quick_save = quick_save;
    settings.receive_pin = pin;
    SettingsStore::of(app.app()).save(app.app(), settings);
    ReceiveServerSlot::of(app.app()).start(app.app(), settings, limits);
    base = "http://127.0.0.1:" + std::to_string(ReceiveServerSlot::of(app.app()).port()) +
           "/api/localsend/v2";
  }
  fs::path dest() const { return settings.destination_directory; }
  bool has_session() { return bool(*ReceiveSessions::of(app.app()).slot.lock()); }
};

std::string write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  util::write_file(path, bytes);
  return path.string();
}

// ---- settings and history -----------------------------------------------------------------

TEST(LanSettings, FreshFolderWritesDefaultsAndKeepsThemForTheRun) {
  TestApp app(false);
  auto first = app.invoke("local_transfer_get_settings");
  ASSERT_TRUE(first.ok) << first.error;
  const auto& s = first.value;
  EXPECT_EQ(s["alias"], "Ferrowind");
  EXPECT_EQ(s["port"], 53317);
  EXPECT_EQ(s["https"], false);
  EXPECT_EQ(s["multicastGroup"], "224.0.0.167");
  EXPECT_EQ(s["quickSave"], true);
  EXPECT_EQ(s["quickSaveFromFavorites"], false);
  EXPECT_TRUE(s["receivePin"].is_null());
  EXPECT_EQ(s["saveHistory"], true);
  EXPECT_EQ(s["fingerprint"].get<std::string>().size(), 36u);
  auto folder = app.data_dir() / "local-transfer";
  EXPECT_EQ(s["destinationDirectory"], (folder / "received").string());
  EXPECT_TRUE(fs::is_directory(folder / "received"));
  std::string text = util::read_file(folder / "settings.json");
  EXPECT_EQ(text.rfind("{\n  \"alias\": \"Ferrowind\",\n  \"port\": 53317,", 0), 0u) << text;
  EXPECT_NE(text.find("\"receivePin\": null"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  fs::remove(folder / "settings.json");
  auto second = app.invoke("local_transfer_get_settings");
  EXPECT_EQ(second.value, first.value);

  auto bad = first.value;
  bad["port"] = 70000;
  auto refused = app.invoke("local_transfer_save_settings", {{"settings", bad}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(app.invoke("local_transfer_get_settings").value, first.value);
}

TEST(LanSettings, UnreadableFileIsKeptAsideAndBlankDestinationRepaired) {
  struct Case {
    std::string file;
    bool kept_aside;
  };
  for (const Case& c : {Case{"not json at all", true},
                        Case{R"({"alias":"A","port":"1"})", true}}) {
    TestApp app(false);
    auto folder = app.data_dir() / "local-transfer";
    write_file(folder / "settings.json", c.file);
    auto settings = app.invoke("local_transfer_get_settings");
    ASSERT_TRUE(settings.ok);
    EXPECT_EQ(settings.value["alias"], "Ferrowind");
    EXPECT_EQ(util::read_file(folder / "settings.json.invalid"), c.file);
  }
  TestApp app(false);
  auto folder = app.data_dir() / "local-transfer";
  write_file(folder / "settings.json",
             R"({"alias":"Mine","port":1234,"https":false,"multicastGroup":"224.0.0.167",)"
             R"("destinationDirectory":"   ","quickSave":true,"quickSaveFromFavorites":false,)"
             R"("saveHistory":true,"fingerprint":"fp-1","extra":1})");
  auto settings = app.invoke("local_transfer_get_settings");
  EXPECT_EQ(settings.value["alias"], "Mine");
  EXPECT_EQ(settings.value["fingerprint"], "fp-1");
  EXPECT_EQ(settings.value["destinationDirectory"], (folder / "received").string());
  EXPECT_FALSE(fs::exists(folder / "settings.json.invalid"));
  EXPECT_EQ(util::read_file(folder / "settings.json").find("extra"), std::string::npos);
}

TEST(LanHistory, KeepsStoredRecordsAndWritesProgressAtMostEvery250ms) {
  TestApp app(false);
  auto folder = app.data_dir() / "local-transfer";
  write_file(folder / "history.json",
             R"([{"id":"old","direction":"send","peerName":"P","itemName":"a","status":"finished",)"
             R"("progress":100,"timestamp":"10:00"},)"
             R"({"id":"cut","direction":"receive","peerName":"P","itemName":"c","status":"transferring",)"
             R"("progress":40,"timestamp":"10:01"}])");
  auto& history = TransferHistory::of(app.app());
  TransferProgress report{"new", "receive", "P", "b", "transferring", 1, 1, 100, {}, {}, {}};
  history.progress_update(app.app(), report);
  auto written = util::read_file(folder / "history.json");
  EXPECT_NE(written.find("\"old\""), std::string::npos);
  for (int i = 2; i < 50; ++i) {
    report.progress = std::uint8_t(i);
    history.progress_update(app.app(), report);
  }
  // Within the interval the file still holds the first report.
  EXPECT_NE(util::read_file(folder / "history.json").find("\"progress\": 1,"), std::string::npos);
  auto records = app.invoke("local_transfer_get_transfer_records");
  ASSERT_EQ(records.value.size(), 3u);
  EXPECT_EQ(records.value[0]["progress"], 49);
  // A transfer an earlier run left unfinished is no longer shown as going on.
  EXPECT_EQ(records.value[2]["status"], "failed");
  EXPECT_EQ(records.value[2]["errorMessage"], "传输中断");
  EXPECT_EQ(app.invoke("local_transfer_delete_transfer_record", {{"recordId", "  "}}).error,
            "记录 ID 不能为空");
  auto left = app.invoke("local_transfer_delete_transfer_record", {{"recordId", " new "}});
  ASSERT_EQ(left.value.size(), 2u);
  EXPECT_EQ(left.value[0]["id"], "old");
  EXPECT_EQ(util::read_file(folder / "history.json").find("\"new\""), std::string::npos);

  // The closing report after the record's own update changes nothing and writes nothing; a
  // report that changes the record writes it, even when an earlier one changed nothing.
  TransferRecord done{"done", "receive", "P", "d", "finished", 100, "10:02", {}, "/x/d", {}};
  history.record_update(app.app(), done);
  ASSERT_NE(util::read_file(folder / "history.json").find("\"done\""), std::string::npos);
  std::filesystem::remove(folder / "history.json");
  history.progress_update(app.app(), progress_from_record(done, 5, 5));
  EXPECT_FALSE(std::filesystem::exists(folder / "history.json"));
  auto failed = progress_from_record(done, 5, 5);
  failed.status = "failed";
  history.progress_update(app.app(), failed);
  EXPECT_NE(util::read_file(folder / "history.json").find("\"failed\""), std::string::npos);
}

// ---- the receive server, with curl ----------------------------------------------------------

TEST(ReceiveServer, SmallRoutesAnswerTheProtocolTexts) {
  Receiver r;
  auto info = curl({r.base + "/info"});
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"alias":"Ferrowind","version":"2.1","deviceModel":"Linux",)"
                       R"("deviceType":"desktop","fingerprint":")" +
                           r.settings.fingerprint + R"(","download":false})");
  auto v1 = r.base.substr(0, r.base.size() - 1) + "1";
  EXPECT_EQ(curl({v1 + "/info"}).status, 200);
  EXPECT_EQ(curl({r.base.substr(0, r.base.size() - 3) + "/v3/info"}).status, 404);
  EXPECT_EQ(curl({r.base + "/register"}).status, 405);

  auto self = post_json(r.base + "/register", register_body(r.settings.fingerprint));
  EXPECT_EQ(self.status, 412);
  EXPECT_EQ(self.body, R"({"message":"Self-discovered"})");
  EXPECT_EQ(post_json(r.base + "/register", "{nope").status, 400);
  EXPECT_EQ(curl({"-X", "POST", "--data-binary", register_body("x"), r.base + "/register"}).status,
            415);
  auto registered = post_json(r.base + "/register", register_body("peer-fp", "Laptop"));
  EXPECT_EQ(registered.status, 200);
  auto devices = NearbyDevices::of(r.app.app()).sorted();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].ip, "127.0.0.1");
  EXPECT_EQ(devices[0].discovery_method, "http");

  EXPECT_EQ(post_json(r.base + "/pin", "{}").body, R"({"success":true})");
  // JSON bodies are read up to 2 MiB.
  auto limit = r.app.data_dir() / "limit.json";
  write_file(limit, "{\"pin\":\"" + std::string(2097152 - 10, 'x') + "\"}");
  EXPECT_EQ(curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                  "@" + limit.string(), r.base + "/pin"}).status, 200);
  write_file(limit, "{\"pin\":\"" + std::string(2097152 - 9, 'x') + "\"}");
  EXPECT_EQ(curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                  "@" + limit.string(), r.base + "/pin"}).status, 413);
  EXPECT_EQ(post_json(r.base + "/show", "{}").body, R"({"success":true})");
  EXPECT_EQ(curl({"-X", "POST", r.base + "/cancel"}).body, R"({"success":true})");
}

TEST(ReceiveServer, PinIsCheckedExactly) {
  Receiver r(true, "1234");
  EXPECT_EQ(post_json(r.base + "/pin", R"({"pin":"1234"})").status, 200);
  EXPECT_EQ(post_json(r.base + "/pin", R"({"pin":" 1234"})").body, R"({"message":"Invalid PIN"})");
  auto body = prepare_body("peer", "{" + file_entry("f", "a.bin", 1) + "}");
  auto missing = post_json(r.base + "/prepare-upload", body);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, R"({"message":"PIN required"})");
  auto wrong_query = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                           "x-localsend-pin: 1234", "--data-binary", body,
                           r.base + "/prepare-upload?pin=999"});
  EXPECT_EQ(wrong_query.status, 401);
  EXPECT_EQ(post_json(r.base + "/prepare-upload?pin=1234", body).status, 200);
}

TEST(ReceiveServer, QuickSaveStoresANestedNameWithProgressAndHistory) {
  Receiver r;
  std::string content(300000, 'x');
  auto prepared = post_json(
      r.base + "/prepare-upload",
      prepare_body("peer", "{" + file_entry("f1", "docs\\\\notes/a.txt", content.size(), "text/plain") +
                               "," + file_entry("f2", "b.bin", 3) + "}"));
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  auto answer = json::parse(prepared.body);
  std::string session = answer["sessionId"];
  std::string token = answer["files"]["f1"];
  EXPECT_EQ(answer["files"].size(), 2u);

  auto blocked = post_json(r.base + "/prepare-upload",
                           prepare_body("other", "{" + file_entry("g", "c.bin", 1) + "}"));
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.body, R"({"message":"Blocked by another session"})");

  auto payload = r.app.data_dir() / "payload";
  write_file(payload, content);
  EXPECT_EQ(curl({"-X", "POST", "--data-binary", "@" + payload.string(),
                  r.base + "/upload?sessionId=" + session + "&fileId=f1&token=wrong"})
                .body,
            R"({"message":"Invalid token"})");
  EXPECT_EQ(curl({"-X", "POST", "--data-binary", "x",
                  r.base + "/upload?sessionId=other&fileId=f1&token=" + token})
                .body,
            R"({"message":"Invalid session id"})");
  EXPECT_EQ(curl({"-X", "POST", "--data-binary", "x", r.base + "/upload?fileId=f1"}).body,
            R"({"message":"Missing token"})");
  auto uploaded = curl({"-X", "POST", "--data-binary", "@" + payload.string(),
                        r.base + "/upload?sessionId=" + session + "&fileId=f1&token=" + token});
  EXPECT_EQ(uploaded.status, 200);
  EXPECT_EQ(uploaded.body, R"({"success":true})");
  EXPECT_EQ(util::read_file(r.dest() / "docs" / "notes" / "a.txt"), content);
  auto progress = r.app.events().wait_for("local-transfer:progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(json::parse(progress->payload)["direction"], "receive");
  auto records = TransferHistory::of(r.app.app()).records(r.app.app());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "receive-" + session + "-f1");
  EXPECT_EQ(records[0].status, "finished");
  EXPECT_EQ(records[0].item_name, "docs/notes/a.txt");
  EXPECT_EQ(records[0].text_content, content);
  EXPECT_FALSE(records[0].error_message);
  EXPECT_TRUE(r.app.events().wait_for("local-transfer:received-message"));
  EXPECT_TRUE(r.has_session());  // one file still to come

  // A sender that writes more than it declared gets no more than that onto the disk.
  auto over = curl({"-X", "POST", "--data-binary", "abcdef",
                    r.base + "/upload?sessionId=" + session + "&fileId=f2&token=" +
                        answer["files"]["f2"].get<std::string>()});
  EXPECT_EQ(over.status, 413);
  EXPECT_FALSE(fs::exists(r.dest() / "b.bin"));
  auto done = curl({"-X", "POST", "--data-binary", "abc",
                    r.base + "/upload?sessionId=" + session + "&fileId=f2&token=" +
                        answer["files"]["f2"].get<std::string>()});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(util::read_file(r.dest() / "b.bin"), "abc");
  EXPECT_FALSE(r.has_session());
  EXPECT_EQ(curl({"-X", "POST", "--data-binary", "x", r.base + "/upload?fileId=f2&token=t"}).body,
            R"({"message":"No session"})");
}

TEST(ReceiveServer, NamesLeavingTheDestinationAreRefusedAndNothingWritten) {
  Receiver r;
  for (std::string name : {"../evil.txt", "a/../../evil.txt", "/etc/evil.txt", "C:\\\\evil.txt",
                           "\\\\\\\\server\\\\share\\\\evil.txt", ".."}) {
    auto refused = post_json(r.base + "/prepare-upload",
                             prepare_body("peer", "{" + file_entry("f", name, 1) + "}"));
    EXPECT_EQ(refused.status, 400) << name;
    EXPECT_EQ(refused.body, R"({"message":"Invalid file name"})") << name;
    EXPECT_FALSE(r.has_session()) << name;
  }
  EXPECT_TRUE(fs::is_empty(r.dest()));
  EXPECT_EQ(safe_relative_path("a/./b\\c").value(), fs::path("a/b/c"));
}

TEST(ReceiveServer, CancelNeedsTheSessionIdAndVersionOneGetsItsOwnAnswer) {
  Receiver r;
  auto v1 = r.base.substr(0, r.base.size() - 1) + "1";
  auto prepared = post_json(v1 + "/send-request",
                            prepare_body("peer", "{" + file_entry("f", "a.bin", 1) + "}"));
  ASSERT_EQ(prepared.status, 200);
  auto tokens = json::parse(prepared.body);
  EXPECT_FALSE(tokens.contains("sessionId"));
  ASSERT_TRUE(tokens["f"].is_string());
  std::string session;
  {
    auto slot = ReceiveSessions::of(r.app.app()).slot.lock();
    session = (*slot)->session_id;
  }
  EXPECT_EQ(curl({"-X", "POST", r.base + "/cancel"}).body, R"({"message":"No permission"})");
  EXPECT_EQ(curl({"-X", "POST", r.base + "/cancel?sessionId=other"}).status, 403);
  EXPECT_TRUE(r.has_session());
  // A version 1 upload carries no session id.
  EXPECT_EQ(curl({"-X", "POST", "--data-binary", "z",
                  v1 + "/send?fileId=f&token=" + tokens["f"].get<std::string>()})
                .status,
            200);
  EXPECT_FALSE(r.has_session());
  post_json(r.base + "/prepare-upload", prepare_body("peer", "{" + file_entry("f", "b.bin", 1) + "}"));
  {
    auto slot = ReceiveSessions::of(r.app.app()).slot.lock();
    session = (*slot)->session_id;
  }
  EXPECT_EQ(curl({"-X", "POST", r.base + "/cancel?sessionId=" + session}).body,
            R"({"success":true})");
  EXPECT_FALSE(r.has_session());
}

TEST(ReceiveServer, AskedRequestsWaitForAcceptDeclineOrCancel) {
  Receiver r(false);
  auto body = prepare_body("peer", "{" + file_entry("f", "a.bin", 2) + "}");
  auto ask = [&] { return std::async(std::launch::async, [&] { return post_json(r.base + "/prepare-upload", body); }); };

  auto accepted = ask();
  ASSERT_TRUE(r.app.events().wait_for("local-transfer:incoming"));
  auto view = r.app.invoke("local_transfer_accept_incoming");
  EXPECT_EQ(view.value["status"], "transferring");
  EXPECT_TRUE(view.value["senderDeviceModel"] == "Linux");
  EXPECT_EQ(accepted.get().status, 200);
  auto state = r.app.invoke("local_transfer_get_receive_state");
  EXPECT_EQ(state.value["incoming"]["sessionId"], view.value["sessionId"]);
  EXPECT_EQ(r.app.invoke("local_transfer_decline_incoming").dump(), "null");
  EXPECT_TRUE(r.app.invoke("local_transfer_get_receive_state").value["incoming"].is_null());

  auto declined = ask();
  while (!r.has_session()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.app.invoke("local_transfer_decline_incoming");
  auto refusal = declined.get();
  EXPECT_EQ(refusal.status, 403);
  EXPECT_EQ(refusal.body, R"({"message":"File request declined by recipient"})");

  // The peer's own cancel wakes its waiting request at once.
  auto cancelled = ask();
  while (!r.has_session()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string session;
  {
    auto slot = ReceiveSessions::of(r.app.app()).slot.lock();
    session = (*slot)->session_id;
  }
  auto started = std::chrono::steady_clock::now();
  curl({"-X", "POST", r.base + "/cancel?sessionId=" + session});
  EXPECT_EQ(cancelled.get().status, 403);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // The user's cancel declines what waits and empties the slot; no send runs, so no peer is told.
  auto waiting = ask();
  while (!r.has_session()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.app.invoke("local_transfer_cancel_transfer").dump(), "null");
  EXPECT_EQ(waiting.get().status, 403);
  EXPECT_FALSE(r.has_session());

  // A single text message is put to the user even with quick save on.
  Receiver quick;
  auto text = std::async(std::launch::async, [&] {
    return post_json(quick.base + "/prepare-upload",
                     prepare_body("peer", "{" + file_entry("t", "m.txt", 2, "text/plain") + "}"));
  });
  EXPECT_TRUE(quick.app.events().wait_for("local-transfer:incoming"));
  quick.app.invoke("local_transfer_decline_incoming");
  EXPECT_EQ(text.get().status, 403);
}

TEST(ReceiveServer, SwitchedOnAndOffByCommand) {
  TestApp app(false);
  auto settings = SettingsStore::of(app.app()).load(app.app());
  settings.port = 0;
  SettingsStore::of(app.app()).save(app.app(), settings);
  auto on = app.invoke("local_transfer_set_receive_server", {{"online", true}});
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(on.value["online"], true);
  EXPECT_EQ(on.value["localIps"].size(), on.value["visualIds"].size());
  EXPECT_TRUE(on.value["incoming"].is_null());
  auto off = app.invoke("local_transfer_set_receive_server", {{"online", false}});
  EXPECT_EQ(off.value["online"], false);

  // A port held by another program.
  int port = ReceiveServerSlot::of(app.app()).port();
  EXPECT_EQ(port, 0);
  FakeService holder;
  holder.start();
  settings.port = std::uint16_t(holder.port());
  SettingsStore::of(app.app()).save(app.app(), settings);
  ReceiveServerSlot::of(app.app()).stop();
  try {
    ReceiveServerSlot::of(app.app()).start(app.app(), settings);
    ADD_FAILURE() << "bound a busy port";
  } catch (const util::Error& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("启动接收服务失败: ", 0), 0u) << failure.what();
  }
  EXPECT_FALSE(ReceiveServerSlot::of(app.app()).running());
}

TEST(ReceiveServer, StopEndsIdleConnectionsAndAcceptsNoMore) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  auto first = client.Get("/api/localsend/v2/info");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  ReceiveServerSlot::of(r.app.app()).stop();
  EXPECT_FALSE(ReceiveServerSlot::of(r.app.app()).running());
  // The kept connection was closed and no new one is taken.
  client.set_connection_timeout(1);
  EXPECT_FALSE(client.Get("/api/localsend/v2/info"));
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/api/localsend/v2/info"}).status, 0);
}

TEST(ReceiveServer, AppEndingRefusesARequestStillWaitingForTheUser) {
  auto r = std::make_unique<Receiver>(false);
  auto url = r->base + "/prepare-upload";
  auto waiting = std::async(std::launch::async, [&] {
    return post_json(url, prepare_body("peer", "{" + file_entry("f", "a.bin", 1) + "}"));
  });
  ASSERT_TRUE(r->app.events().wait_for("local-transfer:incoming"));
  auto started = std::chrono::steady_clock::now();
  r.reset();
  auto answer = waiting.get();
  EXPECT_EQ(answer.status, 403);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// An upload that keeps streaming its body (about 13 MB/s) over a raw connection until the
// receiver cuts it off.
class StreamingUpload {
 public:
  StreamingUpload(int port, const std::string& target, std::uint64_t declared) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(declared) + "\r\n\r\n";
    if (!send_all(head.data(), head.size())) return;
    writer_ = std::thread([this] {
      std::string block(64 * 1024, 'z');
      // Bounded: 16384 blocks at most, far more than the test needs.
      for (int i = 0; i < 16384 && !done_; ++i) {
        if (!send_all(block.data(), block.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~StreamingUpload() {
    done_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // True once the receiver ended the connection: its end reads as closed (after any answer)
  // within the limit.
  bool cut_off(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool send_all(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= std::size_t(n);
    }
    return true;
  }
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread writer_;
};

// The application goes while an upload streams progress into the history. Run under the
// sanitizer build, a server thread that touched a store already dropped, or outlived the app,
// is reported; here the app's end must also have cut the upload off. Both ways the server can
// be left holding a running upload are covered: still switched on, and switched off first.
TEST(ReceiveServer, AppEndingWhileAnUploadStreamsWaitsForItsThread) {
  for (bool switched_off_first : {false, true}) {
    SCOPED_TRACE(switched_off_first ? "switched off first" : "running");
    auto r = std::make_unique<Receiver>();
    int port = ReceiveServerSlot::of(r->app.app()).port();
    std::uint64_t declared = std::uint64_t(1) << 40;
    auto prepared = post_json(r->base + "/prepare-upload",
                              prepare_body("peer", "{" + file_entry("f", "big.bin", declared) + "}"));
    ASSERT_EQ(prepared.status, 200) << prepared.body;
    auto answer = json::parse(prepared.body);
    std::string session = answer["sessionId"];
    std::string token = answer["files"]["f"];
    StreamingUpload upload(port, "/api/localsend/v2/upload?sessionId=" + session +
                                     "&fileId=f&token=" + token,
                           declared);
    ASSERT_TRUE(r->app.events().wait_for("local-transfer:progress"));
    if (switched_off_first) {
      ReceiveServerSlot::of(r->app.app()).stop();
      EXPECT_FALSE(ReceiveServerSlot::of(r->app.app()).running());
    }
    r.reset();
    // The server's thread was ended with the app: the connection is already gone.
    EXPECT_TRUE(upload.cut_off(std::chrono::seconds(5)));
  }
}

// ---- hostile peers ---------------------------------------------------------------------------

// Every file below folder, temporary ones included.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory()) out.insert(fs::relative(entry.path(), folder).string());
  return out;
}

struct Prepared {
  std::string session;
  json::Json tokens;
};

Prepared prepare(Receiver& r, const std::string& files, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-X", "POST", "-H", "Content-Type: application/json",
                                "--data-binary", prepare_body("peer", files)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(r.base + "/prepare-upload");
  auto answer = curl(args);
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (answer.status != 200) return {};
  auto value = json::parse(answer.body);
  return {value["sessionId"], value["files"]};
}

CurlAnswer upload(Receiver& r, const Prepared& p, const std::string& id, const std::string& bytes) {
  auto payload = r.app.data_dir() / ("payload-" + id);
  write_file(payload, bytes);
  return curl({"-X", "POST", "--data-binary", "@" + payload.string(),
               r.base + "/upload?sessionId=" + p.session + "&fileId=" + id +
                   "&token=" + p.tokens[id].get<std::string>()});
}

// A raw connection to the server on loopback.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sent until it closed the connection, or none when it still had not
// closed it after limit.
std::optional<std::string> read_until_closed(int fd, std::chrono::seconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, std::size_t(n));
  }
  return std::nullopt;
}

TEST(LanSettings, TheDataFolderAndItsFilesAreOwnerOnly) {
  Receiver r;
  auto p = prepare(r, "{" + file_entry("f", "a.txt", 2) + "}");
  EXPECT_EQ(upload(r, p, "f", "hi").status, 200);
  auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  auto folder = r.app.data_dir() / "local-transfer";
  EXPECT_EQ(mode(folder), fs::perms::owner_all);
  EXPECT_EQ(mode(folder / "received"), fs::perms::owner_all);
  for (const char* file : {"settings.json", "history.json"})
    EXPECT_EQ(mode(folder / file), fs::perms::owner_read | fs::perms::owner_write) << file;
}

TEST(ReceiveServer, WrongPinsFromOneAddressAreLimited) {
  // Both places a PIN is offered count; another address is not held up.
  for (std::string route : {"/pin", "/prepare-upload"}) {
    SCOPED_TRACE(route);
    Receiver r(true, "1234");
    auto body = prepare_body("peer", "{" + file_entry("f", "a.bin", 1) + "}");
    auto offer = [&](const std::string& pin, const std::string& from) {
      if (route == "/pin")
        return curl({"--interface", from, "-X", "POST", "-H", "Content-Type: application/json",
                     "--data-binary", R"({"pin":")" + pin + "\"}", r.base + route});
      return curl({"--interface", from, "-X", "POST", "-H", "Content-Type: application/json",
                   "--data-binary", body, r.base + route + "?pin=" + pin});
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(offer("000" + std::to_string(i), "127.0.0.1").status, 401);
    auto held = offer("1234", "127.0.0.1");
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(held.body, R"({"message":"Too many wrong PINs, try again later"})");
    EXPECT_EQ(offer("1234", "127.0.0.2").status, 200);
  }
}

TEST(ReceiveServer, ConnectionsAreBoundedAndHeadsMustArriveInTime) {
  {
    ReceiveLimits limits;
    limits.max_connections = 2;
    Receiver r(true, std::nullopt, limits);
    int port = ReceiveServerSlot::of(r.app.app()).port();
    int quiet[2] = {connect_to(port), connect_to(port)};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Peers that say nothing hold no place: a request is served beside them.
    EXPECT_EQ(curl({"--max-time", "1", r.base + "/info"}).status, 200);
    for (int fd : quiet) ::close(fd);
    EXPECT_EQ(curl({r.base + "/info"}).status, 200);
  }
  ReceiveLimits limits;
  limits.head_deadline = std::chrono::milliseconds(300);
  Receiver r(true, std::nullopt, limits);
  int port = ReceiveServerSlot::of(r.app.app()).port();
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connect_to(port));
    std::string part = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::send(slow.back(), part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
  }
  for (int fd : slow) {
    EXPECT_TRUE(read_until_closed(fd, std::chrono::seconds(5)));
    ::close(fd);
  }
  EXPECT_EQ(curl({r.base + "/info"}).status, 200);
}

TEST(ReceiveServer, RunningOutOfDescriptorsPausesTheAcceptsOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to test memory, the symbolizer): with
  // none left they report faults that are not there.
  GTEST_SKIP() << "needs every descriptor, which the sanitizers' checks use too";
#endif
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // One descriptor left, for the client: the server's accept finds none.
  ::close(fillers.back());
  fillers.pop_back();
  int client = connect_to(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_GE(client, 0);
  std::string request = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  auto answer = read_until_closed(client, std::chrono::seconds(5));
  ::close(client);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
}

TEST(ReceiveServer, ParallelUploadsOfOneNameEachKeepTheirFile) {
  Receiver r;
  constexpr int kFiles = 16;
  std::string files = "{";
  for (int i = 0; i < kFiles; ++i)
    files += (i ? "," : "") + file_entry("f" + std::to_string(i), "same.txt", 6);
  auto p = prepare(r, files + "}");
  std::vector<std::future<CurlAnswer>> uploads;
  for (int i = 0; i < kFiles; ++i)
    uploads.push_back(std::async(std::launch::async, [&, i] {
      return upload(r, p, "f" + std::to_string(i), "file" + std::to_string(10 + i));
    }));
  for (auto& answer : uploads) EXPECT_EQ(answer.get().status, 200);
  std::set<std::string> contents;
  auto names = files_below(r.dest());
  EXPECT_EQ(names.size(), std::size_t(kFiles));
  for (const auto& name : names) {
    EXPECT_EQ(name.rfind("same", 0), 0u) << name;
    contents.insert(util::read_file(r.dest() / name));
  }
  EXPECT_EQ(contents.size(), std::size_t(kFiles));
}

TEST(ReceiveServer, AFailedWriteIsRecordedAndLeavesNoFile) {
  // A write that fails in the first block, and one that fails behind, in a later block.
  struct Case {
    std::size_t size;
    rlim_t limit;
  };
  for (Case c : {Case{10000, 4096}, Case{(3u << 20) + 100, (3u << 19)}}) {
    SCOPED_TRACE(c.size);
    Receiver r;
    std::string content(c.size, 'x');
    auto p = prepare(r, "{" + file_entry("f", "big.bin", content.size()) + "}");
    auto payload = r.app.data_dir() / "payload-f";
    write_file(payload, content);
    // The file size limit stands in for a full disk: writes past it fail.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    low.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    auto failed = curl({"-X", "POST", "--data-binary", "@" + payload.string(),
                        r.base + "/upload?sessionId=" + p.session + "&fileId=f&token=" +
                            p.tokens["f"].get<std::string>()});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.rfind(R"({"message":"Save file failed: )", 0), 0u) << failed.body;
    EXPECT_TRUE(files_below(r.dest()).empty());
    auto records = TransferHistory::of(r.app.app()).records(r.app.app());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, "failed");
    EXPECT_TRUE(records[0].error_message && !records[0].error_message->empty());
    // The sender may try again, and then the file arrives whole.
    EXPECT_EQ(upload(r, p, "f", content).status, 200);
    EXPECT_EQ(util::read_file(r.dest() / "big.bin"), content);
    EXPECT_EQ(TransferHistory::of(r.app.app()).records(r.app.app())[0].status, "finished");
  }
}

// A complete HTTP body shorter than the size the sender declared is a failed transfer: no file
// under the final name, the record failed with the reason.
TEST(ReceiveServer, AShortBodyIsAFailedTransfer) {
  Receiver r;
  auto p = prepare(r, "{" + file_entry("f", "short.bin", 200000) + "}");
  auto shorter = upload(r, p, "f", std::string(10, 'x'));
  EXPECT_EQ(shorter.status, 400) << shorter.body;
  EXPECT_TRUE(files_below(r.dest()).empty());
  auto records = TransferHistory::of(r.app.app()).records(r.app.app());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "failed");
  EXPECT_EQ(records[0].error_message, "接收大小与声明大小不一致");
  EXPECT_FALSE(records[0].file_path);
  EXPECT_TRUE(r.has_session());  // the file can still come whole
}

TEST(ReceiveServer, ALinkInTheDestinationIsNotFollowed) {
  Receiver r;
  auto outside = r.app.data_dir() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, r.dest() / "link");
  auto p = prepare(r, "{" + file_entry("f", "link/evil.txt", 3) + "}");
  auto refused = upload(r, p, "f", "bad");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.rfind(R"({"message":"Create folder failed: )", 0), 0u) << refused.body;
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(ReceiveServer, StartingSweepsOnlyAbandonedTemporaryFiles) {
  Receiver r;
  const std::string id = "0f8c2a4e-1b2c-4d3e-8f90-a1b2c3d4e5f6";
  struct Case {
    std::string name;
    bool old;
    bool folder;
    bool swept;
  };
  const Case cases[] = {
      {".receiving-" + id + ".part", true, false, true},    // a crash left it
      {".receiving-" + id + ".PART", true, false, false},   // not a name we make
      {".receiving-" + std::string(36, 'z') + ".part", true, false, false},
      {".receiving-notes.part", true, false, false},        // the user's own file
      {".receiving-1" + id.substr(1) + ".part", false, false, false},  // still being written
      {".receiving-2" + id.substr(1) + ".part", true, true, false},    // a folder
  };
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& c : cases) {
    auto path = r.dest() / c.name;
    if (c.folder)
      fs::create_directories(path);
    else
      write_file(path, "partial");
    if (c.old) fs::last_write_time(path, two_hours_ago);
  }
  fs::create_directories(r.dest() / "sub");
  write_file(r.dest() / "sub" / (".receiving-3" + id.substr(1) + ".part"), "nested");
  fs::last_write_time(r.dest() / "sub" / (".receiving-3" + id.substr(1) + ".part"), two_hours_ago);

  ReceiveServerSlot::of(r.app.app()).start(r.app.app(), r.settings, {});
  for (const auto& c : cases) EXPECT_EQ(fs::exists(r.dest() / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::exists(r.dest() / "sub" / (".receiving-3" + id.substr(1) + ".part")));
}

TEST(ReceiveServer, TheUsersCancelStopsAnUploadInProgress) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  std::uint64_t declared = std::uint64_t(1) << 40;
  auto p = prepare(r, "{" + file_entry("f", "big.bin", declared) + "}");
  StreamingUpload streaming(port, "/api/localsend/v2/upload?sessionId=" + p.session +
                                      "&fileId=f&token=" + p.tokens["f"].get<std::string>(),
                            declared);
  ASSERT_TRUE(r.app.events().wait_for("local-transfer:progress"));
  EXPECT_EQ(r.app.invoke("local_transfer_cancel_transfer").dump(), "null");
  EXPECT_TRUE(streaming.cut_off(std::chrono::seconds(5)));
  EXPECT_TRUE(files_below(r.dest()).empty());
  auto records = TransferHistory::of(r.app.app()).records(r.app.app());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "failed");
  EXPECT_EQ(records[0].error_message, "已取消");
}

TEST(ReceiveServer, AStalledSenderAndAnAbandonedSessionFreeTheSlot) {
  ReceiveLimits limits;
  limits.body_deadline = std::chrono::milliseconds(300);
  limits.session_idle = std::chrono::milliseconds(0);
  Receiver r(true, std::nullopt, limits);
  int port = ReceiveServerSlot::of(r.app.app()).port();
  auto p = prepare(r, "{" + file_entry("f", "a.bin", 1000) + "}");
  int fd = connect_to(port);
  std::string head = "POST /api/localsend/v2/upload?sessionId=" + p.session + "&fileId=f&token=" +
                     p.tokens["f"].get<std::string>() +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  // The sender stops: it is cut off, the upload is recorded as failed, nothing stays.
  EXPECT_TRUE(read_until_closed(fd, std::chrono::seconds(5)));
  ::close(fd);
  for (int i = 0; i < 100 && TransferHistory::of(r.app.app()).records(r.app.app()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto records = TransferHistory::of(r.app.app()).records(r.app.app());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].status, "failed");
  EXPECT_TRUE(files_below(r.dest()).empty());
  // Nobody uploads to the session any more: the next sender is let in.
  auto next = post_json(r.base + "/prepare-upload",
                        prepare_body("other", "{" + file_entry("g", "b.bin", 1) + "}"));
  EXPECT_EQ(next.status, 200) << next.body;
}

// What /info answers within, from a raw connection: the answer, or none past the limit.
std::optional<std::string> info_within(int port, std::chrono::milliseconds limit) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string request = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto end = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buffer[4096];
  while (got.find("\"download\"") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, int(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, std::size_t(n));
  }
  ::close(fd);
  if (got.find("\"download\"") == std::string::npos) return std::nullopt;
  return got;
}

// 70 peers drip their bodies a byte at a time, to the JSON routes (read on the loop) and to
// uploads of an accepted session (half the workers at most; the rest are turned away with
// 503): /info is answered within a second all along, and an over-long /register is refused on
// its head.
TEST(ReceiveServer, DrippingPeersLeaveInfoAnswering) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  auto p = prepare(r, "{" + file_entry("f", "big.bin", std::uint64_t(1) << 40) + "}");
  ASSERT_FALSE(p.session.empty());
  const struct {
    const char* what;
    std::string head;
  } cases[] = {
      {"JSON routes", "POST /api/localsend/v2/register HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{"},
      {"uploads", "POST /api/localsend/v2/upload?sessionId=" + p.session + "&fileId=f&token=" +
                      p.tokens["f"].get<std::string>() +
                      " HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\nz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> drippers;
    for (int i = 0; i < 70; ++i) {
      int fd = connect_to(port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL), ssize_t(c.head.size()));
      drippers.push_back(fd);
    }
    for (int round = 0; round < 8; ++round) {
      for (int fd : drippers) (void)::send(fd, " ", 1, MSG_NOSIGNAL);
      auto info = info_within(port, std::chrono::milliseconds(1000));
      ASSERT_TRUE(info) << "round " << round;
      EXPECT_EQ(info->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *info;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int fd : drippers) ::close(fd);
  }
  int fd = connect_to(port);
  std::string huge = "POST /api/localsend/v2/register HTTP/1.1\r\nHost: x\r\n"
                     "Content-Type: application/json\r\nContent-Length: 18446744073709551615\r\n\r\n";
  ASSERT_EQ(::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL), ssize_t(huge.size()));
  auto refused = read_until_closed(fd, std::chrono::seconds(5));
  ::close(fd);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << *refused;
  EXPECT_NE(refused->find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
}

TEST(ReceiveServer, AVersionOneCancelEndsOnlyTheSendersOwnSession) {
  Receiver r;
  auto v1 = r.base.substr(0, r.base.size() - 1) + "1";
  prepare(r, "{" + file_entry("f", "a.bin", 1) + "}", {"--interface", "127.0.0.2"});
  EXPECT_EQ(curl({"-X", "POST", v1 + "/cancel"}).body, R"({"message":"No permission"})");
  EXPECT_TRUE(r.has_session());
  EXPECT_EQ(curl({"--interface", "127.0.0.2", "-X", "POST", v1 + "/cancel"}).body,
            R"({"success":true})");
  EXPECT_FALSE(r.has_session());
}

// ---- sending ----------------------------------------------------------------------------------

json::Json device_for(const std::string& ip, int port, const std::string& alias = "B") {
  NearbyDevice device;
  device.id = device.fingerprint = "peer-" + alias;
  device.alias = alias;
  device.ip = ip;
  device.port = std::uint16_t(port);
  device.platform = device.device_type = "desktop";
  device.version = "2.1";
  device.discovery_method = "http";
  return json::encode(device);
}

TEST(Sender, FullSendBetweenTwoInstancesIsByteIdentical) {
  Receiver b;
  TestApp a(false);
  // Several blocks and a piece: all but the first are written behind, and must land in order.
  std::string big((3 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
  auto folder = a.data_dir() / "out";
  write_file(folder / "big.bin", big);
  write_file(folder / "sub" / "note.md", "hello");
  auto items = items_from_folder(folder.string());
  ASSERT_EQ(items.size(), 2u);
  int port = ReceiveServerSlot::of(b.app.app()).port();
  auto sent = a.invoke("local_transfer_send_request",
                       {{"request", {{"device", device_for("127.0.0.1", port)},
                                     {"items", json::encode(items)}}}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value["status"], "finished");
  EXPECT_EQ(sent.value["itemName"], "2 个项目");
  EXPECT_EQ(sent.value["progress"], 100);
  EXPECT_EQ(util::read_file(b.dest() / "big.bin"), big);
  EXPECT_EQ(util::read_file(b.dest() / "sub" / "note.md"), "hello");
  EXPECT_FALSE(b.has_session());
  auto sender_records = a.invoke("local_transfer_get_transfer_records").value;
  ASSERT_EQ(sender_records.size(), 1u);
  EXPECT_EQ(sender_records[0]["direction"], "send");

  // A second send of the same file lands under a free name.
  auto again = a.invoke("local_transfer_send_request",
                        {{"request", {{"device", device_for("127.0.0.1", port)},
                                      {"items", json::encode(std::vector{item_from_file((folder / "big.bin").string())})}}}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(util::read_file(b.dest() / "big (1).bin"), big);

  auto nothing = a.invoke("local_transfer_send_request",
                          {{"request", {{"device", device_for("127.0.0.1", port)},
                                        {"items", json::Json::array()}}}});
  EXPECT_EQ(nothing.error, "发送队列为空");
}

// A LocalSend v2 peer of our own, written from the protocol: it answers info, accepts every
// prepare-upload and keeps the uploaded bytes; and it sends files to a receiver.
struct TestPeer {
  FakeService service;
  std::mutex mutex;
  std::map<std::string, std::string> received;  // file name -> bytes
  std::map<std::string, std::string> names;     // file id -> name
  std::string session = "peer-session";
  std::string pin_header;

  TestPeer() {
    auto& s = service.on();
    s.Get("/api/localsend/v2/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"alias":"TestPeer","version":"2.1","deviceModel":"Linux",)"
                      R"("deviceType":"desktop","fingerprint":"test-peer","download":false})",
                      "application/json");
    });
    s.Post("/api/localsend/v2/prepare-upload", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      json::Json tokens = json::Json::object();
      std::lock_guard<std::mutex> lock(mutex);
      pin_header = req.get_header_value("x-localsend-pin");
      for (auto& [key, file] : body["files"].items()) {
        tokens[file["id"].get<std::string>()] = "tok-" + file["id"].get<std::string>();
        names[file["id"]] = file["fileName"];
      }
      res.set_content(json::dump(json::Json{{"sessionId", session}, {"files", tokens}}),
                      "application/json");
    });
    s.Post("/api/localsend/v2/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      auto id = req.get_param_value("fileId");
      if (req.get_param_value("sessionId") != session || req.get_param_value("token") != "tok-" + id) {
        res.status = 403;
        return;
      }
      received[names[id]] = req.body;
      res.set_content(R"({"success":true})", "application/json");
    });
    service.start();
  }

  // Sends files (name -> bytes) to a receiver's v2 base address as a LocalSend sender does.
  static int send(const std::string& host, int port,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    httplib::Client client(host, port);
    json::Json entries = json::Json::object();
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string id = "id" + std::to_string(i);
      entries[id] = {{"id", id}, {"fileName", files[i].first}, {"size", files[i].second.size()},
                     {"fileType", "application/octet-stream"}};
    }
    json::Json request{{"info", json::parse(register_body("test-peer", "TestPeer"))},
                       {"files", entries}};
    auto prepared = client.Post("/api/localsend/v2/prepare-upload", json::dump(request),
                                "application/json");
    if (!prepared || prepared->status != 200) return prepared ? prepared->status : -1;
    auto answer = json::parse(prepared->body);
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string id = "id" + std::to_string(i);
      auto uploaded = client.Post("/api/localsend/v2/upload?sessionId=" +
                                      answer["sessionId"].get<std::string>() + "&fileId=" + id +
                                      "&token=" + answer["files"][id].get<std::string>(),
                                  files[i].second, "application/octet-stream");
      if (!uploaded || uploaded->status != 200) return uploaded ? uploaded->status : -1;
    }
    return 200;
  }
};

TEST(Sender, OurTestPeerReceivesFromUsAndSendsToUs) {
  TestPeer peer;
  TestApp a(false);
  write_file(a.data_dir() / "photo.png", std::string(70000, 'p'));
  auto item = item_from_file((a.data_dir() / "photo.png").string());
  EXPECT_EQ(item.mime, "image/png");
  SelectedTransferItem text{"t1", "hi", "clipboard", "2 B", "text/plain", std::nullopt, 2,
                            "text/plain", "hi"};
  auto sent = a.invoke("local_transfer_send_request",
                       {{"request", {{"device", device_for("127.0.0.1", peer.service.port())},
                                     {"items", json::encode(std::vector{item, text})},
                                     {"pin", "p 1"}}}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value["status"], "finished");
  {
    std::lock_guard<std::mutex> lock(peer.mutex);
    EXPECT_EQ(peer.received["photo.png"], std::string(70000, 'p'));
    EXPECT_EQ(peer.received["hi"], "hi");
    EXPECT_EQ(peer.pin_header, "p 1");
  }
  // 70000 bytes go in two 64 KiB chunks, one report each (however many chunks the HTTP client
  // takes at a time), then the text's chunk, then the closing report.
  std::vector<std::uint64_t> done;
  for (const auto& event : a.events().events())
    if (event.name == "local-transfer:progress")
      done.push_back(json::parse(event.payload)["bytesDone"].get<std::uint64_t>());
  EXPECT_EQ(done, (std::vector<std::uint64_t>{65536, 70000, 70002, 70002}));

  auto added = a.invoke("local_transfer_add_manual_device",
                        {{"address", "  127.0.0.1:" + std::to_string(peer.service.port()) + " "}});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.value["fingerprint"], "test-peer");
  EXPECT_EQ(added.value["alias"], "TestPeer");

  Receiver b;
  int port = ReceiveServerSlot::of(b.app.app()).port();
  EXPECT_EQ(TestPeer::send("127.0.0.1", port, {{"x/one.bin", "first"}, {"two.bin", "second"}}), 200);
  EXPECT_EQ(util::read_file(b.dest() / "x" / "one.bin"), "first");
  EXPECT_EQ(util::read_file(b.dest() / "two.bin"), "second");
}

TEST(ManualAdd, AddressTexts) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  struct Case {
    std::string address;
    std::string error;
  };
  for (const Case& c : {Case{"", "设备地址不能为空"},
                        Case{" \t ", "设备地址不能为空"},
                        Case{"://x", "设备地址格式无效: relative URL without a base"},
                        Case{"1.2.3.4:70000", "设备地址格式无效: invalid port number"},
                        Case{"file:///tmp", "设备地址缺少主机名或 IP"},
                        Case{"127.0.0.1:" + std::to_string(port),
                             "无法连接设备 127.0.0.1:" + std::to_string(port) +
                                 "，请确认对方已开启局域网传输"}}) {
    auto result = r.app.invoke("local_transfer_add_manual_device", {{"address", c.address}});
    EXPECT_FALSE(result.ok) << c.address;
    EXPECT_EQ(result.error, c.error) << c.address;
  }
}

TEST(Items, MimeTypesAndSizeLabels) {
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"PHOTO.JPEG", "image/jpeg"}, {"notes.MD", "text/plain"},
           {"movie.MKV", "video/x-matroska"}, {"archive.tar.gz", "application/octet-stream"},
           {".png", "image/png"}, {"README", "application/octet-stream"}})
    EXPECT_EQ(mimetype_of_path(name), type) << name;
  for (auto [size, label] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1280, "1.2 KB"}, {1792, "1.8 KB"},
           {5ull << 30, "5120.0 MB"}})
    EXPECT_EQ(size_label(size), label) << size;
}

TEST(Items, PickedFilesAndFolders) {
  TestApp app(false);
  testing::StubDialog dialog(app.data_dir());
  EXPECT_EQ(app.invoke("local_transfer_pick_files").dump(), "[]");
  EXPECT_EQ(app.invoke("local_transfer_pick_folder").dump(), "[]");

  auto root = app.data_dir() / "pick";
  write_file(root / "a.PNG", "1234");
  write_file(root / "deep" / "er" / "b.txt", "x");
  fs::create_directories(root / "empty");
  dialog.choose((root / "a.PNG").string());
  auto file = app.invoke("local_transfer_pick_files");
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.value.size(), 1u);
  EXPECT_EQ(file.value[0]["name"], "a.PNG");
  EXPECT_EQ(file.value[0]["type"], "file");
  EXPECT_EQ(file.value[0]["mime"], "image/png");
  EXPECT_EQ(file.value[0]["detail"], "image/png");
  EXPECT_EQ(file.value[0]["sizeLabel"], "4 B");
  EXPECT_TRUE(file.value[0]["text"].is_null());

  dialog.choose(root.string());
  auto folder = app.invoke("local_transfer_pick_folder");
  ASSERT_TRUE(folder.ok) << folder.error;
  std::set<std::string> names;
  for (const auto& item : folder.value) {
    EXPECT_EQ(item["type"], "folder");
    EXPECT_EQ(item["detail"], "文件夹内文件");
    names.insert(item["name"]);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.PNG", "deep/er/b.txt"}));
  EXPECT_EQ(app.invoke("local_transfer_pick_files").error, "选择的路径不是文件");
  dialog.choose((root / "empty").string());
  EXPECT_EQ(app.invoke("local_transfer_pick_folder").error, "空文件夹没有可发送的文件");
}

}  // namespace
}  // namespace halcyra::lan_transfer
