#include "app/frontend_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "support/temp_dir.hpp"

namespace halcyra::app {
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
  HarvestStatus running;
  running.phase = "collecting";
  running.job_id = "job-1";
  running.source_id = "weibo";
  running.mode = "creator";
  running.started_at = "2024-03-05T07:08:09.120+00:00";
  running.progress = 255;
  running.message = "正在采集 \"第 2 页\"";

  const std::vector<Case> cases = {
      {"picked element", json::encode(RpaPickedElement{"div.item > a", "a", "查看 \"详情\""}),
       R"({"selector":"div.item > a","tag":"a","text":"查看 \"详情\""})"},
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

// ---- log file facts -------------------------------------------------------------------

TEST(LogFileInfo, NameIsTheLastNormalComponent) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"/var/log/app.log", "app.log"},
      {"app.log", "app.log"},
      {"/var/log/app.log/", "app.log"},
      {"/var/log/app.log//", "app.log"},
      {"/var/log/app.log/.", "app.log"},
      {"logs//日志 2024.log", "日志 2024.log"},
      {"/var/log/..", "unknown"},
      {"/var/log/../", "unknown"},
      {"/", "unknown"},
      {"", "unknown"},
      {".", "unknown"},
      {"/var/log/bad\xff.log", "unknown"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(log_file_name(path), name) << path;
}

class LogFileInfoOnDisk : public ::testing::Test {
 protected:
  // A file of the given content whose modification time is set to the given instant.
  std::string make_file(const std::string& name, const std::string& content, std::int64_t seconds,
                        long nanoseconds) {
    std::filesystem::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path.string();
  }

  halcyra::testing::TempDir dir_;
};

TEST_F(LogFileInfoOnDisk, DescribesSizeAndUtcModificationTimeInMilliseconds) {
  // 2023-11-14T22:13:20.987654321Z: the fraction is cut to milliseconds, not rounded.
  std::string path = make_file("服务.log", "line one\n第二行\n", 1'700'000'000, 987'654'321);
  EXPECT_EQ(json::dump(json::encode(read_log_file_info(path))),
            R"({"path":")" + path +
                R"(","name":"服务.log","size":19,)"
                R"("modifiedTime":"2023-11-14T22:13:20.987Z","encoding":"utf8"})");
}

TEST_F(LogFileInfoOnDisk, MissingFileIsRejected) {
  try {
    read_log_file_info((dir_.path() / "absent.log").string());
    FAIL() << "no rejection";
  } catch (const CommandError& error) {
    EXPECT_STREQ(error.what(), "文件不存在");
  }
}

// ---- time stamps ----------------------------------------------------------------------

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(TimeStamps, Rfc3339WithZeroOffsetUsesTheFewestFractionDigits) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'709'622'489 * kSecond, "2024-03-05T07:08:09+00:00"},
      {1'709'622'489 * kSecond + 120'000'000, "2024-03-05T07:08:09.120+00:00"},
      {1'709'622'489 * kSecond + 1'000, "2024-03-05T07:08:09.000001+00:00"},
      {1'709'622'489 * kSecond + 123'456'789, "2024-03-05T07:08:09.123456789+00:00"},
      {1'709'251'199 * kSecond + 500'000'000, "2024-02-29T23:59:59.500+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-86'400 * kSecond, "1969-12-31T00:00:00+00:00"},
  };
  for (const auto& [nanoseconds, text] : cases)
    EXPECT_EQ(format_rfc3339_utc_offset(nanoseconds), text) << nanoseconds;
}

TEST(TimeStamps, Rfc3339MillisecondsWithZTruncates) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'709'622'489 * kSecond + 999'999'999, "2024-03-05T07:08:09.999Z"},
      {1'709'622'489 * kSecond + 7'000'000, "2024-03-05T07:08:09.007Z"},
      {-1'000'000, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [nanoseconds, text] : cases)
    EXPECT_EQ(format_rfc3339_millis_z(nanoseconds), text) << nanoseconds;
}

TEST(TimeStamps, TimePointsFormatLikeTheirEpochNanoseconds) {
  auto time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(1'709'622'489 * kSecond + 250'000'000)));
  EXPECT_EQ(format_rfc3339_utc_offset(time), "2024-03-05T07:08:09.250+00:00");
  EXPECT_EQ(format_rfc3339_millis_z(time), "2024-03-05T07:08:09.250Z");
}

}  // namespace
}  // namespace halcyra::app
