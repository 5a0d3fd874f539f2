// The stream's parameters, its URL and first message with local media inlined.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "json/record.hpp"
#include "net/ws/media_inline.hpp"
#include "net/ws/start_params.hpp"
#include "tests/support/test_support.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halcyra::net::ws {
namespace {

WsStartParams read(json::Json value) {
  return json::decode<WsStartParams>(value);
}

// The text of the util::Error that work throws; empty when it throws none.
template <class Work>
std::string error_of(Work work) {
  try {
    work();
  } catch (const util::Error& e) {
    return e.what();
  }
  return {};
}

json::Json base() {
  return {{"url", "wss://h/s"},   {"requestId", "r"},
          {"token", "t"},         {"modelType", ""},
          {"modelVersion", ""},   {"contentType", ""},
          {"useToolCalls", true}, {"messages", json::Json::array()}};
}

TEST(StartParams, ReadsObjectsAndPositionalArraysAndRefusesBadRecords) {
  WsStartParams p = read(base());
  EXPECT_FALSE(p.images.has_value());
  json::Json with_null = base();
  with_null["stopSequences"] = nullptr;
  EXPECT_FALSE(read(with_null).stopSequences.has_value());
  json::Json bad = base();
  bad["stopSequences"] = json::Json::array({1});
  EXPECT_THROW(read(bad), json::DecodeError);
  json::Json array = json::Json::array(
      {"ws://h/", "r", "t", "m", "v", "5", false, json::Json::array(), nullptr, nullptr, nullptr});
  EXPECT_EQ(read(array).contentType, "5");
  // A member given twice is refused already by the reader.
  EXPECT_ANY_THROW(json::decode<WsStartParams>(json::parse(R"({"url":"a","url":"b"})")));
}

TEST(StartParams, UrlCarriesTheFivePairsAfterAnyQuery) {
  EXPECT_EQ(build_ws_url(read(base())),
            "wss://h/s?token=t&model_type=&model_version=&content_type=&use_tool_calls=true");
  json::Json q = base();
  q["url"] = "ws://h?a=b#frag";
  EXPECT_EQ(
      build_ws_url(read(q)),
      "ws://h/?a=b&token=t&model_type=&model_version=&content_type=&use_tool_calls=true#frag");
}

TEST(FirstMessage, EmptyOptionalsAndContentFromTheLastMessage) {
  json::Json p = base();
  p["messages"] = json::Json::array({{{"role", "user"}, {"content", "a"}},
                                     {{"role", "user"}, {"content", json::Json::array({"part"})}}});
  json::Json m = json::encode(build_ws_first_message(read(p)));
  EXPECT_EQ(m["content"], "");
  EXPECT_EQ(json::dump(m["stop_sequences"]), "[]");
  EXPECT_EQ(json::dump(m["config"]), "{}");
  EXPECT_EQ(m["use_tool_calls"], true);
}

TEST(FirstMessage, InlinesLocalMediaByContentType) {
  testing::TempDir dir;
  const std::string png = (dir.path() / "a.PNG").string();
  const std::string mp3 = (dir.path() / "v.mp3").string();
  std::ofstream(png) << "ab";
  std::ofstream(mp3) << "abc";
  json::Json p = base();
  p["contentType"] = " 5 ";
  p["images"] = json::Json::array({"file://" + png, "https://x/y.png", {{"k", 1}}});
  p["additionalParams"] = {
      {"keep", 1}, {"reference_audios", json::Json::array({mp3})}, {"first_frame", " data:x "}};
  json::Json m = json::encode(build_ws_first_message(read(p)));
  EXPECT_EQ(json::dump(m["images"]), R"(["data:image/png;base64,YWI=","https://x/y.png",{"k":1}])");
  EXPECT_EQ(
      json::dump(m["config"]),
      R"({"keep":1,"reference_audios":["data:audio/mpeg;base64,YWJj"],"first_frame":"data:x"})");
  EXPECT_EQ(m["content_type"], " 5 ");

  json::Json image = base();
  image["contentType"] = "3";
  image["additionalParams"] = {
      {"image", json::Json::array({png, (dir.path() / "missing.jpg").string()})}};
  EXPECT_EQ(error_of([&] { build_ws_first_message(read(image)); }),
            "读取本地图片失败: No such file or directory (os error 2)");

  json::Json other = base();
  other["contentType"] = "05";
  other["additionalParams"] = {{"image", png}};
  EXPECT_EQ(build_ws_first_message(read(other)).config["image"], png);
}

TEST(MessageKinds, TypeMemberOrData) {
  EXPECT_EQ(ws_message_kind(R"({"type":"heartbeat"})").first, "heartbeat");
  EXPECT_EQ(ws_message_kind(R"({"type":1})").first, "data");
  EXPECT_EQ(ws_message_kind("not json").first, "data");
  EXPECT_EQ(extract_finish_reason(R"({"choices":[{"finish_reason":"stop"}]})"), "stop");
  EXPECT_EQ(extract_finish_reason(R"({"choices":[{"finish_reason":null}]})"), std::nullopt);
  EXPECT_EQ(extract_finish_reason(R"({"choices":[]})"), std::nullopt);
}

TEST(MediaInline, EmptyPathsAndUnknownTypes) {
  EXPECT_EQ(error_of([] { media_reference_to_data(json::Json("file://")); }), "本地图片路径为空");
  EXPECT_EQ(error_of([] { file_to_data_url(json::Json("file://")); }), "本地素材路径为空");
  EXPECT_EQ(media_reference_to_data(json::Json("  ")), "");
  EXPECT_EQ(media_reference_to_data(json::Json(5)), 5);
  testing::TempDir dir;
  const std::string raw = (dir.path() / "x.bin").string();
  std::ofstream(raw) << "a";
  EXPECT_EQ(file_to_data_url(json::Json(raw)), "data:application/octet-stream;base64,YQ==");
  EXPECT_EQ(media_reference_to_data(json::Json(raw)), "data:image/png;base64,YQ==");
}

// The file each reference reads and the type its name gives.
TEST(MediaInline, FileNamesAndFileUrls) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "x.png");
  for (const char* name : {".png", "a.jpg", "My Pic.jpg", "%FF.jpg", "x.png/plain", "t.tar.GZ"})
    std::ofstream(dir.path() / name) << name;
  struct Case {
    std::string reference;
    std::string media;  // file_to_data_url's type
    std::string image;  // media_reference_to_data's type
    std::string read;   // the file's content
  } cases[] = {
      // Its only dot is its first character: no extension.
      {root + "/.png", "application/octet-stream", "image/png", ".png"},
      {"file://" + root + "/a.jpg", "image/jpeg", "image/jpeg", "a.jpg"},
      // Every "file://" at the start goes, in any case.
      {"file://file://" + root + "/a.jpg", "image/jpeg", "image/jpeg", "a.jpg"},
      {" FILE://File://file://" + root + "/a.jpg ", "image/jpeg", "image/jpeg", "a.jpg"},
      {"file://" + root + "/My%20Pic.jpg", "image/jpeg", "image/jpeg", "My Pic.jpg"},
      // Decoded bytes that are not UTF-8: the name as written.
      {"file://" + root + "/%FF.jpg", "image/jpeg", "image/jpeg", "%FF.jpg"},
      // A dot in a folder's name is no extension of the file.
      {root + "/x.png/plain", "application/octet-stream", "image/png", "x.png/plain"},
      {root + "/t.tar.GZ", "application/octet-stream", "image/png", "t.tar.GZ"},
  };
  for (const auto& c : cases) {
    const std::string data = ";base64," + util::base64_encode(c.read);
    EXPECT_EQ(file_to_data_url(json::Json(c.reference)), "data:" + c.media + data) << c.reference;
    EXPECT_EQ(media_reference_to_data(json::Json(c.reference)), "data:" + c.image + data)
        << c.reference;
  }
  EXPECT_EQ(error_of([&] { file_to_data_url(json::Json("file://file://" + root + "/none.jpg")); }),
            "读取本地素材失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace halcyra::net::ws
