// The receive server spoken to with curl: the protocol's routes and texts, quick save, the PIN,
// the user's decision on asked requests, and switching the server on and off.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "features/lan_transfer/received_file.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "features/lan_transfer/store.hpp"
#include "json/json.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/lan_transfer/lan_transfer_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::lan_transfer {
namespace {

using test::curl;
using test::file_entry;
using test::post_json;
using test::prepare_body;
using test::Receiver;
using test::register_body;
using test::StreamingUpload;
using test::write_file;
using testing::FakeService;
using testing::TestApp;
namespace fs = std::filesystem;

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
  // A file list is read up to 2 MiB, a PIN or a registration up to 64 KiB.
  auto limit = r.app.data_dir() / "limit.json";
  struct Bound {
    std::string route;
    std::size_t limit;
    int within;
  };
  for (const Bound& bound : {Bound{"/prepare-upload", 2097152, 422}, Bound{"/pin", 65536, 200},
                             Bound{"/register", 65536, 422}}) {
    SCOPED_TRACE(bound.route);
    write_file(limit, "{\"pin\":\"" + std::string(bound.limit - 10, 'x') + "\"}");
    EXPECT_EQ(curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                    "@" + limit.string(), r.base + bound.route}).status, bound.within);
    write_file(limit, "{\"pin\":\"" + std::string(bound.limit - 9, 'x') + "\"}");
    auto over = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                      "@" + limit.string(), r.base + bound.route});
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  }
  EXPECT_EQ(post_json(r.base + "/show", "{}").body, R"({"success":true})");
  EXPECT_EQ(curl({"-X", "POST", r.base + "/cancel"}).body, R"({"success":true})");
}

// A body the records cannot read is refused with the keys that lead to the value at fault, so
// the peer can find it; a file id given twice in a file list keeps its later entry.
TEST(ReceiveServer, ReaderFailuresNameTheKeysToTheValue) {
  Receiver r;
  const std::string info = register_body("peer");
  const std::string file = R"({"id":"k","fileName":"a.txt","size":1,"fileType":"text/plain"})";
  auto with_file = [&](const std::string& entry) {
    return R"({"info":)" + info + R"(,"files":{"k":)" + entry + "}}";
  };
  auto file_with = [&](const std::string& member) {
    return with_file(R"({"id":"k","fileName":"a.txt","fileType":"text/plain",)" + member + "}");
  };
  struct Case {
    std::string route;
    std::string body;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"/prepare-upload", file_with(R"("size":-1)"),
       "files.k.size: invalid value: integer `-1`, expected u64"},
      {"/prepare-upload", file_with(R"("size":1.5)"),
       "files.k.size: invalid type: floating point `1.5`, expected u64"},
      {"/prepare-upload", file_with(R"("size":"1")"),
       "files.k.size: invalid type: string \"1\", expected u64"},
      {"/prepare-upload", R"({"info":{"alias":"P"},"files":{}})", "info: missing field `fingerprint`"},
      {"/prepare-upload", R"({"info":{"alias":"P","fingerprint":"f","port":65536},"files":{}})",
       "info.port: invalid value: integer `65536`, expected u16"},
      {"/prepare-upload",
       with_file(R"({"id":"k","fileName":"a","size":1,"fileType":"t","metadata":{"modified":3}})"),
       "files.k.metadata.modified: invalid type: integer `3`, expected a string"},
      {"/prepare-upload", with_file(R"({"id":"k","fileName":"a","size":1})"),
       "files.k: missing field `fileType`"},
      {"/prepare-upload", R"({"info":)" + info + R"(,"info":)" + info + R"(,"files":{}})",
       "duplicate field `info`"},
      {"/prepare-upload", R"({"info":{"alias":"P","alias":"Q","fingerprint":"f"},"files":{}})",
       "info: duplicate field `alias`"},
      {"/prepare-upload", R"({"info":)" + info + R"(,"files":[]})",
       "files: invalid type: sequence, expected a map"},
      {"/prepare-upload", R"({"info":)" + info + "}", "missing field `files`"},
      {"/prepare-upload", "[" + info + "]",
       "invalid length 1, expected struct PrepareUploadRequestDto with 2 elements"},
      {"/prepare-upload", R"([{"alias":"P"},{}])", "0: missing field `fingerprint`"},
      {"/register", R"({"alias":5,"fingerprint":"f"})",
       "alias: invalid type: integer `5`, expected a string"},
      {"/register", R"({"alias":"P"})", "missing field `fingerprint`"},
      {"/pin", R"({"pin":1234})", "pin: invalid type: integer `1234`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = post_json(r.base + c.route, c.body);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body,
              "Failed to deserialize the JSON body into the target type: " + c.failure);
  }
  EXPECT_FALSE(r.has_session());

  // The later of two entries under one file id counts.
  auto twice = post_json(r.base + "/prepare-upload",
                         R"({"info":)" + info + R"(,"files":{"k":)" + file +
                             R"(,"k":{"id":"k","fileName":"b.bin","size":2,"fileType":"application/zip"}}})");
  ASSERT_EQ(twice.status, 200) << twice.body;
  auto slot = ReceiveSessions::of(r.app.app()).slot.lock();
  ASSERT_TRUE(*slot);
  ASSERT_EQ((*slot)->files.size(), 1u);
  EXPECT_EQ((*slot)->files.at("k").file.file_name, "b.bin");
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

  // The last file sent whole ends the session.
  auto done = curl({"-X", "POST", "--data-binary", "abc",
                    r.base + "/upload?sessionId=" + session + "&fileId=f2&token=" +
                        answer["files"]["f2"].get<std::string>()});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(util::read_file(r.dest() / "b.bin"), "abc");
  EXPECT_FALSE(r.has_session());
  EXPECT_EQ(curl({"-X", "POST", "--data-binary", "x", r.base + "/upload?fileId=f2&token=t"}).body,
            R"({"message":"No session"})");
}

