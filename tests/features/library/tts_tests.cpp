#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/database.hpp"
#include "features/library/tts_model.hpp"
#include "features/library/tts_speech.hpp"
#include "json/seeded_map.hpp"
#include "platform/system/archive.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::library {
namespace {

using testing::TestApp;
namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A model folder holding the ten required entries, minus the ones left out.
void make_model(const fs::path& dir, const std::vector<std::string>& left_out = {}) {
  for (const char* name : kKokoroRequiredFiles) {
    if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
    std::string n = name;
    if (n == "espeak-ng-data" || n == "dict") put(dir / n / "data.bin");
    else put(dir / n);
  }
}

// A kokoro-multi-lang-v1_1.tar.bz2 of such a folder, made with tar and bzip2.
std::string model_archive(const fs::path& work, const std::vector<std::string>& left_out = {}) {
  fs::path src = work / "src";
  make_model(src / kKokoroModelName, left_out);
  fs::path out = work / "model.tar.bz2";
  std::string cmd = "tar -C '" + src.string() + "' -cjf '" + out.string() + "' " + kKokoroModelName;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return util::read_file(out);
}

std::string row_status() {
  return db::with_database([](db::Connection& db) {
    return db.query_value<std::string>(
        "SELECT install_status FROM library_tts_models WHERE model_type='kokoro'");
  });
}

TEST(LibraryTtsStatus, EmptyFolderListsEveryNameAndTheModelIsFoundWhereItLies) {
  TestApp t;
  auto status = t.invoke("library_tts_status");
  ASSERT_TRUE(status.ok) << status.error;
  fs::path models = t.data_dir() / "project/models/tts";
  EXPECT_EQ(status.dump(),
            R"({"installed":false,"status":"notInstalled","modelDir":")" +
                (models / kKokoroModelName).string() +
                R"(","missingFiles":["model.onnx","voices.bin","tokens.txt","espeak-ng-data",)"
                R"("dict","lexicon-us-en.txt","lexicon-zh.txt","phone-zh.fst","date-zh.fst",)"
                R"("number-zh.fst"],"error":null})");

  struct Case {
    fs::path model;
    bool found;
  } cases[] = {{models, true}, {models / "a/b/c", true}, {models / "a/b/c/d", false}};
  for (const auto& c : cases) {
    fs::remove_all(models);
    make_model(c.model);
    LocatedModel located = locate_kokoro_model(models);
    EXPECT_EQ(located.model_dir, c.found ? c.model : models / kKokoroModelName) << c.model;
    EXPECT_EQ(located.missing.empty(), c.found);
  }
  fs::remove_all(models);
  fs::create_directories(models / "x/model.onnx");
  EXPECT_EQ(locate_kokoro_model(models).model_dir, models / kKokoroModelName);

  // Complete files win over a stored error, which is still shown.
  fs::remove_all(models);
  make_model(models / kKokoroModelName);
  db::with_database([&](db::Connection& db) { upsert_tts_model(db, models, "error", "boom"); });
  auto installed = t.invoke("library_tts_status").value;
  EXPECT_EQ(installed["status"], "installed");
  EXPECT_EQ(installed["error"], "boom");
}

struct ModelServer {
  testing::FakeService service;
  std::string archive;
  int status = 200;
  std::chrono::milliseconds delay{0};
  std::string base;
  std::unique_ptr<testing::ScopedEnv> env;

  void start() {
    service.on().Get(kKokoroArchivePath, [this](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(status == 200 ? archive : "missing", "application/octet-stream");
    });
    base = service.start();
    env = std::make_unique<testing::ScopedEnv>("HALCYRA_TTS_MODEL_URL", base + "/");
  }
};

