#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "features/remote_desktop/protocol/frame.hpp"
#include "features/remote_desktop/protocol/identity.hpp"
#include "features/remote_desktop/protocol/message.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {
namespace {

std::string error_of(std::string_view body) {
  try {
    rd_parse_frame_body(body);
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

TEST(DesktopMessages, WrittenCompactWithTypeFirstAndEveryField) {
  struct Case {
    DesktopMessage message;
    std::string json;
  } cases[] = {
      {msg::Hello{"123456789", "pc", "ABC", true},
       R"({"type":"hello","id":"123456789","name":"pc","password":"ABC","view_only":true})"},
      {msg::Pending{}, R"({"type":"pending"})"},
      {msg::FileChunk{"r", 24576, "", false},
       R"({"type":"fileChunk","request_id":"r","offset":24576,"data_base64":"","eof":false})"},
      {msg::Audio{44100, "AA=="}, R"({"type":"audio","rate":44100,"data_base64":"AA=="})"},
      {msg::Displays{{{Usize{0}, "DP-1", 1920, 1080, true}}},
       R"({"type":"displays","items":[{"index":0,"name":"DP-1","width":1920,"height":1080,"primary":true}]})"},
      {msg::White{{{std::numeric_limits<double>::infinity(), 2.5}}, false},
       R"({"type":"white","points":[{"x":null,"y":2.5}],"clear":false})"},
      {msg::DirList{"1", "/h", {{"a", "/h/a", true, 0}}, ""},
       R"({"type":"dirList","request_id":"1","path":"/h","entries":[{"name":"a","path":"/h/a","isDir":true,"size":0}],"error":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_message(c.message), c.json);
    if (c.message.index() != DesktopMessage(msg::White{}).index()) {
      EXPECT_EQ(parse_message(c.json), c.message) << c.json;
    }
  }
}

TEST(DesktopMessages, ReadingRulesAndTheirTexts) {
  const std::string p = "解析消息失败: ";
  struct Case {
    std::string body;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"type":"authFail","reason":"x","code":5})", ""},
      {R"({"reason":"x","type":"authFail"})", ""},
      {R"({"type":"bye","extra":[1,{"a":2}]})", ""},
      {"{\"type\":\"bye\"}\r\n", ""},
      {R"({"type":"bye"}{"type":"bye"})", "trailing characters"},
      {R"({"type":"nope"})", "unknown variant `nope`"},
      {R"({"type":"authFail","reason":"a","reason":"a"})", "duplicate field `reason`"},
      {R"({"type":"fileChunk","request_id":"r"})", "missing field `offset`"},
      {R"({"type":"audio"})", "missing field `rate`"},
      {R"({"type":"audio","rate":44100.0,"data_base64":""})",
       "invalid type: floating point `44100.0`, expected u32"},
      {R"({"type":"audio","rate":-1,"data_base64":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"audio","rate":4294967296,"data_base64":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"fileChunk","request_id":"r","offset":18446744073709551615,"data_base64":"","eof":false})",
       ""},
      {R"({"type":"fileChunk","request_id":"r","offset":-1,"data_base64":"","eof":false})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"fileChunk","request_id":"r","offset":0,"data_base64":"","eof":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"clipboard","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"dirList","request_id":"","path":"","entries":{},"error":""})",
       "invalid type: map, expected a sequence"},
      {R"({"type":"dirList","request_id":"","path":"","entries":[{"name":"","path":"","isdir":true,"size":0}],"error":""})",
       "missing field `isDir`"},
      {R"({"type":"white","points":[{"x":null,"y":1}],"clear":false})",
       "invalid type: null, expected f64"},
      {R"({"type":"selectDisplay","index":-2})", "invalid value: integer `-2`, expected usize"},
  };
  for (const auto& c : cases) {
    std::string got = error_of(c.body);
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.body;
    } else {
      EXPECT_EQ(got.rfind(p, 0), 0u) << c.body;
      EXPECT_NE(got.find(c.error), std::string::npos) << c.body << " -> " << got;
    }
  }
  auto input = std::get<msg::Input>(
      parse_message(R"({"type":"input","action":"move","x":3,"y":0.5,"button":"","key":"","text":""})"));
  EXPECT_EQ(input.x, 3.0);
}

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_a() {
    ::close(a);
    a = -1;
  }
};

