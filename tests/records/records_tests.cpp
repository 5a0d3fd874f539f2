#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/record.hpp"
#include "records/browser_native.hpp"
#include "records/harvest.hpp"
#include "records/lan_transfer.hpp"

namespace halcyra::records {
namespace {

// ---- records with nullable keys -------------------------------------------------------

TEST(FrontendRecords, WriteEveryKeyInOrderWithNullForAbsentValues) {
  struct Case {
    const char* what;
    json::Json written;
    const char* expected;
  };
  HarvestStatus running;
  running.phase = "collecting";
  running.job_id = "job-1";
  running.source_id = "weibo";
  running.mode = "creator";
  running.started_at = "2024-03-05T07:08:09.120+00:00";
  running.progress = 255;
  running.message = "正在采集 \"第 2 页\"";

  const std::vector<Case> cases = {
      {"title change", json::encode(BrowserNativePageEvent::title_changed("首页 - Example")),
       R"({"label":"browser-native-active","url":null,"title":"首页 - Example"})"},
      {"page load",
       json::encode(
           BrowserNativePageEvent::page_load("browser-native-2", "https://a.example/x?q=1")),
       R"({"label":"browser-native-2","url":"https://a.example/x?q=1","title":null})"},
      {"idle crawler", json::encode(HarvestStatus{}),
       R"({"phase":"idle","jobId":null,"sourceId":null,"mode":null,"startedAt":null,)"
       R"("finishedAt":null,"progress":0,"message":"","errorMessage":null})"},
      {"running crawler", json::encode(running),
       R"({"phase":"collecting","jobId":"job-1","sourceId":"weibo","mode":"creator",)"
       R"("startedAt":"2024-03-05T07:08:09.120+00:00","finishedAt":null,"progress":255,)"
       R"("message":"正在采集 \"第 2 页\"","errorMessage":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.written), c.expected) << c.what;
}

// ---- LAN-transfer receive state -------------------------------------------------------

TEST(ReceiveServerState, VisualIdIsTheLastDottedPart) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"192.168.1.23", "#23"},
      {"127.0.0.1", "#1"},
      {"10.0.0.", "#0"},
      {"", "#0"},
  };
  for (const auto& [address, id] : cases) EXPECT_EQ(receive_visual_id(address), id) << address;
}

TEST(ReceiveServerState, WritesOneVisualIdPerAddressAndNullWhenNothingIsIncoming) {
  ReceiveServerState state{true, "我的电脑", 53317, {"192.168.1.23", "10.0.0."}, std::nullopt};
  EXPECT_EQ(json::dump(write_receive_server_state(state)),
            R"({"online":true,"alias":"我的电脑","port":53317,)"
            R"("localIps":["192.168.1.23","10.0.0."],"visualIds":["#23","#0"],"incoming":null})");
}

TEST(ReceiveServerState, EmbedsThePendingRequestAsBuilt) {
  const char* incoming =
      R"({"sessionId":"s1","senderAlias":"Phone","senderDeviceType":"mobile",)"
      R"("senderIp":"192.168.1.8","senderDeviceModel":null,"status":"pending","files":[)"
      R"({"id":"f1","fileName":"a.txt","size":3,"fileType":"text/plain","status":"pending",)"
      R"("preview":null}],"destinationDirectory":"/home/u/Downloads"})";
  ReceiveServerState state{false, "pc", 0, {"127.0.0.1"}, json::parse(incoming)};
  std::string expected =
      R"({"online":false,"alias":"pc","port":0,"localIps":["127.0.0.1"],"visualIds":["#1"],)";
  expected.append(R"("incoming":)").append(incoming).append("}");
  EXPECT_EQ(json::dump(write_receive_server_state(state)), expected);
}

}  // namespace
}  // namespace halcyra::records