TEST(LibraryTtsDownload, CompleteIncompleteAndMissingArchives) {
  testing::TempDir work;
  TestApp t;
  fs::path models = t.data_dir() / "project/models/tts";
  fs::path part = models / "kokoro-multi-lang-v1_1.tar.bz2.part";
  {
    ModelServer server;
    server.status = 404;
    server.start();
    auto r = t.invoke("library_tts_download");
    EXPECT_EQ(r.error.rfind("下载 Kokoro 模型失败: ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("404"), std::string::npos) << r.error;
    EXPECT_EQ(row_status(), "error");
    auto status = t.invoke("library_tts_status").value;
    EXPECT_EQ(status["status"], "notInstalled");
    EXPECT_EQ(status["error"], r.error);
  }
  {
    testing::TempDir w;
    ModelServer server;
    server.archive = model_archive(w.path(), {"number-zh.fst", "date-zh.fst"});
    server.start();
    auto r = t.invoke("library_tts_download");
    EXPECT_EQ(r.error, "模型文件不完整，缺少: date-zh.fst、number-zh.fst");
    EXPECT_EQ(row_status(), "error");
  }
  {
    testing::TempDir w;
    ModelServer server;
    server.archive = model_archive(w.path());
    server.delay = std::chrono::milliseconds(300);
    server.start();
    // A second download started meanwhile answers with the first one's outcome.
    testing::InvokeResult first, second;
    std::thread other([&] { first = t.invoke("library_tts_download"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(t.invoke("library_tts_status").value["status"], "downloading");
    second = t.invoke("library_tts_download");
    other.join();
    ASSERT_TRUE(first.ok) << first.error;
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(first.dump(), second.dump());
    EXPECT_EQ(first.value["installed"], true);
    EXPECT_EQ(first.value["status"], "installed");
    EXPECT_TRUE(first.value["error"].is_null());
    EXPECT_EQ(first.value["modelDir"], (models / kKokoroModelName).string());
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(row_status(), "installed");
  }
  ASSERT_TRUE(t.invoke("library_tts_delete").ok);
  EXPECT_FALSE(fs::exists(models));
  EXPECT_EQ(row_status(), "notInstalled");
  // Deleting again, with no folder, is no failure.
  ASSERT_TRUE(t.invoke("library_tts_delete").ok);
  EXPECT_EQ(row_status(), "notInstalled");
}

// An archive refused after some of its entries came out whole (a link that leaves, last)
// leaves the models folder as it was: none of its entries, no temporary folder, no ".part".
TEST(LibraryTtsDownload, RefusedArchiveLeavesTheFolderAsItWas) {
  testing::TempDir w;
  TestApp t;
  fs::path models = t.data_dir() / "project/models/tts";
  put(models / "earlier/kept.txt", "from before");
  fs::path src = w.path() / "src";
  make_model(src / kKokoroModelName);
  fs::create_symlink("../../../../etc/passwd", src / kKokoroModelName / "zz-out");
  fs::path archive = w.path() / "model.tar.bz2";
  ASSERT_EQ(std::system(("tar -C '" + src.string() + "' -cjf '" + archive.string() + "' " +
                         kKokoroModelName + "/model.onnx " + kKokoroModelName + "/tokens.txt " +
                         kKokoroModelName + "/zz-out")
                            .c_str()),
            0);
  ModelServer server;
  server.archive = util::read_file(archive);
  server.start();
  auto r = t.invoke("library_tts_download");
  EXPECT_EQ(r.error.rfind("解压 Kokoro 模型失败: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("outside the destination folder"), std::string::npos) << r.error;
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(models))
    left.push_back(entry.path().lexically_relative(models).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"earlier", "earlier/kept.txt"}));
  EXPECT_EQ(util::read_file(models / "earlier/kept.txt"), "from before");
  EXPECT_EQ(row_status(), "error");
}

TEST(LibraryTtsDownload, ArchiveEntriesThatLeaveTheFolderAreRefused) {
  testing::TempDir work;
  put(work.path() / "outside.txt", "evil");
  fs::create_directories(work.path() / "in");
  fs::path archive = work.path() / "evil.tar.bz2";
  std::string cmd = "tar -C '" + (work.path() / "in").string() + "' -cjPf '" + archive.string() +
                    "' ../outside.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::path dest = work.path() / "dest/inner";
  fs::create_directories(dest);
  EXPECT_THROW(platform::extract_tar_file(archive, dest, {}), util::Error);
  EXPECT_FALSE(fs::exists(work.path() / "dest/outside.txt"));

  // A link pointing out is refused as well; one pointing inside is made.
  fs::path links = work.path() / "links";
  fs::create_directories(links / "m");
  put(links / "m/real.txt", "ok");
  fs::create_symlink("real.txt", links / "m/inside");
  fs::create_symlink("../../../etc/passwd", links / "m/out");
  fs::path inside_tar = work.path() / "inside.tar.bz2", out_tar = work.path() / "out.tar.bz2";
  ASSERT_EQ(std::system(("tar -C '" + links.string() + "' -cjf '" + inside_tar.string() +
                         "' m/real.txt m/inside").c_str()), 0);
  ASSERT_EQ(std::system(("tar -C '" + links.string() + "' -cjf '" + out_tar.string() + "' m/out")
                            .c_str()), 0);
  fs::path unpack = work.path() / "unpack";
  fs::create_directories(unpack);
  platform::extract_tar_file(inside_tar, unpack, {});
  EXPECT_EQ(util::read_file(unpack / "m/inside"), "ok");
  try {
    platform::extract_tar_file(out_tar, unpack, {});
    ADD_FAILURE() << "a link out of the folder was unpacked";
  } catch (const util::Error& e) {
    EXPECT_NE(std::string(e.what()).find("outside the destination"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(unpack / "m/out")));

  // A hard link to a file of the archive becomes a second name for it.
  fs::path hard = work.path() / "hard";
  fs::create_directories(hard / "m");
  put(hard / "m/one.txt", "same");
  fs::create_hard_link(hard / "m/one.txt", hard / "m/two.txt");
  fs::path hard_tar = work.path() / "hard.tar.bz2";
  ASSERT_EQ(std::system(("tar -C '" + hard.string() + "' -cjf '" + hard_tar.string() +
                         "' m/one.txt m/two.txt").c_str()), 0);
  fs::path hard_out = work.path() / "hard_out";
  fs::create_directories(hard_out);
  platform::extract_tar_file(hard_tar, hard_out, {});
  EXPECT_EQ(util::read_file(hard_out / "m/two.txt"), "same");

  platform::ArchiveLimits small;
  small.max_entry_bytes = 1;
  EXPECT_THROW(platform::extract_tar_file(inside_tar, unpack, small), util::Error);
}

TEST(LibraryTtsText, CleaningKeepsWhatTheModelReads) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Hello,\t\n世界！  ", "Hello, 世界！"},
      {"a&b", "ab"},
      {"呣", "嗯"},
      {"a \xF0\x9F\x98\x80 b", "a b"},
      {"Ωмかな한 #%+=/", ""},
      {"Café «x» 1.5", "Café x 1.5"},
      {"\u3000\u00A0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_tts_text(c.in), c.out) << c.in;
}

json::SeededStringSet tokens(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "t" + std::to_string(i) + " " + std::to_string(i) + "\n";
  return load_kokoro_tokens(text);
}

TEST(LibraryTtsLexicon, RepairDropsUnknownPhonemesAndKeepsGoodLines) {
  testing::TempDir dir;
  auto known = load_kokoro_tokens("a 0\r\nb 1\nc 2\nlast");
  EXPECT_EQ(known, (json::SeededStringSet{"a", "b", "c", "last"}));
  fs::path file = dir.path() / "lexicon-zh.txt";
  put(file, "good\ta  b\nword\ta b x\nnone x y\n\nalone\r\n");
  EXPECT_TRUE(repair_lexicon(file, "lexicon-zh.txt", known));
  EXPECT_EQ(util::read_file(file), "good\ta  b\nword a b\n\nalone\n");
  EXPECT_FALSE(fs::exists(dir.path() / "lexicon-zh.txt.fixing"));
  // Nothing to change: the file is left byte for byte, no temporary file made.
  put(file, "ok a b\r\nok2 c");
  EXPECT_FALSE(repair_lexicon(file, "lexicon-zh.txt", known));
  EXPECT_EQ(util::read_file(file), "ok a b\r\nok2 c");
  put(file, "\xff\xfe bad");
  try {
    repair_lexicon(file, "lexicon-zh.txt", known);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("读取 lexicon-zh.txt 失败: ", 0), 0u) << e.what();
  }

  // Preparation: 49 tokens are too few, 50 pass; a missing gb lexicon is no failure.
  fs::path model = dir.path() / "model";
  make_model(model);
  auto write_tokens = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "t" + std::to_string(i) + " " + std::to_string(i) + "\n";
    put(model / "tokens.txt", text);
  };
  write_tokens(49);
  try {
    prepare_kokoro_model(model);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "tokens.txt 内容异常，无法校验词典");
  }
  write_tokens(50);
  put(model / "lexicon-us-en.txt", "hi t1 zz\n");
  EXPECT_NO_THROW(prepare_kokoro_model(model));
  EXPECT_EQ(util::read_file(model / "lexicon-us-en.txt"), "hi t1\n");
  EXPECT_EQ(tokens(50).size(), 50u);
}

TEST(LibraryTtsSynthesize, RefusesBeforeTheEngineAndClampsTheRequest) {
  TestApp t;
  auto call = [&](const std::string& text) {
    return t.invoke("library_tts_synthesize", {{"text", text}, {"speed", 1.0}, {"speakerId", 0}});
  };
  EXPECT_EQ(call("\xF0\x9F\x98\x80 # &").error, "这段文本没有模型可朗读的字符");
  fs::path model = t.data_dir() / "project/models/tts" / kKokoroModelName;
  make_model(model, {"tokens.txt"});
  EXPECT_EQ(call("hello").error, "Kokoro 模型未完整安装，缺少: tokens.txt");
  put(model / "tokens.txt", "a 0\n");
  EXPECT_EQ(call("hello").error, "tokens.txt 内容异常，无法校验词典");
  EXPECT_FALSE(t.invoke("library_tts_synthesize", {{"text", "x"}, {"speed", 1.0}}).ok);

  auto request = json::parse(kokoro_request(model, "hi", 5.0f, -3, "/tmp/o.wav"));
  EXPECT_EQ(request["speed"], 2.0);
  EXPECT_EQ(request["sid"], 0);
  EXPECT_EQ(request["lexicon"], (model / "lexicon-us-en.txt").string() + "," +
                                    (model / "lexicon-zh.txt").string());
  EXPECT_EQ(request["text"], "hi");
  request = json::parse(kokoro_request(model, "hi", 0.1f, 500, "/tmp/o.wav"));
  EXPECT_EQ(request["speed"], 0.5);
  EXPECT_EQ(request["sid"], 102);
}


// A stand-in for halcyra-sherpa beside the test program (where the helper is looked for first),
// answering as LIB_TTS_STANDIN_MODE says and keeping the request it was given.
struct StandInHelper {
  fs::path path = platform::current_executable().parent_path() / "halcyra-sherpa";
  explicit StandInHelper(const fs::path& log) : log_env("LIB_TTS_STANDIN_LOG", log.string()) {
    util::write_file(path, R"sh(#!/bin/sh
req=$(cat)
printf '%s' "$req" > "$LIB_TTS_STANDIN_LOG"
case "$LIB_TTS_STANDIN_MODE" in
  fail) echo '{"ok":false,"error":"boom"}' ;;
  crash) kill -9 $$ ;;
  empty) echo '{"ok":true,"sampleRate":24000,"samples":0}' ;;
  hang) echo 'loading the model'; echo 'Error: the model file is still being read' >&2
        exec sleep "$LIB_TTS_STANDIN_SLEEP" ;;
  *) out=$(printf '%s' "$req" | sed -n 's/.*"output":"\([^"]*\)".*/\1/p')
     printf 'RIFF' > "$out"
     echo '{"ok":true,"sampleRate":24000,"samples":10}' ;;
