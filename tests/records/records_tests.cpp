#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/record.hpp"
#include "records/lan_transfer.hpp"
#include "records/rpa.hpp"

namespace halcyra::records {
namespace {

// ---- browser-recorded steps -----------------------------------------------------------

struct PageStepCase {
  const char* element;  // JSON text of one page-side element
  const char* step;     // the written step, or nullptr for none
};

TEST(RecordedStep, ReadsPageElementsByTheRecorderRule) {
  const std::vector<PageStepCase> cases = {
      {R"({"kind":"input","selector":"#name","text":"张三","at":1700000000123})",
       R"({"kind":"input","selector":"#name","text":"张三","at":1700000000123})"},
      // selector: trimmed of Unicode white space; blank, missing or not text gives no step
      {R"({"kind":"click","selector":" \u3000 div > a\u00a0\n","at":1})",
       R"({"kind":"click","selector":"div > a","text":"","at":1})"},
      {R"({"kind":"click","selector":" \t\u3000 ","at":1})", nullptr},
      {R"({"kind":"click","text":"x","at":1})", nullptr},
      {R"({"kind":"click","selector":7,"at":1})", nullptr},
      {R"({"selector":null})", nullptr},
      {R"(["#a"])", nullptr},
      {R"("#a")", nullptr},
      // kind: not text gives "click"
      {R"({"selector":"#a"})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","kind":3})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","kind":" Scroll "})",
       R"({"kind":" Scroll ","selector":"#a","text":"","at":0})"},
      // text: taken unchanged when text, else empty
      {R"({"selector":"#a","text":"  keep\n"})",
       R"({"kind":"click","selector":"#a","text":"  keep\n","at":0})"},
      {R"({"selector":"#a","text":["x"]})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      // at: an integer fitting i64, negative included; anything else is 0
      {R"({"selector":"#a","at":-5})", R"({"kind":"click","selector":"#a","text":"","at":-5})"},
      {R"({"selector":"#a","at":1.5})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","at":1.0})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","at":"5"})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","at":9223372036854775807})",
       R"({"kind":"click","selector":"#a","text":"","at":9223372036854775807})"},
      {R"({"selector":"#a","at":-9223372036854775808})",
       R"({"kind":"click","selector":"#a","text":"","at":-9223372036854775808})"},
      {R"({"selector":"#a","at":9223372036854775808})",
       R"({"kind":"click","selector":"#a","text":"","at":0})"},
  };
  for (const auto& c : cases) {
    std::optional<RpaRecordedStep> step = read_page_recorded_step(json::parse(c.element));
    std::string written = step ? json::dump(json::encode(*step)) : "none";
    EXPECT_EQ(written, c.step ? c.step : "none") << c.element;
  }
}

// ---- records with nullable keys -------------------------------------------------------

TEST(FrontendRecords, WriteEveryKeyInOrderWithNullForAbsentValues) {
  struct Case {
    const char* what;
    json::Json written;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"picked element", json::encode(RpaPickedElement{"div.item > a", "a", "查看 \"详情\""}),
       R"({"selector":"div.item > a","tag":"a","text":"查看 \"详情\""})"},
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