std::string read_error(SocketPair& s, std::string_view bytes) {
  write_frame_bytes(s.a, bytes);
  s.close_a();
  FrameReader reader(s.b);
  try {
    reader.read();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

TEST(DesktopFrames, LengthLimitsAndCutStreams) {
  {
    SocketPair s;
    EXPECT_EQ(read_error(s, std::string("\0\0\0\0", 4)), "消息长度非法");
  }
  {
    SocketPair s;
    EXPECT_EQ(read_error(s, std::string("\0\x80\0\x01", 4)), "消息长度非法");  // 8 MiB + 1
  }
  {
    SocketPair s;
    EXPECT_EQ(read_error(s, std::string("\0\0", 2)), "连接已关闭");
  }
  {
    SocketPair s;
    EXPECT_EQ(read_error(s, std::string("\0\0\0\x10{\"type\"", 11)), "连接已关闭");
  }
  // The writer refuses a body over 8 MiB before writing anything; exactly 8 MiB passes.
  const std::string overhead = encode_message(msg::Chat{""});
  std::string text(kMaxFrameBody - overhead.size(), 'a');
  EXPECT_EQ(encode_frame(msg::Chat{text}).size(), 4 + kMaxFrameBody);
  try {
    encode_frame(msg::Chat{text + "a"});
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "消息过大");
  }
  SocketPair s;
  std::thread writer([&] { write_desktop_frame(s.a, msg::Chat{text}); });
  FrameReader reader(s.b);
  EXPECT_EQ(std::get<msg::Chat>(reader.read()).text.size(), text.size());
  writer.join();
}

TEST(DesktopFrames, LengthCountsUtf8BytesAndSlowFramesSurviveDeadlines) {
  std::string frame = encode_frame(msg::Chat{"你好吗"});
  EXPECT_EQ(static_cast<unsigned char>(frame[3]), encode_message(msg::Chat{""}).size() + 9);
  SocketPair s;
  FrameReader reader(s.b);
  std::string two = frame + encode_frame(msg::Bye{});
  write_frame_bytes(s.a, two.substr(0, 3));
  EXPECT_FALSE(reader.read_for(std::chrono::milliseconds(20)));
  write_frame_bytes(s.a, two.substr(3, 10));
  EXPECT_FALSE(reader.read_for(std::chrono::milliseconds(20)));
  write_frame_bytes(s.a, two.substr(13));
  auto first = reader.read_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<msg::Chat>(*first).text, "你好吗");
  auto second = reader.read_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<msg::Bye>(*second));
}

// A reader without a time limit: a frame that comes in pieces is read whole, and the wake
// descriptor (a session's stop) ends the wait with none, keeping what has arrived.
TEST(DesktopFrames, AReadWithoutALimitEndsWithAFrameOrTheWake) {
  SocketPair s;
  FrameReader reader(s.b);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  const std::string frame = encode_frame(msg::Chat{"after a pause"});
  std::thread writer([&] {
    write_frame_bytes(s.a, frame.substr(0, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_frame_bytes(s.a, frame.substr(5));
  });
  auto whole = reader.read_or_wake(wake);
  writer.join();
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::get<msg::Chat>(*whole).text, "after a pause");

  write_frame_bytes(s.a, encode_frame(msg::Bye{}).substr(0, 3));
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake, &one, sizeof one), 8);
  });
  EXPECT_FALSE(reader.read_or_wake(wake));
  waker.join();
  write_frame_bytes(s.a, encode_frame(msg::Bye{}).substr(3));
  auto bye = reader.read_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(bye);
  EXPECT_TRUE(std::holds_alternative<msg::Bye>(*bye));
  ::close(wake);
}

TEST(DeviceIdentity, IdsAndCodesKeepTheirForms) {
  std::set<char> first_digits;
  for (int i = 0; i < 2000; ++i) {
    std::string id = rd_generate_device_id();
    ASSERT_EQ(id.size(), 9u);
    ASSERT_NE(id[0], '0');
    for (char c : id) ASSERT_TRUE(c >= '0' && c <= '9');
    first_digits.insert(id[0]);
    std::string code = random_code8();
    ASSERT_EQ(code.size(), 8u);
    ASSERT_EQ(code.find_first_of("IO01abcdefghijklmnopqrstuvwxyz"), std::string::npos) << code;
    ASSERT_EQ(code.find_first_not_of(kAccessCodeAlphabet), std::string::npos);
  }
  EXPECT_EQ(first_digits.size(), 9u);
  EXPECT_EQ(random_device_code(0), "");
}

}  // namespace
}  // namespace halcyra::remote_desktop