// A body refused for its size (more or less than its file's declared size, told by its length
// before a byte is read) is recorded failed and writes nothing. The sender may send the file
// again while other files of the session are still to come; once nothing more is, the session
// ends, so the next transfer from any sender is taken at once instead of 409.
TEST(ReceiveServer, AnUploadRefusedForItsSizeEndsASessionWithNothingMoreToCome) {
  struct Case {
    const char* what;
    std::string body;  // for a file declared 20 bytes long
    const char* refusal;
  };
  for (const Case& c : {Case{"10 bytes short", std::string(10, 's'),
                              R"({"message":"Body shorter than declared size"})"},
                         Case{"10 bytes over", std::string(30, 'o'),
                              R"({"message":"Body larger than declared size"})"}}) {
    SCOPED_TRACE(c.what);
    Receiver r;
    const std::string whole(20, 'w');
    auto prepared = post_json(
        r.base + "/prepare-upload",
        prepare_body("peer", "{" + file_entry("f1", "one.bin", 20) + "," +
                                 file_entry("f2", "two.bin", 20) + "}"));
    ASSERT_EQ(prepared.status, 200) << prepared.body;
    auto answer = json::parse(prepared.body);
    auto upload = [&](const std::string& id, const std::string& bytes) {
      auto payload = r.app.data_dir() / ("payload-" + id);
      write_file(payload, bytes);
      return curl({"-X", "POST", "--data-binary", "@" + payload.string(),
                   r.base + "/upload?sessionId=" + answer["sessionId"].get<std::string>() +
                       "&fileId=" + id + "&token=" + answer["files"][id].get<std::string>()});
    };
    auto next_transfer = [&] {
      return post_json(r.base + "/prepare-upload",
                       prepare_body("another", "{" + file_entry("g", "next.bin", 1) + "}"));
    };
    // Refused while f2 is still to come: the session stays, and f1 sent again lands.
    auto refused = upload("f1", c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, c.refusal);
    EXPECT_TRUE(r.has_session());
    EXPECT_EQ(next_transfer().status, 409);
    EXPECT_EQ(upload("f1", whole).status, 200);
    EXPECT_EQ(util::read_file(r.dest() / "one.bin"), whole);
    // Refused when it was the last file to come: the session ends with the refusal.
    auto last = upload("f2", c.body);
    EXPECT_EQ(last.status, 400);
    EXPECT_EQ(last.body, c.refusal);
    EXPECT_FALSE(r.has_session());
    EXPECT_FALSE(fs::exists(r.dest() / "two.bin"));
    auto records = TransferHistory::of(r.app.app()).records(r.app.app());
    auto two = std::find_if(records.begin(), records.end(), [&](const TransferRecord& record) {
      return record.id == "receive-" + answer["sessionId"].get<std::string>() + "-f2";
    });
    ASSERT_NE(two, records.end());
    EXPECT_EQ(two->status, "failed");
    EXPECT_EQ(two->error_message, "接收大小与声明大小不一致");
    auto next = next_transfer();
    EXPECT_EQ(next.status, 200) << next.body;
  }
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

// Names the destination's file system cannot hold are refused when announced, as names that
// leave it are: nothing is made and no session opened, so the next sender is served.
TEST(ReceiveServer, NamesTooLongForTheDiskAreRefusedAtPrepareUpload) {
  Receiver r;
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += std::string(250, 'd') + "/";
  for (std::string name :
       {std::string(4000, 'n'), "dir/" + std::string(300, 'n'), std::string(256, 'n') + "/a",
        deep + "a.txt"}) {
    auto refused = post_json(r.base + "/prepare-upload",
                             prepare_body("peer", "{" + file_entry("f", name, 1) + "}"));
    EXPECT_EQ(refused.status, 400) << name.size();
    EXPECT_EQ(refused.body, R"({"message":"File name too long"})") << name.size();
    EXPECT_FALSE(r.has_session()) << name.size();
  }
  EXPECT_TRUE(fs::is_empty(r.dest()));
  // The longest name a folder holds is taken.
  const std::string longest = "dir/" + std::string(251, 'n') + ".txt";
  auto taken = post_json(r.base + "/prepare-upload",
                         prepare_body("other", "{" + file_entry("f", longest, 1) + "}"));
  ASSERT_EQ(taken.status, 200) << taken.body;
  auto answer = json::parse(taken.body);
  auto done = curl({"-X", "POST", "--data-binary", "x",
                    r.base + "/upload?sessionId=" + answer["sessionId"].get<std::string>() +
                        "&fileId=f&token=" + answer["files"]["f"].get<std::string>()});
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(util::read_file(r.dest() / longest), "x");
}

// An upload that fails on the receiver's side (its folder cannot be made) ends its session, so
// other senders are not answered "Blocked by another session"; the folders a failed file made
// are removed again.
TEST(ReceiveServer, AnUploadFailedOnThisSideEndsItsSessionAndLeavesNoFolders) {
  Receiver r;
  write_file(r.dest() / "blocker", "a file where a folder is announced");
  auto prepared = post_json(r.base + "/prepare-upload",
                            prepare_body("peer", "{" + file_entry("f", "blocker/x.bin", 1) + "}"));
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  auto answer = json::parse(prepared.body);
  auto failed = curl({"-X", "POST", "--data-binary", "x",
                      r.base + "/upload?sessionId=" + answer["sessionId"].get<std::string>() +
                          "&fileId=f&token=" + answer["files"]["f"].get<std::string>()});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.rfind(R"({"message":"Create folder failed: )", 0), 0u) << failed.body;
  EXPECT_FALSE(r.has_session());
  auto next = post_json(r.base + "/prepare-upload",
                        prepare_body("another", "{" + file_entry("g", "y.bin", 1) + "}"));
  EXPECT_EQ(next.status, 200) << next.body;

  {
    ReceivedFile file(r.dest(), "made/deeper/z.bin");
    file.create();
    file.write("z", 1);
    EXPECT_TRUE(fs::is_directory(r.dest() / "made" / "deeper"));
  }
  EXPECT_FALSE(fs::exists(r.dest() / "made"));
  {
    ReceivedFile file(r.dest(), "made/kept.bin");
    file.create();
    file.keep();
  }
  EXPECT_TRUE(fs::is_regular_file(r.dest() / "made" / "kept.bin"));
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

// The back end's end (its shutdown hooks, before the bridge stops) cuts an upload in flight off
// at once, without the grace a switch-off gives it, and leaves nothing of it in the destination.
TEST(ReceiveServer, TheBackEndsEndCutsAStreamingUploadOffAtOnce) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  std::uint64_t declared = std::uint64_t(1) << 40;
  auto prepared = post_json(r.base + "/prepare-upload",
                            prepare_body("peer", "{" + file_entry("f", "big.bin", declared) + "}"));
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  auto answer = json::parse(prepared.body);
  StreamingUpload upload(port, "/api/localsend/v2/upload?sessionId=" +
                                   answer["sessionId"].get<std::string>() + "&fileId=f&token=" +
                                   answer["files"]["f"].get<std::string>(),
                         declared);
  ASSERT_TRUE(r.app.events().wait_for("local-transfer:progress"));
  auto started = std::chrono::steady_clock::now();
  r.app.app().begin_shutdown();
  auto took = std::chrono::steady_clock::now() - started;
  // The switch-off's grace alone is a second; the cut itself takes milliseconds.
  EXPECT_LT(took, std::chrono::milliseconds(800));
  EXPECT_TRUE(upload.cut_off(std::chrono::seconds(5)));
  EXPECT_FALSE(ReceiveServerSlot::of(r.app.app()).running());
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::directory_iterator it(r.dest(), ec), end; !ec && it != end; it.increment(ec))
    left.push_back(it->path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace halcyra::lan_transfer
