// The speech and translation model commands through the command table: the stores on a fresh
// database, recordings converted by the real ffmpeg and recognised by the real halcyra-sherpa
// helper and speech library (no model weights exist here, so recognition is followed up to the
// model checks and the library's loading errors), downloads from a fake model hub on loopback,
// and Markdown translation through a llama.cpp stand-in script.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/log.hpp"
#include "db/database.hpp"
#include "features/speech/hub_download.hpp"
#include "features/speech/recognition.hpp"
#include "features/speech/store.hpp"
#include "features/speech/translate.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/speech/speech_app.hpp"
#include "util/files.hpp"

namespace halcyra::speech {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::FakeService;
using testing::ScopedEnv;
using TestApp = testing::SpeechApp;
using namespace std::chrono_literals;

Json parse(const std::string& text) { return json::parse(text); }

std::vector<Json> events_named(TestApp& app, const std::string& name) {
  std::vector<Json> out;
  for (const auto& event : app.events().events())
    if (event.name == name) out.push_back(parse(event.payload));
  return out;
}

// Waits (bounded) until an event of that name has a payload of that type.
std::optional<Json> wait_for_type(TestApp& app, const std::string& name, const std::string& type,
                                  std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& payload : events_named(app, name))
      if (payload["type"] == type) return payload;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  util::write_file(path, bytes);
}

void seed_model(ModelKind kind, const std::string& repo, const std::string& variant,
                const fs::path& dir) {
  db::with_database([&](db::Connection& db) {
    set_installed_model(db, kind, repo, variant, dir.string(), true);
  });
}

