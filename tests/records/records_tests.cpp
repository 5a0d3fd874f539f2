#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/record.hpp"
#include "records/lan_transfer.hpp"

namespace halcyra::records {
namespace {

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