esac
)sh");
    fs::permissions(path, fs::perms::owner_all);
  }
  ~StandInHelper() { fs::remove(path); }
  testing::ScopedEnv log_env;
};

TEST(LibraryTtsSynthesize, HelperAnswersFailuresAndTheEngineStaysWithItsFolder) {
  TestApp t;
  testing::TempDir work;
  StandInHelper helper(work.path() / "request.json");
  fs::path models = t.data_dir() / "project/models/tts";
  fs::path model = models / "deep" / kKokoroModelName;
  make_model(model);
  std::string tokens;
  for (int i = 0; i < 60; ++i) tokens += "t" + std::to_string(i) + " " + std::to_string(i) + "\n";
  put(model / "tokens.txt", tokens);
  auto call = [&](const char* mode, double speed = 1.0) {
    testing::ScopedEnv env("LIB_TTS_STANDIN_MODE", mode);
    return t.invoke("library_tts_synthesize", {{"text", "Hi 世界"}, {"speed", speed}, {"speakerId", 7}});
  };
  EXPECT_EQ(call("fail").error, "Kokoro TTS 引擎初始化失败: boom");
  EXPECT_EQ(call("crash").error, "Kokoro TTS 合成失败: 语音程序异常退出 (signal 9)");
  auto first = call("ok", 9.0);
  ASSERT_TRUE(first.ok) << first.error;
  auto second = call("ok");
  fs::path wav = first.value.get<std::string>();
  EXPECT_EQ(wav.parent_path(), t.data_dir() / "library-tts");
  EXPECT_EQ(wav.extension(), ".wav");
  EXPECT_TRUE(fs::is_regular_file(wav));
  EXPECT_NE(second.value, first.value);
  auto request = json::parse(util::read_file(work.path() / "request.json"));
  EXPECT_EQ(request["text"], "Hi 世界");
  EXPECT_EQ(request["sid"], 7);
  EXPECT_EQ(request["model"], (model / "model.onnx").string());
  EXPECT_EQ(call("empty").error, "Kokoro TTS 生成了无效音频");
  EXPECT_EQ(call("fail").error, "Kokoro TTS 合成失败: boom");
  // A helper that says why it is stuck and hangs: ended at the limit, told by it and its words.
  {
    const std::string sleep = "7" + std::to_string(::getpid() % 100000) + "5";
    testing::ScopedEnv mode("LIB_TTS_STANDIN_MODE", "hang");
    testing::ScopedEnv seconds("LIB_TTS_STANDIN_SLEEP", sleep);
    EXPECT_EQ(testing::error_of([&] {
                kokoro_synthesize(t.app(), model, "hi", work.path() / "hung.wav", 1.0f, 0,
                                  std::chrono::milliseconds(1500));
              }),
              "Kokoro TTS 合成失败: 语音程序超过 1500 毫秒未完成，已终止：Error: the model file is "
              "still being read\nloading the model");
    EXPECT_EQ(testing::count_processes_holding(sleep), 0);
  }
  // The model found elsewhere now: the engine made from the first folder is kept.
  fs::rename(model, models / kKokoroModelName);
  EXPECT_EQ(call("ok").error, "Kokoro 模型目录已变更，请重启应用后再朗读");
}

}  // namespace
}  // namespace halcyra::library