// A spoken English sample from espeak-ng, as the WAV espeak writes (22.05 kHz).
std::vector<std::uint8_t> spoken_sample(const fs::path& dir) {
  fs::path wav = dir / "spoken.wav";
  auto result = platform::run_capture({"espeak-ng", "-w", wav.string(), "hello from the test"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  std::string bytes = util::read_file(wav);
  return {bytes.begin(), bytes.end()};
}

Json recording_payload(const std::vector<std::uint8_t>& bytes, double duration = 1234.9) {
  Json audio = Json::array();
  for (auto b : bytes) audio.push_back(int(b));
  return Json{{"payload", Json{{"audioData", audio}, {"mimeType", "audio/webm"}, {"duration", duration}}}};
}

TEST(SpeechStore, FreshDatabaseStatusAndDefaultPaths) {
  TestApp app;
  auto status = app.invoke("senseVoiceGetStatus");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["success"], true);
  EXPECT_EQ(status.value["data"]["voice"]["name"], "默认Voice配置");
  EXPECT_EQ(status.value["data"]["voice"]["command_path"], "");
  EXPECT_TRUE(status.value["data"]["model"].is_null());
  EXPECT_EQ(status.value["data"]["ffmpeg"]["available"], true);
  EXPECT_EQ(status.value["data"]["ffmpeg"]["path"], "ffmpeg");
  EXPECT_EQ(status.value["data"]["ffmpeg"]["platform"], "linux");

  auto translation = app.invoke("translationModelGetStatus");
  ASSERT_TRUE(translation.ok) << translation.error;
  EXPECT_EQ(translation.dump(),
            R"({"success":true,"data":{"model":null,"llama":{"available":false,"path":null}}})");

  auto voice_path = app.invoke("senseVoiceGetDefaultInstallPath");
  ASSERT_TRUE(voice_path.ok) << voice_path.error;
  fs::path audio_root = app.data_dir() / "project" / "models" / "audio";
  EXPECT_EQ(voice_path.value["targetPath"],
            (audio_root / "glimmerwharf__SenseVoiceSmallOnnx").string());
  EXPECT_TRUE(fs::is_directory(audio_root));
  EXPECT_FALSE(fs::exists(audio_root / "glimmerwharf__SenseVoiceSmallOnnx"));

  auto translation_path =
      app.invoke("translationModelGetDefaultInstallPath", Json{{"repoId", "a/b c"}});
  EXPECT_EQ(translation_path.value["targetPath"],
            (app.data_dir() / "project" / "models" / "translation" / "a__b_c").string());

  struct Name {
    const char* repo;
    const char* dir;
  };
  for (const Name& n : {Name{"glimmerwharf/SenseVoiceSmallOnnx", "glimmerwharf__SenseVoiceSmallOnnx"},
                        Name{"a\\b.c-d_e", "a__b.c-d_e"}, Name{"模型 x", "___x"}})
    EXPECT_EQ(repo_id_to_dir_name(n.repo), n.dir) << n.repo;
}

TEST(SpeechStore, InstalledOnlyWhileModelAndTokensAreOnDisk) {
  TestApp app;
  fs::path dir = app.data_dir() / "voice-model";
  write(dir / "model_quant.onnx", "x");
  write(dir / "tokens.json", R"(["a","b"])");
  EXPECT_EQ(app.invoke("senseVoiceSetModelPipelineConfig", Json{{"enableLlm", true}}).error,
            "未找到已安装的语音模型记录");
  seed_model(ModelKind::Voice, kVoiceRepoId, "model_quant.onnx", dir);
  auto status = app.invoke("senseVoiceGetStatus");
  EXPECT_EQ(status.value["data"]["model"]["local_dir"], dir.string());
  EXPECT_EQ(status.value["data"]["model"]["is_downloaded"], true);

  ASSERT_TRUE(app.invoke("senseVoiceSetModelPipelineConfig",
                         Json{{"enableLlm", true}, {"promptContentId", 7}})
                  .ok);
  EXPECT_EQ(app.invoke("senseVoiceGetStatus").value["data"]["model"]["prompt_content_id"], 7);

  // Setting a folder for the installed variant keeps its flag; another repository's row is
  // stored but never reported.
  ASSERT_TRUE(app.invoke("senseVoiceSetModelInstallDir",
                         Json{{"repoId", "other/repo"}, {"localDir", "/nowhere"}})
                  .ok);
  EXPECT_EQ(app.invoke("senseVoiceGetStatus").value["data"]["model"]["repo_id"], kVoiceRepoId);

  fs::remove(dir / "tokens.json");
  EXPECT_TRUE(app.invoke("senseVoiceGetStatus").value["data"]["model"].is_null());
  auto flag = db::with_database([](db::Connection& db) {
    return db.query_value<int>("SELECT is_downloaded FROM voice_models WHERE repo_id = ?1",
                               std::string(kVoiceRepoId));
  });
  EXPECT_EQ(flag, 0);
  // Nothing counts as installed: delete answers success and leaves rows and folder alone.
  EXPECT_EQ(app.invoke("senseVoiceDeleteModel").dump(), R"({"success":true})");
  EXPECT_TRUE(fs::exists(dir / "model_quant.onnx"));

  ASSERT_TRUE(app.invoke("senseVoiceSetVoiceConfig", Json{{"name", ""}}).ok);
  EXPECT_EQ(app.invoke("senseVoiceGetStatus").value["data"]["voice"]["name"], "");
}

TEST(VoiceRecording, TextsWithoutAModelAndTheRecordCommands) {
  TestApp app;
  EXPECT_EQ(app.invoke("voiceRecordingProcess", recording_payload({})).error, "audioData 为空");
  EXPECT_EQ(app.invoke("voiceRecordingProcess", recording_payload({1, 2, 3})).error,
            "未找到已安装的语音模型，请先在系统设置中下载模型");
  EXPECT_FALSE(fs::exists(app.data_dir() / "temp" / "voice"));
  {
    ScopedEnv no_path("PATH", "/nonexistent");
    EXPECT_EQ(app.invoke("voiceRecordingProcess", recording_payload({1})).error,
              "ffmpeg 未安装或不可用，请先安装 ffmpeg");
  }
  EXPECT_EQ(app.invoke("voiceRecordsList", Json{{"payload", Json::object()}}).dump(),
            R"({"success":true,"data":[]})");
  EXPECT_EQ(app.invoke("voiceRecordsDelete", Json{{"payload", Json{{"id", 42}}}}).dump(),
            R"({"success":false,"error":"记录不存在"})");
  EXPECT_EQ(app.invoke("voiceRecordingToggleHud").dump(), R"({"success":true,"isRecording":true})");
  EXPECT_EQ(app.invoke("voiceRecordingToggleHud").dump(), R"({"success":true,"isRecording":false})");

  db::with_database([](db::Connection& db) {
    for (int i = 0; i < 3; ++i)
      db.execute("INSERT INTO voice_records (audio_path, transcript_text) VALUES (?1, 't')",
                 "/a" + std::to_string(i));
    db.execute("UPDATE voice_records SET created_at = NULL WHERE id = 3");
  });
  auto listed = app.invoke("voiceRecordsList", Json{{"payload", Json{{"limit", 0}}}});
  ASSERT_EQ(listed.value["data"].size(), 1u);
  EXPECT_EQ(listed.dump(),
            R"({"success":true,"data":[{"id":3,"audioPath":"/a2","transcriptText":"t","llmText":"","durationMs":0}]})");
  EXPECT_EQ(app.invoke("voiceRecordsList", Json{{"payload", Json{{"limit", nullptr}}}})
                .value["data"]
                .size(),
            3u);
  EXPECT_EQ(app.invoke("voiceRecordsDelete", Json{{"payload", Json{{"id", 3}}}}).dump(),
            R"({"success":true})");
}

TEST(VoiceRecording, SpokenSampleThroughFfmpegAndTheHelper) {
  TestApp app;
  testing::TempDir samples;
  auto sample = spoken_sample(samples.path());
  fs::path dir = app.data_dir() / "voice-model";
  // The store accepts a variant of its own, recognition wants one of the two known names.
  write(dir / "custom.onnx", "x");
  write(dir / "tokens.txt", "a 0\n");
  seed_model(ModelKind::Voice, kVoiceRepoId, "custom.onnx", dir);

  auto refused = app.invoke("voiceRecordingProcess", recording_payload(sample));
  EXPECT_EQ(refused.error, "模型目录中未找到 model.int8.onnx 或 model_quant.onnx：" + dir.string());
  fs::path temp = app.data_dir() / "temp" / "voice";
  std::vector<fs::path> wavs, webms;
  for (const auto& entry : fs::directory_iterator(temp))
    (entry.path().extension() == ".wav" ? wavs : webms).push_back(entry.path());
  ASSERT_EQ(wavs.size(), 1u);
  EXPECT_EQ(webms.size(), 1u);  // kept after a failure
  auto probe = platform::run_capture({"ffprobe", "-v", "error", "-show_entries",
                                      "stream=sample_rate,channels", "-of", "csv=p=0",
                                      wavs[0].string()});
  EXPECT_EQ(probe.stdout_text, "16000,1\n");

  // A damaged model file: the answer is the fixed text alone, the library's own reason comes
  // back through the helper into the log, and the back end answers on.
  write(dir / "model.int8.onnx", "this is not an onnx model");
  {
    fs::path log = samples.path() / "speech.log";
    bool own_logger = !app::log::logger_installed();
    if (own_logger) app::log::install_file_logger(log, true);
    auto damaged = app.invoke("voiceRecordingProcess", recording_payload(sample));
    if (own_logger) app::log::uninstall_logger();
    EXPECT_EQ(damaged.error, "创建 recognizer 失败");
    if (own_logger) {
      std::string logged = util::read_file(log);
      EXPECT_NE(logged.find("创建 recognizer 失败: "), std::string::npos) << logged;
      EXPECT_NE(logged.find("Protobuf parsing failed"), std::string::npos) << logged;
    }
  }
  EXPECT_TRUE(app.invoke("senseVoiceGetStatus").ok);
  {
    // A helper that dies (the library aborting its process) is a clear text too.
    testing::TempDir tools;
    fs::path dying = tools.path() / "halcyra-sherpa";
    write(dying, "#!/bin/sh\necho 'terminate called after throwing' >&2\nkill -ABRT $$\n");
    fs::permissions(dying, fs::perms::owner_all);
    ScopedEnv helper("HALCYRA_SHERPA_HELPER", dying.string());
    auto crashed = app.invoke("voiceRecordingProcess", recording_payload(sample));
    EXPECT_EQ(crashed.error,
              "语音识别进程异常退出（信号 6），模型文件可能已损坏: terminate called after throwing");
  }
  EXPECT_EQ(app.invoke("voiceRecordsList", Json{{"payload", Json::object()}}).value["data"].size(),
            0u);

  // Removing the tokens file takes the model away, and the status resets the row.
  fs::remove(dir / "tokens.txt");
  EXPECT_EQ(app.invoke("voiceRecordingProcess", recording_payload(sample)).error,
            "未找到已安装的语音模型，请先在系统设置中下载模型");
  EXPECT_EQ(db::with_database([](db::Connection& db) {
              return db.query_value<int>("SELECT is_downloaded FROM voice_models");
            }),
            0);
}

// A helper that says why it is stuck and hangs: ended at the limit, the answer saying the limit
// and the helper's own line, and nothing of it left.
TEST(VoiceRecording, AHungRecognitionIsToldByItsLimitAndWhatItSaid) {
  testing::TempDir tools;
  const std::string sleep = "7" + std::to_string(::getpid() % 100000) + "7";
  fs::path helper = tools.path() / "halcyra-sherpa";
  write(helper, "#!/bin/sh\ncat >/dev/null\necho 'Error: cannot map the model file' >&2\nexec sleep " +
                    sleep + "\n");
  fs::permissions(helper, fs::perms::owner_all);
  ScopedEnv env("HALCYRA_SHERPA_HELPER", helper.string());
  EXPECT_EQ(testing::error_of([&] {
              sherpa_sense_voice_recognize((tools.path() / "a.wav").string(), "model.onnx",
                                           "tokens.txt", std::chrono::milliseconds(1000));
            }),
            "语音识别失败，超过 1 秒未完成，已终止：Error: cannot map the model file");
  EXPECT_EQ(testing::count_processes_holding(sleep), 0);
}

TEST(VoiceRecording, TokensJsonBecomesTokensTxt) {
  testing::TempDir dir;
  write(dir.path() / "tokens.json", R"(["<unk>","你","好"])");
  EXPECT_EQ(sense_voice_tokens_file(dir.path()), (dir.path() / "tokens.txt").string());
  EXPECT_EQ(util::read_file(dir.path() / "tokens.txt"), "<unk>\n你\n好\n");
  fs::remove(dir.path() / "tokens.txt");
  struct Case {
    const char* content;
    const char* prefix;
  };
  for (const Case& c : {Case{"[]", "tokens.json 为空数组"}, Case{R"({"a":1})", "解析 tokens.json 失败: "}}) {
    write(dir.path() / "tokens.json", c.content);
    try {
      sense_voice_tokens_file(dir.path());
      ADD_FAILURE() << c.content;
    } catch (const util::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
    }
  }
}

// The helper on its own: one JSON line out and exit code 0 for every failure it can see.
TEST(SherpaHelper, AnswersFailuresAsJson) {
  testing::TempDir dir;
  fs::path wav44 = dir.path() / "tone44.wav";
  ASSERT_EQ(platform::run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=0.2", "-ar", "44100",
                                   wav44.string()})
                .exit_code,
            0);
  fs::path wav16 = dir.path() / "tone16.wav";
  ASSERT_EQ(platform::run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=0.2", "-ar", "16000",
                                   wav16.string()})
                .exit_code,
            0);
  struct Case {
    const char* name;
    std::string mode;
    std::string input;
    std::string error;
    std::string cause = {};  // a part of the cause the helper gives beside a fixed text
  };
  std::string missing = (dir.path() / "missing.onnx").string();
  write(dir.path() / "damaged.onnx", "not a model");
  write(dir.path() / "asr-tokens.txt", "a 0\n");
  std::vector<Case> cases = {
      {"not JSON", "asr", "{", "请求不是有效的 JSON"},
      {"unknown mode", "xyz", "{}", "未知的模式: xyz"},
      {"missing wav", "asr", json::dump(Json{{"model", missing}, {"tokens", missing}, {"wav", missing}}),
       "读取 WAV 失败"},
      {"44.1 kHz", "asr",
       json::dump(Json{{"model", missing}, {"tokens", missing}, {"wav", wav44.string()}}),
       "仅支持 16kHz WAV，当前采样率: 44100Hz"},
      {"no model", "asr",
       json::dump(Json{{"model", missing}, {"tokens", missing}, {"wav", wav16.string()}}),
       "创建 recognizer 失败"},
      {"damaged model", "asr",
       json::dump(Json{{"model", (dir.path() / "damaged.onnx").string()},
                       {"tokens", (dir.path() / "asr-tokens.txt").string()},
                       {"wav", wav16.string()}}),
       "创建 recognizer 失败", "Protobuf parsing failed"},
      {"no synthesis model", "tts",
       json::dump(Json{{"model", missing}, {"voices", missing}, {"tokens", missing},
                       {"text", "hi"}, {"output", (dir.path() / "out.wav").string()}}),
       "创建语音合成模型失败"},
  };
  // A file that is not a model, with Debian's espeak-ng data as the phoneme data: the library's
  // own reason.
  fs::path espeak_data = "/usr/lib/x86_64-linux-gnu/espeak-ng-data";
  if (fs::is_directory(espeak_data)) {
    write(dir.path() / "bad.onnx", "not a model");
    write(dir.path() / "voices.bin", "x");
    write(dir.path() / "tokens.txt", "a 0\n");
    cases.push_back({"damaged synthesis model", "tts",
                     json::dump(Json{{"model", (dir.path() / "bad.onnx").string()},
                                     {"voices", (dir.path() / "voices.bin").string()},
                                     {"tokens", (dir.path() / "tokens.txt").string()},
                                     {"dataDir", espeak_data.string()},
                                     {"text", "hi"},
                                     {"output", (dir.path() / "out.wav").string()}}),
                     "创建语音合成模型失败: Load model"});
  }
  for (const auto& c : cases) {
    platform::ChildOptions options;
    options.argv = {sherpa_helper_path().string(), c.mode};
    options.pipe_stdin = true;
    auto result = platform::run_child_to_end(options, c.input, 60s);
    EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.stderr_bytes;
    Json reply = parse(result.stdout_bytes);
    EXPECT_EQ(reply["ok"], false) << c.name;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error))
        << c.name << ": " << reply["error"];
    if (c.error == "创建 recognizer 失败") {  // a fixed text: the cause travels beside it
      EXPECT_EQ(reply["error"], c.error) << c.name;
    }
    if (!c.cause.empty()) {
      EXPECT_NE(reply.value("cause", "").find(c.cause), std::string::npos) << c.name << ": " << reply;
    }
  }
  // A folder without the library, and a library of another version, are refused by name.
  struct Library {
    std::string dir;
    std::string error;
  };
  for (const Library& library :
       {Library{dir.path().string(), "无法加载 sherpa-onnx 库"},
        Library{SPEECH_OTHER_VERSION_DIR, "sherpa-onnx 版本不符：需要 1.13.8，实际为 1.12.0"}}) {
    ScopedEnv elsewhere("HALCYRA_SHERPA_LIB_DIR", library.dir);
    platform::ChildOptions options;
    options.argv = {sherpa_helper_path().string(), "asr"};
    options.pipe_stdin = true;
    auto result = platform::run_child_to_end(options, std::string("{}"), 60s);
    EXPECT_EQ(result.exit_code, 0);
    std::string error = parse(result.stdout_bytes)["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(library.error)) << error;
  }
}

