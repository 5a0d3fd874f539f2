// Control messages as the device reads them: the bytes of each kind, the cut texts, and the
// texts of refused requests; then the request record's reading rules.
#include <gtest/gtest.h>

#include "features/scrcpy/control.hpp"
#include "util/error.hpp"

namespace halcyra::scrcpy {
namespace {

using json::Json;

std::string hex(const std::vector<std::string>& messages) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += " | ";
    for (unsigned char c : m) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

ScrcpyControlRequest request(const Json& fields) {
  Json all = fields;
  all["scid"] = "1";
  return json::decode<ScrcpyControlRequest>(all);
}

std::string failure(const Json& fields) {
  try {
    encode_control_message(request(fields));
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

TEST(ControlEncoding, BytesOfEachKind) {
  struct Case {
    Json fields;
    const char* bytes;
  } cases[] = {
      {{{"kind", "keyClick"}, {"keycode", 66}},
       "0000000000420000000000000000 | 0001000000420000000000000000"},
      {{{"kind", "home"}, {"action", "up"}, {"meta", 1}},
       "0000000000030000000000000000 | 0001000000030000000000000000"},
      {{{"kind", "key"}, {"action", "up"}, {"keycode", 4}, {"meta", 65}},
       "0001000000040000000000000041"},
      {{{"kind", "touch"}, {"x", -5}, {"y", 5000}, {"screenWidth", 1080}, {"screenHeight", 2400}},
       "0200ffffffffffffffff000000000000095f04380960ffff0000000100000001"},
      {{{"kind", "touch"}, {"action", "up"}, {"pointer", "finger"}, {"x", 10}, {"y", 20},
        {"screenWidth", 100}, {"screenHeight", 200}},
       "0201fffffffffffffffe0000000a00000014006400c800000000000100000000"},
      {{{"kind", "scroll"}, {"vscroll", 16}, {"hscroll", 1}, {"screenWidth", 10}, {"screenHeight", 10}},
       "030000000000000000000a000a08007fff00000000"},
      {{{"kind", "scroll"}, {"vscroll", -16}, {"screenWidth", 10}, {"screenHeight", 10}},
       "030000000000000000000a000a0000800000000000"},
      {{{"kind", "resizeDisplay"}, {"screenWidth", 1280}, {"screenHeight", 720}}, "15050002d0"},
      {{{"kind", "setClipboard"}}, "0900000000000000010000000000"},
      {{{"kind", "getClipboard"}}, "0801"},
      {{{"kind", "backOrScreen"}}, "0400"},
      {{{"kind", "cameraTorch"}, {"on", nullptr}}, "1201"},
      {{{"kind", "screenOff"}}, "0a00"},
      {{{"kind", "uhidClose"}, {"hidId", 3}}, "0e0003"},
      {{{"kind", "uhidInput"}, {"hidId", 2}, {"report", {1, 255}}}, "0d0002000201ff"},
      {{{"kind", "rotate"}}, "0b"},
      {{{"kind", "startApp"}, {"text", "ab"}}, "10026162"},
      {{{"kind", "scanFile"}, {"text", "/a"}}, "16000000022f61"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(encode_control_message(request(c.fields))), c.bytes) << json::dump(c.fields);
}

TEST(ControlEncoding, TextsAreCutOnCharacterBoundaries) {
  auto text_of = [](const std::string& text) {
    return encode_control_message(request(Json{{"kind", "text"}, {"text", text}}))[0];
  };
  auto m = text_of(std::string(301, 'a'));
  EXPECT_EQ(m.substr(0, 5), std::string("\x01\x00\x00\x01\x2c", 5));
  EXPECT_EQ(m.size(), 305u);
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xE4\xB8\xAD";
  EXPECT_EQ(text_of(wide).size(), 305u);
  const std::string ends_wide = std::string(295, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(text_of(ends_wide).substr(5), ends_wide);
  auto app = encode_control_message(request(Json{{"kind", "startApp"}, {"text", std::string(256, 'p')}}))[0];
  EXPECT_EQ(static_cast<unsigned char>(app[1]), 0xFF);
  EXPECT_EQ(app.size(), 257u);
  auto keyboard = encode_control_message(request(Json{{"kind", "uhidOpen"}}))[0];
  EXPECT_EQ(keyboard.size(), 91u);
  EXPECT_EQ(keyboard.substr(0, 8), std::string("\x0c\x00\x01\x53\x43\x00\x01\x12", 8));
  EXPECT_EQ(encode_control_message(request(Json{{"kind", "uhidOpen"}, {"hidId", 2}}))[0].size(), 92u);
  EXPECT_EQ(encode_control_message(request(Json{{"kind", "uhidOpen"}, {"hidId", 7}}))[0].size(), 107u);
}

TEST(ControlEncoding, RefusedRequests) {
  struct Case {
    Json fields;
    const char* error;
  } cases[] = {
      {{{"kind", "keyclick"}}, "未知控制: keyclick"},
      {{{"kind", "key"}}, "缺少按键"},
      {{{"kind", "keyClick"}}, "缺少按键"},
      {{{"kind", "key"}, {"keycode", 3}, {"action", "press"}}, "未知按键动作: press"},
      {{{"kind", "backOrScreen"}, {"action", "move"}}, "未知按键动作: move"},
      {{{"kind", "text"}, {"text", ""}}, "没有要发送的文字"},
      {{{"kind", "touch"}, {"screenWidth", 10}, {"screenHeight", 0}, {"action", "x"}}, "画面尺寸还没准备好"},
      {{{"kind", "scroll"}, {"screenWidth", 65536}, {"screenHeight", 10}}, "画面尺寸还没准备好"},
      {{{"kind", "touch"}, {"screenWidth", 10}, {"screenHeight", 10}, {"action", "tap"}}, "未知触控动作: tap"},
      {{{"kind", "startApp"}}, "缺少应用名。"},
      {{{"kind", "scanFile"}, {"text", ""}}, "缺少文件路径。"},
      {{{"kind", "uhidInput"}}, "HID 报告长度不对。"},
      {{{"kind", "uhidInput"}, {"report", Json::array()}}, "HID 报告长度不对。"},
      {{{"kind", "resizeDisplay"}, {"screenWidth", 0}, {"screenHeight", 1}}, "显示器尺寸不合法。"},
      {{{"kind", "uhidOpen"}, {"hidId", 0}}, "未知 HID 设备 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.fields), c.error) << json::dump(c.fields);
  EXPECT_EQ(failure(Json{{"kind", "uhidInput"}, {"report", std::vector<int>(4096, 1)}}), "");
  EXPECT_EQ(failure(Json{{"kind", "uhidInput"}, {"report", std::vector<int>(4097, 1)}}),
            "HID 报告长度不对。");
}

TEST(ControlEncoding, RequestRecordReading) {
  auto reads = [](const Json& value) {
    try {
      json::decode<ScrcpyControlRequest>(value);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_FALSE(reads(Json{{"scid", "1"}, {"kind", "touch"}, {"x", 10.5}}));
  EXPECT_FALSE(reads(Json{{"scid", "1"}, {"kind", "uhidOpen"}, {"hidId", 70000}}));
  EXPECT_FALSE(reads(Json{{"scid", "1"}, {"kind", "uhidInput"}, {"report", {256}}}));
  EXPECT_TRUE(reads(Json{{"scid", "1"}, {"kind", "scroll"}, {"hscroll", 2}, {"unknown", 1}}));
  Json array = Json::array({"1", "home"});
  for (int i = 0; i < 16; ++i) array.push_back(nullptr);
  EXPECT_TRUE(reads(array));
  array.push_back(nullptr);
  EXPECT_FALSE(reads(array));
  EXPECT_FALSE(json::decode<ScrcpyControlRequest>(Json{{"scid", "1"}, {"kind", "x"}, {"paste", nullptr}}).paste);
  EXPECT_TRUE([&] {
    try {
      json::decode<OtgInputRequest>(Json{{"hidId", 1}});
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }());
}

}  // namespace
}  // namespace halcyra::scrcpy
