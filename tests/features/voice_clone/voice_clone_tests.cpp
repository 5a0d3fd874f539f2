// Voice cloning and speech synthesis against a fake voice service on loopback: the requests
// the service sees, its envelope, sample upload with a real spoken sample converted by
// ffmpeg, cloning into the catalogue, updates, synthesis into a project, deletions that must
// stay inside their folders, and the simple store.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "features/voice_clone/files.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace halcyra::voice_clone {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::FakeService;
using testing::TestApp;

struct SeenRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::optional<std::string> authorization;
  std::string body;
};

// A fake voice service: every request is recorded; each route answers the envelope the test
// put under its path.
class VoiceService {
 public:
  VoiceService() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      SeenRequest seen{req.method, req.target, req.get_header_value("Content-Type"), std::nullopt,
                       req.body};
      if (req.has_header("Authorization")) seen.authorization = req.get_header_value("Authorization");
      seen_.push_back(seen);
      std::string key = req.path;
      if (key.rfind("/api/v1/glm-file/content/", 0) == 0) key = "/api/v1/glm-file/content/";
      auto found = answers_.find(key);
      res.status = found == answers_.end() ? 404 : found->second.first;
      res.set_content(found == answers_.end() ? "not here" : found->second.second,
                      "application/json");
    };
    service_.on().Get(R"(/api/.*)", handle);
    service_.on().Post(R"(/api/.*)", handle);
    url_ = service_.start();
  }

  const std::string& url() const { return url_; }
  void answer_raw(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = {status, body};
  }
  void answer(const std::string& path, const Json& envelope) { answer_raw(path, json::dump(envelope)); }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  SeenRequest last() {
    auto all = seen();
    return all.empty() ? SeenRequest{} : all.back();
  }

 private:
  FakeService service_;
  std::string url_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, std::pair<int, std::string>> answers_;
};

Json ok(Json data) { return {{"code", 200}, {"data", std::move(data)}}; }

platform::ChildResult run(const std::vector<std::string>& argv) {
  platform::ChildOptions options;
  options.argv = argv;
  return platform::run_child_to_end(options, std::nullopt);
}