// A fake ModelScope hub: every request recorded; the file list and the files come from the
// test, with scripted statuses in front of them.
class Hub {
 public:
  Hub() {
    service_.on().Get(R"(/api/v1/models/(.+)/repo/files)", [this](const httplib::Request& req,
                                                                  httplib::Response& res) {
      note(req);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!list_statuses_.empty()) {
        res.status = list_statuses_.front();
        list_statuses_.erase(list_statuses_.begin());
        return;
      }
      if (list_body_)
        res.set_content(*list_body_, "text/html");
      else
        res.set_content(json::dump(listing_), "application/json");
    });
    service_.on().Get(R"(/api/v1/models/(.+)/repo)", [this](const httplib::Request& req,
                                                            httplib::Response& res) {
      note(req);
      std::string path = req.get_param_value("FilePath");
      std::lock_guard<std::mutex> lock(mutex_);
      if (!file_statuses_.empty()) {
        res.status = file_statuses_.front();
        file_statuses_.erase(file_statuses_.begin());
        return;
      }
      if (slow_) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [this](std::size_t, httplib::DataSink& sink) {
                                           std::this_thread::sleep_for(20ms);
                                           std::string piece(4096, 'z');
                                           return !stop_ && sink.write(piece.data(), piece.size());
                                         });
        return;
      }
      auto found = files_.find(path);
      if (found == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    url_ = service_.start();
  }
  ~Hub() { stop_ = true; }

  void add_file(const std::string& path, const std::string& bytes, bool with_size = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = bytes;
    Json entry{{"Path", path}, {"Mode", "33188"}, {"IsLFS", false}};
    if (with_size) entry["Size"] = bytes.size();
    listing_["Data"]["Files"].push_back(entry);
  }
  void add_folder(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    listing_["Data"]["Files"].push_back(Json{{"Path", path}, {"Mode", "16384"}});
  }
  void list_statuses(std::vector<int> statuses) { list_statuses_ = std::move(statuses); }
  void file_statuses(std::vector<int> statuses) { file_statuses_ = std::move(statuses); }
  void slow() { slow_ = true; }
  void list_body(std::string body) { list_body_ = std::move(body); }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }
  std::vector<std::string> agents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return agents_;
  }
  const std::string& url() const { return url_; }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(req.target);
    agents_.push_back(req.get_header_value("User-Agent") + "|" +
                      req.get_header_value("Authorization"));
  }
  std::string url_;
  std::mutex mutex_;
  Json listing_{{"Code", 200}, {"Data", {{"Files", Json::array()}}}};
  std::map<std::string, std::string> files_;
  std::vector<int> list_statuses_, file_statuses_;
  std::optional<std::string> list_body_;
  std::atomic<bool> slow_{false}, stop_{false};
  std::vector<std::string> targets_, agents_;
  FakeService service_;  // last: its threads stop before the rest goes
};