// Real speech: espeak-ng speaks the text into a WAV, ffmpeg turns it into the codec asked for.
std::string spoken_audio(const fs::path& dir, const std::string& text, const std::string& ext,
                         std::vector<std::string> codec) {
  fs::path wav = dir / "speech-source.wav";
  auto spoken = run({"espeak-ng", "-w", wav.string(), text});
  EXPECT_EQ(spoken.exit_code, 0) << spoken.stderr_bytes;
  fs::path out = dir / ("speech." + ext);
  std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", wav.string()};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(out.string());
  auto converted = run(argv);
  EXPECT_EQ(converted.exit_code, 0) << converted.stderr_bytes;
  return util::read_file(out);
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

Json error_reply(const std::string& text) { return {{"success", false}, {"error", text}}; }

std::int64_t row_count(TestApp& t) {
  auto list = t.invoke("list_voice_clones");
  return list.ok ? std::int64_t(list.value.size()) : -1;
}

TEST(VoiceServiceRequests, AddressQueryHeadersAndBodyAsTheServiceSeesThem) {
  TestApp t;
  VoiceService service;
  service.answer("/api/v1/glm-voice/list",
                 ok({{"voiceList",
                      {{{"voice", "v1"}, {"voiceName", "Ann"}, {"voiceType", "OFFICIAL"},
                        {"download_url", "http://d/1"}, {"create_time", "t1"}},
                       {{"downloadUrl", nullptr}, {"download_url", "ignored"}},
                       5}}}));

  auto listed = t.invoke("voiceCloneList",
                         {{"payload",
                           {{"serverUrl", "  " + service.url() + "//  "},
                            {"voiceName", " two words "},
                            {"voiceType", "私有"}}}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.dump(),
            R"({"success":true,"voiceList":[)"
            R"({"voice":"v1","voiceName":"Ann","voiceType":"OFFICIAL","downloadUrl":"http://d/1","createTime":"t1"},)"
            R"({"voice":"","voiceName":"","voiceType":"","downloadUrl":null,"createTime":null},)"
            R"({"voice":"","voiceName":"","voiceType":"","downloadUrl":null,"createTime":null}],"error":null})");
  SeenRequest seen = service.last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/v1/glm-voice/list?voiceName=two%20words&voiceType=%E7%A7%81%E6%9C%89");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.authorization, std::nullopt);
  EXPECT_EQ(seen.body, "");

  // Blank filters add nothing; an address of blanks and slashes sends nothing at all.
  ASSERT_TRUE(t.invoke("voiceCloneList", {{"payload", {{"serverUrl", service.url()},
                                                       {"voiceName", "  "}}}}).ok);
  EXPECT_EQ(service.last().target, "/api/v1/glm-voice/list");
  std::size_t before = service.seen().size();
  for (const char* blank : {"", "   ", "///", " / "}) {
    auto refused = t.invoke("voiceCloneList", {{"payload", {{"serverUrl", blank}}}});
    EXPECT_EQ(refused.dump(), R"({"success":false,"voiceList":null,"error":"serverUrl 不能为空"})");
  }
  EXPECT_EQ(service.seen().size(), before);

  // The text-to-speech body: every key, absent ones as null, speed as a float.
  service.answer("/api/v1/glm-voice/tts", ok({{"audioBase64", 5}, {"contentType", "audio/wav"}}));
  auto spoken = t.invoke("voiceCloneTextToSpeech",
                         {{"payload", {{"serverUrl", service.url()}, {"model", "m"},
                                       {"input", "hi"}, {"voice", "v"}, {"speed", 1}}}});
  EXPECT_EQ(spoken.dump(), R"({"success":true,"audioBase64":null,"responseFormat":null,)"
                           R"("contentType":"audio/wav","error":null})");
  EXPECT_EQ(service.last().body, R"({"model":"m","input":"hi","voice":"v","responseFormat":null,)"
                                 R"("speed":1.0,"volume":null,"watermarkEnabled":null})");

  // The file id stays one path segment.
  service.answer("/api/v1/glm-file/content/", ok({{"contentBase64", "AA=="}, {"bytes", 4294967297LL}}));
  auto content = t.invoke("voiceCloneGetFileContent",
                          {{"payload", {{"serverUrl", service.url()}, {"fileId", " a/b c~ "}}}});
  EXPECT_EQ(content.dump(), R"({"success":true,"fileId":null,"contentBase64":"AA==",)"
                            R"("contentType":null,"bytes":1,"error":null})");
  EXPECT_EQ(service.last().target, "/api/v1/glm-file/content/a%2Fb%20c~");
  auto blank_id = t.invoke("voiceCloneGetFileContent",
                           {{"payload", {{"serverUrl", service.url()}, {"fileId", " "}}}});
  EXPECT_EQ(blank_id.value["error"], "fileId 不能为空");
}

TEST(VoiceServiceRequests, TokenRule) {
  TestApp t;
  VoiceService service;
  service.answer("/api/v1/glm-voice/clone", ok({{"voice", "vx"}}));
  struct Case {
    const char* name;
    Json extra;             // added to the payload
    const char* signed_in;  // the signed-in user's token, or none
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"payload token", {{"access_token", " tok "}}, "user", "Bearer tok"},
      {"blank payload token", {{"access_token", "  "}}, "user", "Bearer user"},
      {"other key spelling ignored", {{"accessToken", "tok"}}, "user", "Bearer user"},
      {"signed-in user", Json::object(), "user", "Bearer user"},
      {"nobody", {{"accessToken", "tok"}}, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) {
      ASSERT_TRUE(t.invoke("auth_set_access_token", {{"accessToken", c.signed_in}}).ok);
    } else {
      ASSERT_TRUE(t.invoke("auth_clear").ok);
    }
    Json payload = {{"serverUrl", service.url()}, {"voiceName", "n"}, {"model", " m "},
                    {"input", "i"}, {"fileId", "f"}};
    payload.update(c.extra);
    auto reply = t.invoke("voiceCloneCreate", {{"payload", payload}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.dump(), R"({"success":true,"voice":"vx","fileId":null,"filePurpose":null,)"
                            R"("requestId":null,"error":null})");
    SeenRequest seen = service.last();
    EXPECT_EQ(seen.authorization, c.expected);
    EXPECT_EQ(seen.body, R"({"voiceName":"n","model":"m","input":"i","fileId":"f","text":null})");
  }
}

TEST(VoiceServiceRequests, EnvelopeRules) {
  TestApp t;
  VoiceService service;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string expected;  // the reply of voiceCloneUploadFile's sibling, voiceCloneCreate
  };
  const std::string null_data = R"("voice":null,"fileId":null,"filePurpose":null,"requestId":null)";
  const Case cases[] = {
      {"service message", R"({"code":401,"message":"未登录"})", 200,
       R"({"success":false,)" + null_data + R"(,"error":"未登录"})"},
      {"empty message", R"({"code":500,"message":""})", 200,
       R"({"success":false,)" + null_data + R"(,"error":""})"},
      {"message not a string", R"({"code":500,"message":5})", 200,
       R"({"success":false,)" + null_data + R"(,"error":"GLM 音色复刻失败"})"},
      {"code 200.0", R"({"code":200.0,"data":{"voice":"v"}})", 200,
       R"({"success":false,)" + null_data + R"(,"error":"GLM 音色复刻失败"})"},
      {"code as text", R"({"code":"200","data":{"voice":"v"}})", 200,
       R"({"success":false,)" + null_data + R"(,"error":"GLM 音色复刻失败"})"},
      {"HTTP 500 with code 200", R"({"code":200,"data":{"voice":"v","requestId":"r"}})", 500,
       R"({"success":true,"voice":"v","fileId":null,"filePurpose":null,"requestId":"r","error":null})"},
      {"code 200 without data", R"({"code":200})", 200, R"({"success":true,)" + null_data + R"(,"error":null})"},
  };
  Json payload = {{"serverUrl", service.url()}, {"voiceName", "n"}, {"model", "m"},
                  {"input", "i"}, {"fileId", "f"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer_raw("/api/v1/glm-voice/clone", c.body, c.status);
    auto reply = t.invoke("voiceCloneCreate", {{"payload", payload}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.dump(), c.expected);
  }
  service.answer_raw("/api/v1/glm-voice/clone", "<html>busy</html>", 502);
  auto html = t.invoke("voiceCloneCreate", {{"payload", payload}});
  EXPECT_EQ(html.value["error"].get<std::string>().rfind("解析接口响应失败: ", 0), 0u) << html.dump();
  service.answer_raw("/api/v1/glm-voice/clone", "", 200);
  auto empty = t.invoke("voiceCloneCreate", {{"payload", payload}});
  EXPECT_EQ(empty.value["error"].get<std::string>().rfind("解析接口响应失败: ", 0), 0u);

  // Nothing listening: a sending failure.
  payload["serverUrl"] = "http://127.0.0.1:1";
  auto refused = t.invoke("voiceCloneCreate", {{"payload", payload}});
  EXPECT_EQ(refused.value["error"].get<std::string>().rfind("请求接口失败: ", 0), 0u);
  payload["model"] = "  ";
  payload["serverUrl"] = service.url();
  EXPECT_EQ(t.invoke("voiceCloneCreate", {{"payload", payload}}).value["error"], "model 不能为空");
}

TEST(VoiceUpload, SpokenOggSampleIsConvertedToMonoWavAndUploaded) {
  TestApp t;
  VoiceService service;
  testing::TempDir scratch;
  std::string ogg = spoken_audio(scratch.path(), "This is my voice sample for cloning.", "ogg",
                                 {"-ar", "48000", "-ac", "2", "-c:a", "libvorbis"});
  service.answer("/api/v1/glm-file/upload",
                 ok({{"fileId", "file-1"}, {"bytes", 1234}, {"createdAt", 1700000000}}));

  auto reply = t.invoke("voice_clone_upload_file",
                        {{"payload",
                          {{"serverUrl", service.url()},
                           {"audioFile",
                            {{"name", "my voice.ogg"},
                             {"mimeType", "audio/ogg"},
                             {"base64", "data:audio/ogg;base64,\n" + util::base64_encode(ogg) + "\n"}}}}}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.dump(), R"({"success":true,"data":{"fileId":"file-1","object":"","bytes":1234,)"
                          R"("createdAt":1700000000,"filename":"","purpose":"voice-clone-input"}})");

  SeenRequest seen = service.last();
  EXPECT_EQ(seen.target, "/api/v1/glm-file/upload");
  Json body = json::parse(seen.body);
  std::string name = body["fileName"];
  std::regex converted_name("[0-9a-f]{12}_converted\\.wav");
  EXPECT_TRUE(std::regex_match(name, converted_name)) << name;
  EXPECT_EQ(body["mimeType"], "audio/wav");
  EXPECT_EQ(body["purpose"], "voice-clone-input");
  std::string wav = util::base64_decode(body["fileBase64"].get<std::string>());
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_EQ(le32(wav, 24), 24000u);             // sample rate
  EXPECT_EQ(std::uint8_t(wav[22]), 1u);          // one channel
  std::string id = name.substr(0, 12);
  fs::path source = t.data_dir() / "audio" / "voice-cloning" / "source";
  EXPECT_EQ(files_in(source),
            (std::vector<std::string>{id + "_converted.wav", id + "_my_voice.ogg"}));
  EXPECT_EQ(util::read_file(source / (id + "_my_voice.ogg")), ogg);
  EXPECT_EQ(util::read_file(source / (id + "_converted.wav")), wav);

  // An MP3 goes as stored; blank inputs are refused before anything is stored.
  auto blank_audio = t.invoke("voice_clone_upload_file",
                              {{"payload", {{"serverUrl", service.url()},
                                            {"audioFile", {"a.mp3", "audio/mpeg", " \n"}}}}});
  EXPECT_EQ(blank_audio.value, error_reply("请先上传或录制音频"));
  auto blank_url = t.invoke("voice_clone_upload_file",
                            {{"payload", {{"serverUrl", " "}, {"audioFile", {"a.mp3", "", "AA=="}}}}});
  EXPECT_EQ(blank_url.value, error_reply("serverUrl 不能为空"));
  EXPECT_EQ(files_in(source).size(), 2u);
}

// A catalogue voice created through the fake service, with real speech as its preview.
struct CloneFixture {
  TestApp t;
  VoiceService service;
  testing::TempDir scratch;
  std::string demo_mp3;

  CloneFixture() {
    demo_mp3 = spoken_audio(scratch.path(), "Hello, this is the preview.", "mp3",
                            {"-c:a", "libmp3lame", "-b:a", "64k"});
    service.answer("/api/v1/glm-voice/clone", ok({{"voice", "voice/Anna 1"}, {"fileId", "demo-9"}}));
    service.answer("/api/v1/glm-file/content/",
                   ok({{"contentBase64", "data:audio/mpeg;base64," + util::base64_encode(demo_mp3)},
                       {"contentType", "audio/mpeg"}}));
  }

  Json payload() {
    return {{"serverUrl", service.url() + "/"},
            {"accessToken", "tok"},
            {"name", " Anna.new "},
            {"model", " glm-voice "},
            {"uploadedFileId", " up-1 "},
            {"tags", {"warm", "中文"}},
            {"language", "EN"},
            {"modelTypes", {1, -3}},
            {"enableAudioDenoise", true},
            {"audioDurationSec", 12},
            {"audioFile", {{"name", "录音.WAV"}, {"mimeType", "audio/mpeg"},
                           {"base64", util::base64_encode("RIFF-not-really")}}},
            {"imageFile", {{"name", "face.png"}, {"mimeType", "image/png"}, {"base64", "iVBO"}}}};
  }
};

// An ffmpeg that says why it is stuck and hangs: ended at the limit, the answer saying the limit
// and its own line, no converted file left, and nothing of it running.
TEST(VoiceUpload, AHungConversionIsToldByItsLimitAndWhatItSaid) {
  testing::TempDir dir;
  const std::string sleep = "7" + std::to_string(::getpid() % 100000) + "8";
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  util::write_file(bin / "ffmpeg", "#!/bin/sh\necho 'Input #0, ogg, from sample.ogg:' >&2\n"
                                   "echo '[ogg] Error: cannot read the stream header' >&2\n"
                                   "exec sleep " + sleep + "\n");
  ::chmod((bin / "ffmpeg").c_str(), 0755);
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  util::write_file(dir.path() / "sample.ogg", "OggS");
  EXPECT_EQ(testing::error_of([&] {
              ensure_clone_audio_format(dir.path() / "sample.ogg", dir.path(), "s",
                                        std::chrono::milliseconds(1000));
            }),
            "ffmpeg 转换音频失败: 超过 1 秒未完成，已终止：[ogg] Error: cannot read the stream "
            "header\nInput #0, ogg, from sample.ogg:");
  EXPECT_FALSE(fs::exists(dir.path() / "s_converted.wav"));
  EXPECT_EQ(testing::count_processes_holding(sleep), 0);
}

TEST(VoiceCreate, ClonesStoresThePreviewAndListsTheVoice) {
  CloneFixture f;
  auto reply = f.t.invoke("voice_clone_create", {{"payload", f.payload()}});
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_EQ(reply.value["success"], true) << reply.dump();

  auto seen = f.service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/glm-voice/clone");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  Json clone_body = json::parse(seen[0].body);
  std::string voice_name = clone_body["voiceName"];
  EXPECT_TRUE(std::regex_match(voice_name, std::regex("Anna_[0-9a-f]{12}"))) << voice_name;
  EXPECT_EQ(clone_body["model"], "glm-voice");
  EXPECT_EQ(clone_body["fileId"], "up-1");
  EXPECT_EQ(clone_body["input"], "Hello, this is the preview audio generated for Anna.new.");
  EXPECT_EQ(clone_body["text"], "");
  EXPECT_EQ(seen[1].target, "/api/v1/glm-file/content/demo-9");

  fs::path demo = f.t.data_dir() / "audio" / "voice-cloning" / "Anna_1_demo.mp3";
  EXPECT_EQ(util::read_file(demo), f.demo_mp3);

  const Json& record = reply.value["data"];
  EXPECT_EQ(record["speakerId"], "voice/Anna 1");
  EXPECT_EQ(record["voice"], "voice/Anna 1");
  EXPECT_EQ(record["name"], "Anna.new");
  EXPECT_EQ(record["status"], "success");
  EXPECT_EQ(record["sourceAudioPath"], demo.string());
  EXPECT_EQ(record["demoAudioUrl"], demo.string());
  EXPECT_EQ(record["resourceId"], "demo-9");
  EXPECT_EQ(record["tags"], Json({"warm", "中文"}));
  EXPECT_EQ(record["modelTypes"], Json({1, -3}));
  EXPECT_EQ(record["denoiseEnabled"], true);
  EXPECT_EQ(record["sourceAudioDurationSec"], 12.0);
  EXPECT_EQ(record["language"], "EN");
  std::string image = record["imagePath"];
  EXPECT_TRUE(std::regex_search(image, std::regex("audio/voice-clone-img/[0-9a-f]{12}_face\\.png$")));

  // The sample was stored as received (the name's extension wins) and not converted.
  fs::path source = f.t.data_dir() / "audio" / "voice-cloning" / "source";
  auto stored = files_in(source);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(std::regex_match(stored[0], std::regex("[0-9a-f]{12}_file\\.wav"))) << stored[0];

  auto cloned = f.t.invoke("voice_clone_list_cloned_voices", {{"payload", {{"serverUrl", "x"}}}});
  ASSERT_TRUE(cloned.ok) << cloned.error;
  EXPECT_EQ(cloned.value["data"],
            Json::parse(R"([{"voice":"voice/Anna 1","voiceName":"Anna.new","voiceType":"PRIVATE",)"
                        R"("downloadUrl":")" + demo.string() + R"(","createTime":)" +
                        json::dump(record["createdAt"]) + R"(,"imagePath":")" + image + R"("}])"));
  auto listed = f.t.invoke("voice_clone_list", {{"payload", Json::array({5})}});
  ASSERT_EQ(listed.value["data"].size(), 1u);
  EXPECT_EQ(listed.value["data"][0], record);
}

TEST(VoiceCreate, RefusalsSendNothingAndStoreNothing) {
  CloneFixture f;
  struct Case {
    const char* key;
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {"serverUrl", " ", "serverUrl 不能为空"},
      {"name", " \u3000", "名称不能为空"},
      {"uploadedFileId", "", "请先上传音频并获取 file_id"},
      {"model", "  ", "请选择克隆大模型"},
      {"audioDurationSec", 2.9, "GLM 音色克隆音频时长必须在 3 到 30 秒之间"},
      {"audioDurationSec", 30.1, "GLM 音色克隆音频时长必须在 3 到 30 秒之间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json payload = f.payload();
    payload[c.key] = c.value;
    auto reply = f.t.invoke("voice_clone_create", {{"payload", payload}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, error_reply(c.text));
  }
  EXPECT_TRUE(f.service.seen().empty());
  EXPECT_EQ(row_count(f.t), 0);
  EXPECT_FALSE(fs::exists(f.t.data_dir() / "audio" / "voice-cloning" / "source") &&
               !files_in(f.t.data_dir() / "audio" / "voice-cloning" / "source").empty());

  // Form errors reject the call.
  Json no_file = f.payload();
  no_file.erase("audioFile");
  EXPECT_FALSE(f.t.invoke("voice_clone_create", {{"payload", no_file}}).ok);
  Json bad_types = f.payload();
  bad_types["modelTypes"] = {1.0};
  EXPECT_FALSE(f.t.invoke("voice_clone_create", {{"payload", bad_types}}).ok);
}

TEST(VoiceCreate, RefusedCloneAndFailedDemoDownloadLeaveTheRowFailed) {
  CloneFixture f;
  auto status_of_only_row = [&f]() {
    auto listed = f.t.invoke("voice_clone_list");
    EXPECT_EQ(listed.value["data"].size(), 1u) << listed.dump();
    Json row = listed.value["data"][0];
    f.t.invoke("voice_clone_delete", {{"payload", {{"speakerId", row["speakerId"]}}}});
    return std::make_pair(row["status"].get<std::string>(), row["errorMessage"].get<std::string>());
  };

  f.service.answer_raw("/api/v1/glm-voice/clone", R"({"code":429,"message":"额度不足"})");
  EXPECT_EQ(f.t.invoke("voice_clone_create", {{"payload", f.payload()}}).value, error_reply("额度不足"));
  EXPECT_EQ(status_of_only_row(), std::make_pair(std::string("failed"), std::string("额度不足")));

  f.service.answer("/api/v1/glm-voice/clone", ok({{"fileId", "d"}}));
  EXPECT_EQ(f.t.invoke("voice_clone_create", {{"payload", f.payload()}}).value,
            error_reply("GLM 音色复刻失败"));
  EXPECT_EQ(status_of_only_row().first, "failed");

  f.service.answer("/api/v1/glm-voice/clone", ok({{"voice", "v2"}, {"fileId", "d"}}));
  f.service.answer_raw("/api/v1/glm-file/content/", R"({"code":404,"message":"文件不存在"})");
  EXPECT_EQ(f.t.invoke("voice_clone_create", {{"payload", f.payload()}}).value,
            error_reply("文件不存在"));
  EXPECT_EQ(status_of_only_row(), std::make_pair(std::string("failed"), std::string("文件不存在")));

  f.service.answer("/api/v1/glm-file/content/", ok({{"contentBase64", "AAA"}}));
  auto bad_demo = f.t.invoke("voice_clone_create", {{"payload", f.payload()}});
  EXPECT_EQ(bad_demo.value["error"].get<std::string>().rfind("解析试听音频失败: ", 0), 0u);
  EXPECT_EQ(status_of_only_row().first, "failed");
}

TEST(VoiceUpdate, WritesGivenFieldsAndResetsMissingOnes) {
  TestApp t;
  auto created = t.invoke("create_voice_clone", {{"name", "Ann"}});
  ASSERT_TRUE(created.ok) << created.error;
  std::string id = created.value["id"];

  auto full = t.invoke("voice_clone_update",
                       {{"payload",
                         {{"speakerId", id}, {"description", "d"}, {"tags", {"a", "b", "中文"}},
                          {"gender", "f"}, {"ageGroup", "adult"}, {"usageScenarios", {"news"}},
                          {"voiceQuality", "hq"}, {"visibility", "public"}, {"language", "en"},
                          {"status", "Whatever"}, {"errorMessage", "e"}}}});
  ASSERT_TRUE(full.ok) << full.error;
  const Json& r = full.value["data"];
  EXPECT_EQ(r["description"], "d");
  EXPECT_EQ(r["tags"], Json({"a", "b", "中文"}));
  EXPECT_EQ(r["usageScenarios"], Json({"news"}));
  EXPECT_EQ(r["visibility"], "public");
  EXPECT_EQ(r["status"], "Whatever");
  EXPECT_EQ(r["errorMessage"], "e");
  EXPECT_FALSE(r["updatedAt"].get<std::string>().empty());

  auto reset = t.invoke("voice_clone_update", {{"payload", {{"speakerId", id}}}});
  const Json& d = reset.value["data"];
  for (const char* key : {"description", "gender", "ageGroup", "voiceQuality", "errorMessage"})
    EXPECT_EQ(d[key], "") << key;
  EXPECT_EQ(d["tags"], Json::array());
  EXPECT_EQ(d["usageScenarios"], Json::array());
  EXPECT_EQ(d["visibility"], "private");
  EXPECT_EQ(d["language"], "cn");
  EXPECT_EQ(d["status"], "draft");
  EXPECT_EQ(d["name"], "Ann");

  EXPECT_EQ(t.invoke("voice_clone_update", {{"payload", {{"speakerId", " \t"}}}}).value,
            error_reply("speakerId 不能为空"));
  EXPECT_EQ(t.invoke("voice_clone_update", {{"payload", {{"speakerId", " " + id}}}}).value,
            error_reply("Query returned no rows"));
  EXPECT_FALSE(t.invoke("voice_clone_update", {{"payload", {{"speakerId", id}, {"tags", {1}}}}}).ok);
}

TEST(VoiceSynthesis, WritesTheSpokenFileIntoTheProjectAndDeletesIt) {
  TestApp t;
  VoiceService service;
  testing::TempDir project;
  std::string mp3 = spoken_audio(project.path(), "Synthesised speech.", "mp3",
                                 {"-c:a", "libmp3lame", "-b:a", "64k"});
  fs::remove(project.path() / "speech.mp3");
  fs::remove(project.path() / "speech-source.wav");
  service.answer("/api/v1/glm-voice/tts",
                 ok({{"audioBase64", " " + util::base64_encode(mp3) + " "},
                     {"contentType", "Audio/MPEG"}, {"responseFormat", "mp3"}}));

  auto before = std::chrono::system_clock::now();
  auto reply = t.invoke("voice_clone_synthesize",
                        {{"payload", {{"serverUrl", service.url()},
                                      {"projectPath", project.path().string()},
                                      {"model", "tts"}, {"input", "hi"}, {"voice", "alice"},
                                      {"responseFormat", "wav"}}}});
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_EQ(reply.value["success"], true) << reply.dump();
  const Json& data = reply.value["data"];
  std::string file_name = data["fileName"];
  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(
      file_name, stamp,
      std::regex(R"(alice_(\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)\.(\d{3})Z\.mp3)")))
      << file_name;
  // The stamp is the UTC moment of writing.
  std::tm tm{};
  tm.tm_year = std::stoi(stamp[1]) - 1900;
  tm.tm_mon = std::stoi(stamp[2]) - 1;
  tm.tm_mday = std::stoi(stamp[3]);
  tm.tm_hour = std::stoi(stamp[4]);
  tm.tm_min = std::stoi(stamp[5]);
  tm.tm_sec = std::stoi(stamp[6]);
  auto written = std::chrono::system_clock::from_time_t(timegm(&tm)) +
                 std::chrono::milliseconds(std::stoi(stamp[7]));
  EXPECT_LE(std::chrono::floor<std::chrono::milliseconds>(before), written);
  EXPECT_LE(written, after);

  fs::path audio = project.path() / "Assets" / "Audio" / file_name;
  EXPECT_EQ(data["audioPath"], audio.string());
  EXPECT_EQ(data["responseFormat"], "mp3");
  EXPECT_EQ(data["contentType"], "Audio/MPEG");
  EXPECT_EQ(data["voice"], "alice");
  EXPECT_TRUE(std::regex_match(data["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  EXPECT_EQ(util::read_file(audio), mp3);

  // Failures: the service's message, no audio, a blank project, bad Base64.
  Json payload = {{"serverUrl", service.url()}, {"projectPath", "   "}, {"model", "m"},
                  {"input", "i"}, {"voice", "v"}};
  EXPECT_EQ(t.invoke("voice_clone_synthesize", {{"payload", payload}}).value,
            error_reply("projectPath 不能为空"));
  service.answer("/api/v1/glm-voice/tts", ok({{"audioBase64", ""}}));
  EXPECT_EQ(t.invoke("voice_clone_synthesize", {{"payload", payload}}).value,
            error_reply("文本转语音失败"));
  service.answer_raw("/api/v1/glm-voice/tts", R"({"code":500,"message":"音色不存在"})");
  EXPECT_EQ(t.invoke("voice_clone_synthesize", {{"payload", payload}}).value,
            error_reply("音色不存在"));
  service.answer("/api/v1/glm-voice/tts", ok({{"audioBase64", "AAA"}}));
  payload["projectPath"] = project.path().string();
  auto bad = t.invoke("voice_clone_synthesize", {{"payload", payload}});
  EXPECT_EQ(bad.value["error"].get<std::string>().rfind("解析合成音频失败: ", 0), 0u);

  const Json done = {{"success", true}, {"data", {{"success", true}}}};
  // The file as named: white space around the name names another file, and the audio stays.
  for (const std::string& padded : {audio.string() + " ", audio.string() + "\n"}) {
    EXPECT_EQ(t.invoke("voice_clone_delete_synthesis_audio", {{"audioPath", padded}}).value, done);
    EXPECT_TRUE(fs::exists(audio)) << padded;
  }
  EXPECT_EQ(t.invoke("voice_clone_delete_synthesis_audio", {{"audioPath", audio.string()}}).value, done);
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_EQ(t.invoke("voice_clone_delete_synthesis_audio", {{"audioPath", audio.string()}}).value, done);
  EXPECT_EQ(t.invoke("voice_clone_delete_synthesis_audio", {{"audioPath", "  "}}).value,
            error_reply("音频路径不能为空"));
}

TEST(VoiceDeletes, FilesOutsideTheirFoldersAreNeverRemoved) {
  CloneFixture f;
  TestApp& t = f.t;
  testing::TempDir outside;
  fs::path precious = outside.path() / "precious.wav";
  util::write_file(precious, "keep me");

  // The simple store keeps any path; deleting the voice removes the row, not that file.
  auto created = t.invoke("create_voice_clone", {{"name", "x"}, {"voicePath", precious.string()}});
  ASSERT_TRUE(created.ok) << created.error;
  const Json done = {{"success", true}, {"data", {{"success", true}}}};
  EXPECT_EQ(t.invoke("voice_clone_delete", {{"payload", Json::array({created.value["id"]})}}).value, done);
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_EQ(row_count(t), 0);

  // A link inside the voice folders that leads outside is not followed either.
  auto cloned = t.invoke("voice_clone_create", {{"payload", f.payload()}});
  ASSERT_EQ(cloned.value["success"], true) << cloned.dump();
  fs::path demo = cloned.value["data"]["demoAudioUrl"].get<std::string>();
  fs::path image = cloned.value["data"]["imagePath"].get<std::string>();
  fs::path link = image.parent_path() / "link.png";
  fs::create_symlink(precious, link);
  // Point the picture at the link, as a row edited by hand could.
  db::with_database([&](db::Connection& db) {
    db.execute("UPDATE voice_clones SET image_path = ?1", link.string());
  });
  EXPECT_EQ(t.invoke("voice_clone_delete", {{"payload", {{"speakerId", "voice/Anna 1"}}}}).value, done);
  EXPECT_FALSE(fs::exists(demo));
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_EQ(t.invoke("voice_clone_delete", {{"payload", {{"speakerId", "voice/Anna 1"}}}}).value,
            error_reply("Query returned no rows"));
  EXPECT_EQ(t.invoke("voice_clone_delete", {{"payload", {{"speakerId", "  "}}}}).value,
            error_reply("speakerId 不能为空"));

  // Synthesis deletion: only a synthesis file in an Assets/Audio folder goes.
  fs::path look_alike = outside.path() / "alice_2025-03-04T05-06-07.089Z.mp3";
  fs::create_directories(outside.path() / "Assets" / "Audio");
  fs::path wrong_name = outside.path() / "Assets" / "Audio" / "notes.txt";
  util::write_file(look_alike, "a");
  util::write_file(wrong_name, "b");
  for (const fs::path& path : {precious, look_alike, wrong_name}) {
    EXPECT_EQ(t.invoke("voice_clone_delete_synthesis_audio", {{"audioPath", path.string()}}).value,
              done);
    EXPECT_TRUE(fs::exists(path)) << path;
  }
}

TEST(SimpleStore, CreateListAndDeleteByIdText) {
  TestApp t;
  auto first = t.invoke("create_voice_clone", {{"name", "one"}});
  auto second = t.invoke("create_voice_clone", {{"name", "two"}, {"voicePath", "/v/two.wav"}});
  ASSERT_TRUE(first.ok && second.ok) << first.error << second.error;
  EXPECT_TRUE(std::regex_match(first.value["id"].get<std::string>(), std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(second.value.size(), 2u);
  EXPECT_EQ(second.value["success"], true);
  EXPECT_FALSE(t.invoke("create_voice_clone", {{"name", nullptr}}).ok);
  EXPECT_FALSE(t.invoke("create_voice_clone", Json::object()).ok);

  auto listed = t.invoke("list_voice_clones");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 2u);
  for (const Json& row : listed.value) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "voice_path", "created_at"}));
  }
  Json by_name;
  for (const Json& row : listed.value) by_name[row["name"].get<std::string>()] = row;
  EXPECT_EQ(by_name["one"]["voice_path"], nullptr);
  EXPECT_EQ(by_name["two"]["voice_path"], "/v/two.wav");

  // The catalogue sees the same rows, with the defaults and without voice_path.
  auto catalogue = t.invoke("voice_clone_list");
  ASSERT_EQ(catalogue.value["data"].size(), 2u);
  for (const Json& record : catalogue.value["data"]) {
    EXPECT_EQ(record["status"], "draft");
    EXPECT_FALSE(record.contains("voicePath"));
  }

  std::int64_t row_id = by_name["one"]["id"];
  EXPECT_FALSE(t.invoke("delete_voice_clone", {{"id", row_id}}).ok);
  EXPECT_EQ(row_count(t), 2);
  auto deleted = t.invoke("delete_voice_clone", {{"id", std::to_string(row_id)}});
  EXPECT_EQ(deleted.dump(), R"({"success":true})");
  EXPECT_EQ(row_count(t), 1);
  EXPECT_EQ(t.invoke("delete_voice_clone", {{"id", "999"}}).dump(), R"({"success":true})");
}

}  // namespace
}  // namespace halcyra::voice_clone