TEST(ModelDownload, ListRetriesAndAddresses) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::optional<std::string> body;
    std::string error;  // empty: the list is read
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"404 once", {404}, std::nullopt, "获取模型文件列表失败：HTTP 404 Not Found", 1},
      {"503 twice then the list", {503, 503}, std::nullopt, "", 3},
      {"503 three times", {503, 503, 503}, std::nullopt, "获取模型文件列表失败：HTTP 503 Service Unavailable", 3},
      {"HTML with 200", {}, std::string("<html>"), "解析文件列表 JSON 失败: ", 1},
  };
  for (const auto& c : cases) {
    Hub hub;
    hub.add_file("a.onnx", "x");
    hub.list_statuses(c.statuses);
    if (c.body) hub.list_body(*c.body);
    ScopedEnv base("HALCYRA_MODELSCOPE_URL", hub.url());
    auto started = std::chrono::steady_clock::now();
    try {
      auto entries = model_hub_list_files("o/m", std::nullopt, std::nullopt, "Quentaro");
      EXPECT_TRUE(c.error.empty()) << c.name;
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].size, 1u);
      // Waits of 500 and 1000 ms before the second and third attempts.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms) << c.name;
    } catch (const util::Error& e) {
      EXPECT_TRUE(!c.error.empty() && std::string(e.what()).starts_with(c.error))
          << c.name << ": " << e.what();
    }
    EXPECT_EQ(hub.targets().size(), c.requests) << c.name;
  }
  ScopedEnv base("HALCYRA_MODELSCOPE_URL", "http://hub");
  EXPECT_EQ(model_hub_file_url("own er/名", std::string("v1/中 x"), "sub/a b.onnx"),
            "http://hub/api/v1/models/own er/名/repo?Revision=v1%2F%E4%B8%AD%20x"
            "&FilePath=sub%2Fa%20b.onnx");
}

TEST(ModelDownload, RefusalsAndDefaults) {
  TestApp app;
  EXPECT_EQ(app.invoke("senseVoiceStartDownload").error, "targetPath 不能为空");
  EXPECT_EQ(app.invoke("translationModelStartDownload", Json{{"targetPath", nullptr}}).error,
            "targetPath 不能为空");
  EXPECT_EQ(app.invoke("senseVoiceCancelDownload", Json{{"taskId", "nope"}}).dump(),
            R"({"success":false,"error":"任务不存在或已结束"})");

  auto started = app.invoke("senseVoiceStartDownload", Json{{"targetPath", ""}, {"repoId", "  "}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value["repoId"], kVoiceRepoId);
  EXPECT_EQ(started.value["variant"], kVoiceVariant);
  std::string task = started.value["taskId"];
  EXPECT_TRUE(std::regex_match(task, std::regex("sensevoice_[0-9]+_[0-9a-f]{1,4}"))) << task;
  auto error = wait_for_type(app, kSpeechDownloadEvent, "error");
  ASSERT_TRUE(error);
  EXPECT_EQ(json::dump(*error),
            json::dump(Json{{"type", "error"}, {"taskId", task}, {"message", "localDir 不能为空"}}));
  EXPECT_EQ(events_named(app, kSpeechDownloadEvent).size(), 1u);

  auto translation = app.invoke("translationModelStartDownload", Json{{"targetPath", ""}});
  EXPECT_EQ(translation.value["repoId"], kTranslationRepoId);
  EXPECT_EQ(translation.value["variant"], kTranslationVariant);
}

TEST(ModelDownload, SpeechModelFromTheHubIsRecorded) {
  TestApp app;
  Hub hub;
  hub.add_folder("model_quant.onnx");  // a folder entry of the same name is skipped
  hub.add_file("model_quant.onnx", std::string(100000, 'm'));
  hub.add_file("tokens.txt", "a 0\nb 1\n");
  hub.add_file("README.md", "read me", false);
  hub.list_statuses({503});
  ScopedEnv base("HALCYRA_MODELSCOPE_URL", hub.url() + "/");
  fs::path target = app.data_dir() / "models" / "speech";
  auto started = app.invoke("senseVoiceStartDownload",
                            Json{{"targetPath", target.string()}, {"token", "secret"}});
  ASSERT_TRUE(started.ok) << started.error;
  auto done = wait_for_type(app, kSpeechDownloadEvent, "done");
  ASSERT_TRUE(done) << json::dump(Json(events_named(app, kSpeechDownloadEvent)));
  EXPECT_EQ(json::dump(*done), json::dump(Json{{"type", "done"},
                                               {"taskId", started.value["taskId"]},
                                               {"percent", 100.0},
                                               {"localDir", target.string()}}));
  auto events = events_named(app, kSpeechDownloadEvent);
  EXPECT_EQ(events.front()["type"], "start");
  EXPECT_EQ(events.front()["total"], 3);
  EXPECT_EQ(events.front()["totalBytes"], 100008);
  EXPECT_EQ(util::read_file(target / "model_quant.onnx").size(), 100000u);
  EXPECT_EQ(util::read_file(target / "tokens.txt"), "a 0\nb 1\n");
  EXPECT_FALSE(fs::exists(target / "model_quant.onnx.part"));
  auto targets = hub.targets();
  ASSERT_EQ(targets.size(), 5u);  // the list twice (503 first), then three files
  EXPECT_EQ(targets[1], "/api/v1/models/glimmerwharf/SenseVoiceSmallOnnx/repo/files?Revision=master");
  EXPECT_EQ(targets[2],
            "/api/v1/models/glimmerwharf/SenseVoiceSmallOnnx/repo?Revision=master&FilePath=model_quant.onnx");
  EXPECT_EQ(hub.agents()[2], "Quentaro|Bearer secret");

  auto status = app.invoke("senseVoiceGetStatus");
  EXPECT_EQ(status.value["data"]["model"]["local_dir"], target.string());
  EXPECT_EQ(status.value["data"]["model"]["variant"], "model_quant.onnx");
  EXPECT_EQ(app.invoke("senseVoiceDeleteModel").dump(), R"({"success":true})");
  EXPECT_FALSE(fs::exists(target));
}

// A delete removes what the download wrote and nothing else: a folder the user chose keeps
// their files and stays; a folder the download made goes.
TEST(ModelDownload, DeleteRemovesOnlyWhatTheDownloadWrote) {
  struct Case {
    const char* name;
    bool folder_existed;
    bool users_file;
  };
  for (const Case c : {Case{"chosen folder with a file", true, true},
                       Case{"chosen empty folder", true, false},
                       Case{"folder made by the download", false, false}}) {
    TestApp app;
    Hub hub;
    hub.add_file("model_quant.onnx", "m");
    hub.add_file("tokens.txt", "a 0\n");
    ScopedEnv base("HALCYRA_MODELSCOPE_URL", hub.url());
    fs::path target = app.data_dir() / "mine";
    if (c.folder_existed) fs::create_directories(target);
    if (c.users_file) write(target / "thesis.txt", "years of work");
    ASSERT_TRUE(app.invoke("senseVoiceStartDownload", Json{{"targetPath", target.string()}}).ok);
    ASSERT_TRUE(wait_for_type(app, kSpeechDownloadEvent, "done")) << c.name;
    EXPECT_EQ(app.invoke("senseVoiceDeleteModel").dump(), R"({"success":true})");
    EXPECT_FALSE(fs::exists(target / "model_quant.onnx")) << c.name;
    EXPECT_FALSE(fs::exists(target / "tokens.txt")) << c.name;
    EXPECT_FALSE(fs::exists(target / kDownloadRecordName)) << c.name;
    EXPECT_EQ(fs::exists(target), c.folder_existed) << c.name;
    if (c.users_file) {
      EXPECT_EQ(util::read_file(target / "thesis.txt"), "years of work");
    }
  }
}

// A model installed without a readable download record (an older install, a damaged record):
// in a folder of the user's the model's names may be the user's own files, so they go to the
// desktop Trash, with what the Trash needs to put them back, and every other file stays; in
// the program's own models folder they are removed.
TEST(ModelDownload, DeleteWithoutARecordTrashesWhatMayBeTheUsers) {
  struct Case {
    const char* name;
    std::optional<std::string> record;
    bool own_folder;
  };
  const std::map<std::string, std::string> named = {
      {kVoiceVariant, "weights"},      {"tokens.txt", "my tokens"},
      {"README.md", "my notes"},       {"configuration.json", "{\"mine\":true}"},
      {".gitattributes", "* -text\n"}, {"tokens.txt.part", "half"}};
  for (const Case& c : {Case{"no record, chosen folder", std::nullopt, false},
                       Case{"damaged record, chosen folder", std::string("{\"files\":"), false},
                       Case{"no record, the program's own folder", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    TestApp app;
    testing::TempDir home;
    ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
    fs::path target = c.own_folder ? fs::path(default_install_path(app.app(), ModelKind::Voice,
                                                                   kVoiceRepoId))
                                   : app.data_dir() / "mine";
    for (const auto& [name, bytes] : named) write(target / name, bytes);
    write(target / "thesis.txt", "years of work");
    if (c.record) write(target / kDownloadRecordName, *c.record);
    seed_model(ModelKind::Voice, kVoiceRepoId, kVoiceVariant, target);

    EXPECT_EQ(app.invoke("senseVoiceDeleteModel").dump(), R"({"success":true})");
    EXPECT_EQ(util::read_file(target / "thesis.txt"), "years of work");
    EXPECT_FALSE(fs::exists(target / kDownloadRecordName));
    fs::path trash = home.path() / "Trash";
    for (const auto& [name, bytes] : named) {
      EXPECT_FALSE(fs::exists(target / name)) << name;
      if (c.own_folder) {
        EXPECT_FALSE(fs::exists(trash / "files" / name)) << name;
        continue;
      }
      ASSERT_TRUE(fs::exists(trash / "files" / name)) << name;
      EXPECT_EQ(util::read_file(trash / "files" / name), bytes);
      std::string info = util::read_file(trash / "info" / (name + ".trashinfo"));
      EXPECT_NE(info.find("[Trash Info]\nPath=" + (target / name).string() + "\n"),
                std::string::npos)
          << info;
    }
  }
}

TEST(ModelDownload, UnsafePathsAndMissingTokensWriteNothing) {
  TestApp app;
  Hub hub;
  hub.add_file("../outside.onnx", "evil");
  hub.add_file("tokens.txt", "t");
  hub.add_file("lonely.onnx", "x");
  ScopedEnv base("HALCYRA_MODELSCOPE_URL", hub.url());
  fs::path target = app.data_dir() / "models" / "inside";
  struct Case {
    const char* file;
    std::string message;
  };
  for (const Case& c : {Case{"../outside.onnx", "非法的模型文件路径: ../outside.onnx"},
                        Case{"missing.onnx", "未找到模型文件：missing.onnx"}}) {
    auto started = app.invoke("senseVoiceStartDownload",
                              Json{{"targetPath", target.string()}, {"modelFilename", c.file}});
    ASSERT_TRUE(started.ok);
    std::optional<Json> error;
    for (int i = 0; i < 500 && !error; ++i) {
      for (auto& e : events_named(app, kSpeechDownloadEvent))
        if (e["taskId"] == started.value["taskId"] && e["type"] == "error") error = e;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(error) << c.file;
    EXPECT_EQ((*error)["message"], c.message);
  }
  EXPECT_FALSE(fs::exists(app.data_dir() / "models" / "outside.onnx"));
  for (const auto& t : hub.targets()) EXPECT_EQ(t.find("FilePath"), std::string::npos) << t;
  EXPECT_TRUE(events_named(app, kSpeechDownloadEvent).size() == 2u);
}

TEST(ModelDownload, CancelStopsTheStreamAndLeavesNoFile) {
  TestApp app;
  Hub hub;
  hub.add_file("model_quant.onnx", "unused");
  hub.add_file("tokens.txt", "t");
  hub.slow();
  ScopedEnv base("HALCYRA_MODELSCOPE_URL", hub.url());
  fs::path target = app.data_dir() / "models" / "speech";
  auto started = app.invoke("senseVoiceStartDownload", Json{{"targetPath", target.string()}});
  std::string task = started.value["taskId"];
  ASSERT_TRUE(wait_for_type(app, kSpeechDownloadEvent, "progress"));
  EXPECT_EQ(app.invoke("senseVoiceCancelDownload", Json{{"taskId", task}}).dump(),
            R"({"success":true})");
  EXPECT_EQ(app.invoke("translationModelCancelDownload", Json{{"taskId", task}}).value["success"],
            false);
  auto cancelled = wait_for_type(app, kSpeechDownloadEvent, "cancelled");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(json::dump(*cancelled), json::dump(Json{{"type", "cancelled"}, {"taskId", task}}));
  EXPECT_FALSE(fs::exists(target / "model_quant.onnx"));
  EXPECT_FALSE(fs::exists(target / "model_quant.onnx.part"));
  EXPECT_TRUE(app.invoke("senseVoiceGetStatus").value["data"]["model"].is_null());
  EXPECT_EQ(app.invoke("senseVoiceCancelDownload", Json{{"taskId", task}}).value["success"], false);
}

TEST(ModelDownload, TranslationKeepsCompleteFilesAndReportsFileErrors) {
  TestApp app;
  Hub hub;
  hub.add_file("Hy-MT2-1.8B-Q4_K_M.gguf", std::string(5000, 'g'));
  hub.add_file("LICENSE.txt", "license");
  ScopedEnv base("HALCYRA_MODELSCOPE_URL", hub.url());
  fs::path target = app.data_dir() / "models" / "translation";
  for (int round = 0; round < 2; ++round) {
    auto started = app.invoke("translationModelStartDownload", Json{{"targetPath", target.string()}});
    std::optional<Json> done;
    for (int i = 0; i < 500 && !done; ++i) {
      for (auto& e : events_named(app, kTranslationDownloadEvent))
        if (e["taskId"] == started.value["taskId"] && e["type"] == "done") done = e;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(done) << round;
  }
  std::size_t file_requests = 0;
  for (const auto& t : hub.targets()) file_requests += t.find("FilePath") != std::string::npos;
  EXPECT_EQ(file_requests, 2u);  // the second round left both files in place
  EXPECT_EQ(hub.agents()[0], "Ferrowind|");
  auto status = app.invoke("translationModelGetStatus");
  EXPECT_EQ(status.value["data"]["model"]["default_target_lang"], "English");

  // A file answering 429 three times ends the download with its path.
  fs::remove(target / "LICENSE.txt");
  hub.file_statuses({429, 429, 429});
  app.invoke("translationModelStartDownload", Json{{"targetPath", target.string()}});
  auto error = wait_for_type(app, kTranslationDownloadEvent, "error", 15s);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["message"], "下载文件失败: LICENSE.txt");
}

// A llama.cpp stand-in: logs its arguments (one per line) and pid, then answers, fails or
// sleeps as STUB_MODE says.
fs::path write_llama_stub(const fs::path& dir) {
  fs::path stub = dir / "llama-completion";
  write(stub, R"(#!/bin/sh
log="$STUB_LOG"
echo "pid $$" >> "$log"
for a in "$@"; do printf '%s\n' "$a" >> "$log"; done
echo "--end" >> "$log"
case "$STUB_MODE" in
  fail) echo "  model load failed  " >&2; exit 3 ;;
  sleep) sleep 30 ;;
  slow) sleep 0.4 ;;
esac
prompt=""
while [ $# -gt 0 ]; do if [ "$1" = "-p" ]; then prompt="$2"; fi; shift; done
body=$(printf '%s' "$prompt" | tail -n 1)
printf 'T(%s) [end of text]\n' "$body"
)");
  fs::permissions(stub, fs::perms::owner_all);
  return stub;
}

struct TranslationFixture {
  TestApp app;
  testing::TempDir tools;
  fs::path log = tools.path() / "stub.log";
  fs::path model_dir = app.data_dir() / "models" / "tr";
  std::optional<ScopedEnv> bin, stub_log, data_home;
  TranslationFixture() {
    // A delete may use the desktop Trash: the test's own.
    data_home.emplace("XDG_DATA_HOME", (tools.path() / "data-home").string());
    bin.emplace("LLAMA_CPP_BIN", write_llama_stub(tools.path()).string());
    stub_log.emplace("STUB_LOG", log.string());
    write(model_dir / kTranslationVariant, "gguf");
    seed_model(ModelKind::Translation, kTranslationRepoId, kTranslationVariant, model_dir);
  }
  std::vector<int> percents() {
    std::vector<int> out;
    for (auto& e : events_named(app, kTranslateProgressEvent))
      if (e.contains("percent")) out.push_back(e["percent"]);
    return out;
  }
};

TEST(Translation, RefusedWithoutAModel) {
  TestApp app;
  EXPECT_EQ(app.invoke("translationModelTranslateMarkdown", Json{{"content", "hi"}}).error,
            "请先下载并安装翻译模型");
  EXPECT_TRUE(events_named(app, kTranslateProgressEvent).empty());
  EXPECT_EQ(app.invoke("translationModelSetDefaultTargetLang", Json{{"targetLang", "x"}}).error,
            "未找到已安装的翻译模型记录");
  EXPECT_EQ(app.invoke("translationModelPauseTranslate", Json{{"taskId", "x"}}).dump(),
            R"({"success":false,"error":"任务不存在或已结束"})");
  EXPECT_EQ(app.invoke("translationModelCancelTranslate").dump(),
            R"({"success":false,"error":"任务不存在或已结束"})");
}

TEST(Translation, BlocksThroughTheStub) {
  TranslationFixture f;
  ASSERT_TRUE(f.app.invoke("translationModelSetDefaultTargetLang", Json{{"targetLang", " German "}}).ok);
  EXPECT_EQ(f.app.invoke("translationModelGetStatus").value["data"]["llama"]["available"], true);
  std::string content = "Hello\n\n```\ncode\n```\nWorld\n";
  auto reply = f.app.invoke("translationModelTranslateMarkdown", Json{{"content", content}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.dump(), json::dump(Json{{"success", true},
                                          {"content", "T(Hello)\n\n```\ncode\n```\nT(World)\n"}}));
  EXPECT_EQ(f.percents(), (std::vector<int>{0, 50, 99, 100}));
  std::string logged = util::read_file(f.log);
  std::string prompt =
      "Translate the following text into German. Note that you should only output the "
      "translated result without any additional explanation:\n\nHello";
  std::string expected_args = "--model\n" + (f.model_dir / kTranslationVariant).string() +
                              "\n-p\n" + prompt +
                              "\n--jinja\n-ngl\n0\n-n\n4096\n-st\n--no-display-prompt\n--temp\n0.7\n"
                              "--top-p\n0.6\n--top-k\n20\n--repeat-penalty\n1.05\n--end\n";
  EXPECT_NE(logged.find(expected_args), std::string::npos) << logged;

  ScopedEnv fail("STUB_MODE", "fail");
  auto failed = f.app.invoke("translationModelTranslateMarkdown",
                             Json{{"content", "x"}, {"targetLang", "French"}});
  EXPECT_EQ(failed.dump(), R"({"success":false,"error":"model load failed"})");
  auto error = wait_for_type(f.app, kTranslateProgressEvent, "error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["message"], "model load failed");
}

TEST(Translation, PauseHoldsTheNextBlockAndCancelKillsTheRun) {
  TranslationFixture f;
  ScopedEnv slow("STUB_MODE", "slow");
  std::thread runner([&] {
    auto reply = f.app.invoke("translationModelTranslateMarkdown",
                              Json{{"content", "a\n\n" + std::string(1300, 'b')}});
    EXPECT_EQ(reply.value["success"], true) << reply.dump();
  });
  auto start = wait_for_type(f.app, kTranslateProgressEvent, "start");
  ASSERT_TRUE(start);
  std::string task = (*start)["taskId"];
  ASSERT_TRUE(wait_for_type(f.app, kTranslateProgressEvent, "progress"));
  EXPECT_EQ(f.app.invoke("translationModelPauseTranslate", Json{{"taskId", task}}).dump(),
            R"({"success":true})");
  // The block that was running when the pause came finishes and reports; the next one waits.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(f.percents(), (std::vector<int>{0, 33, 66}));
  EXPECT_TRUE(f.app.invoke("translationModelResumeTranslate", Json{{"taskId", task}}).ok);
  runner.join();
  EXPECT_EQ(f.percents(), (std::vector<int>{0, 33, 66, 99, 100}));

  ScopedEnv sleeping("STUB_MODE", "sleep");
  fs::remove(f.log);
  std::thread cancelled_run([&] {
    auto reply = f.app.invoke("translationModelTranslateMarkdown", Json{{"content", "zzz"}});
    EXPECT_EQ(reply.dump(), R"({"success":false,"error":"翻译已取消"})");
  });
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(f.log);
    std::string word;
    pid_t read = 0;
    if (in >> word >> read && word == "pid") pid = read;
  }
  ASSERT_GT(pid, 0);
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(f.app.invoke("translationModelCancelTranslate").dump(), R"({"success":true})");
  cancelled_run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_NE(kill(pid, 0), 0);  // the stub is gone
  ASSERT_TRUE(wait_for_type(f.app, kTranslateProgressEvent, "cancelled"));
}

TEST(Translation, DeleteRemovesTheFolderAndRows) {
  TranslationFixture f;
  write(f.model_dir / "notes.md", "mine");
  EXPECT_EQ(f.app.invoke("translationModelDeleteModel").dump(), R"({"success":true})");
  EXPECT_EQ(util::read_file(f.model_dir / "notes.md"), "mine");
  EXPECT_FALSE(fs::exists(f.model_dir / kTranslationVariant));
  fs::remove(f.model_dir / "notes.md");
  write(f.model_dir / kTranslationVariant, "gguf");
  seed_model(ModelKind::Translation, kTranslationRepoId, kTranslationVariant, f.model_dir);
  // A folder left empty by a model not downloaded here goes too.
  EXPECT_EQ(f.app.invoke("translationModelDeleteModel").dump(), R"({"success":true})");
  EXPECT_FALSE(fs::exists(f.model_dir));
  EXPECT_EQ(db::with_database([](db::Connection& db) {
              return db.query_value<int>("SELECT COUNT(*) FROM translation_models");
            }),
            0);
  // The file gone after the first read: "start", then the model-file error.
  write(f.model_dir / kTranslationVariant, "gguf");
  seed_model(ModelKind::Translation, kTranslationRepoId, kTranslationVariant, f.model_dir);
  fs::resize_file(f.model_dir / kTranslationVariant, 0);
  EXPECT_EQ(f.app.invoke("translationModelTranslateMarkdown", Json{{"content", "x"}}).error,
            "请先下载并安装翻译模型");
}

}  // namespace
}  // namespace halcyra::speech
