// Every workflow node kind with each of its number settings in turn at the ends of what a
// setting can say (0, -1, 2^53 + 1, ±9.3e18, 1e308, NaN, -infinity) while the others hold
// working values: a small picture, a three-row table, a list, a width of 1. Each answer must be
// a result or a clear refusal, never a crash, a hang or the text of an internal fault, and the
// back end must still answer afterwards. Which settings a kind reads as numbers is learnt from
// the number readers themselves (RpaNumberReads), so a setting added later is swept too.
// The cases of the image nodes that used to read outside the picture stand in a table of their
// own, with the exact refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "features/rpa/node_kinds.hpp"
#include "features/rpa/params.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
namespace fs = std::filesystem;

platform::RgbaImage picture(std::uint32_t w, std::uint32_t h) {
  platform::RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<char>(i % 4 == 3 ? 255 : (i * 7) % 251);
  return image;
}

// The families and kinds left out, each with why: what they act on lies outside a test.
const std::map<int, const char*>& skipped_lists() {
  static const std::map<int, const char*> lists = {
      {2, "drives the run's browser (the web node tests hold its fixed port)"},
      {3, "drives the run's browser (the web node tests hold its fixed port)"},
      {4, "drives the run's browser (the web node tests hold its fixed port)"},
      {5, "commands a connected Android device"},
      {33, "connects to a MongoDB server"},
      {35, "acts on the desktop: clipboard, screen lock, dialogs, other processes"},
      {36, "moves the real pointer, types on the desktop, reads the screen"},
      {41, "arms triggers that outlive the node (timers, global hotkeys, a listening port)"},
  };
  return lists;
}

const std::map<std::string_view, const char*>& skipped_kinds() {
  static const std::map<std::string_view, const char*> kinds = {
      {"armFileTrigger", "arms a folder watch that outlives the node"},
      {"networkProxyCapture", "starts a capture proxy that outlives the node"},
      {"mediaRecordScreen", "records the display"},
      {"mediaDownload", "downloads from the network"},
      {"wordConvert", "starts LibreOffice, seconds a run"},
  };
  return kinds;
}

// Texts that are a fault inside the program rather than a refusal a user can act on.
bool is_internal_fault(const std::string& text) {
  for (const char* sign : {"bad_alloc", "std::", "basic_string", "vector::", "length_error",
                           "out_of_range", "invalid_argument", "panicked", "Segmentation"})
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

class NumberSweep : public testing::RpaNodeTest {
 protected:
  NumberSweep() : RpaNodeTest("exec-sweep", "wf-sweep01") {}
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rpa-sweep-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    picture_ = platform::encode_png(picture(40, 20));
    second_ = platform::encode_png(picture(8, 4));
    refresh();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  // A node may move, delete or rewrite what it is given: every run starts from the same files.
  void refresh() {
    std::error_code ec;
    for (const char* gone : {"picture.png", "second.png", "notes.txt", "table.csv", "target.txt"})
      if (fs::is_directory(dir_ / gone, ec)) fs::remove_all(dir_ / gone, ec);
    util::write_file(at("picture.png"), picture_);
    util::write_file(at("second.png"), second_);
    util::write_file(at("notes.txt"), "one\ntwo\nthree\n");
    util::write_file(at("table.csv"), "name,n\na,1\nb,2\nc,3\n");
    fs::remove(at("target.txt"), ec);
    fs::create_directories(dir_ / "folder", ec);
    ctx_.variables["v"] = rows();
  }

  static Json rows() {
    return Json::array({{{"name", "a"}, {"n", 1}}, {{"name", "b"}, {"n", 2}},
                        {{"name", "c"}, {"n", 3}}});
  }

  // Working values for the settings most kinds share.
  Json base_config() const {
    return Json{{"path", at("picture.png")},
                {"outputPath", at("out/out.png")},
                {"source", at("second.png")},
                {"target", at("target.txt")},
                {"folder", at("folder")},
                {"directory", at("folder")},
                {"file", at("notes.txt")},
                {"list", Json::array({3, 1, 2})},
                {"data", rows()},
                {"table", rows()},
                {"rows", rows()},
                {"dict", {{"a", 1}, {"b", 2}}},
                {"text", "one two three"},
                {"input", "one two three"},
                {"content", "one two three"},
                {"variableName", "v"},
                {"name", "v"},
                {"key", "a"},
                {"column", "n"},
                {"field", "n"},
                {"sheet", "Sheet1"},
                // Loopback addresses where nothing listens: refused at once.
                {"url", "http://127.0.0.1:9/sweep"},
                {"serverUrl", "http://127.0.0.1:9/"},
                {"server", "127.0.0.1:9"},
                {"connection", "mysql://sweep@127.0.0.1:9/sweep"},
                {"database", at("sweep.db")},
                {"sql", "select 1"},
                {"script", "true"},
                {"command", "true"},
                {"code", "1"},
                {"width", 1},
                {"height", 1},
                {"x", 1},
                {"y", 1}};
  }

  // The node's answer (its message, or "failed: " and the reason), stopped if it has not
  // answered within the bound: a node must end with its token, whatever its settings say.
  std::string bounded_run(const std::string& kind, const Json& config) {
    refresh();
    std::stop_source node_stop;
    ctx_.node_stop = node_stop.get_token();
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!done_changed.wait_for(lock, std::chrono::milliseconds(250), [&] { return done; }))
        node_stop.request_stop();
    });
    std::string said = run(kind, config);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_changed.notify_all();
    watchdog.join();
    ctx_.node_stop = {};
    return said;
  }

  // The kind's number settings, learnt by running it: a setting found to be a number gets a
  // working number (1) and the kind runs again, until no new one is asked for.
  std::vector<std::string> number_keys(const std::string& kind, Json& config) {
    std::vector<std::string> keys;
    for (int round = 0; round < 8; ++round) {
      std::vector<std::string> asked;
      {
        RpaNumberReads reads;
        bounded_run(kind, config);
        asked = reads.keys();
      }
      bool grew = false;
      for (const std::string& key : asked) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
        if (!config.contains(key) || !config[key].is_number()) config[key] = 1;
        grew = true;
      }
      if (!grew) break;
    }
    return keys;
  }

  fs::path dir_;
  std::string picture_, second_;
};

// One family list a test, so each stays short (the AI and wait kinds run to the bound).
class NumberSweepOfList : public NumberSweep, public ::testing::WithParamInterface<int> {};

TEST_P(NumberSweepOfList, EveryNodeKindAnswersEveryNumberAtItsExtremes) {
  const std::vector<std::pair<const char*, Json>> extremes = {
      {"0", Json(0)},
      {"-1", Json(-1)},
      {"2^53+1", Json(std::int64_t{9007199254740993})},
      {"9.3e18", Json(9.3e18)},
      {"-9.3e18", Json(-9.3e18)},
      {"1e308", Json(1e308)},
      {"NaN", Json("NaN")},
      {"-Infinity", Json("-Infinity")},
  };
  const auto lists = node_kind_lists();
  const auto list = std::find_if(lists.begin(), lists.end(),
                                 [](const NodeKindList& l) { return l.number == GetParam(); });
  ASSERT_NE(list, lists.end());
  if (auto why = skipped_lists().find(list->number); why != skipped_lists().end())
    GTEST_SKIP() << "list " << list->number << " (" << list->family << "): " << why->second;
  std::size_t kinds = 0, settings = 0, runs = 0;
  for (std::string_view kind_view : list->kinds) {
    if (auto why = skipped_kinds().find(kind_view); why != skipped_kinds().end()) {
      std::printf("  skipped %s: %s\n", std::string(kind_view).c_str(), why->second);
      continue;
    }
    const std::string kind(kind_view);
    Json config = base_config();
    const std::vector<std::string> keys = number_keys(kind, config);
    ++kinds;
    settings += keys.size();
    for (const std::string& key : keys)
      for (const auto& [name, value] : extremes) {
        Json given = config;
        given[key] = value;
        const std::string said = bounded_run(kind, given);
        ++runs;
        EXPECT_FALSE(said.empty() || said == "failed: ") << kind << "." << key << " = " << name;
        EXPECT_FALSE(is_internal_fault(said))
            << kind << "." << key << " = " << name << ": " << said;
        EXPECT_TRUE(util::is_valid_utf8(said)) << kind << "." << key << " = " << name;
      }
    // The back end still answers.
    auto still = app_.invoke("rpa_list_workflows");
    ASSERT_TRUE(still.ok) << "after " << kind << ": " << still.error;
  }
  std::printf("list %d (%s): %zu node kinds, %zu number settings, %zu runs\n", list->number,
              std::string(list->family).c_str(), kinds, settings, runs);
}

INSTANTIATE_TEST_SUITE_P(Lists, NumberSweepOfList, ::testing::Range(1, 43));

// The readers are heard: the sweep learns the number settings of the kinds that have them.
TEST_F(NumberSweep, TheReadersTellTheNumberSettings) {
  struct Case {
    const char* kind;
    std::vector<std::string> keys;
  } cases[] = {
      {"imageCrop", {"width", "height", "x", "y", "sigma", "amount"}},
      {"listSlice", {"start", "end"}},
      {"wait", {"waitMs"}},
  };
  for (const Case& c : cases) {
    Json config = base_config();
    config["waitMs"] = 0;
    EXPECT_EQ(number_keys(c.kind, config), c.keys) << c.kind;
  }
}

// The numbers the runner itself reads (a node's time limit, a loop's count, a while loop's
// bound, a wait's length) at the same extremes, through whole runs: each run ends with its
// result or the node's refusal, and a wait as long as a setting can say ends with the run's
// stop rather than sleeping for it.
TEST_F(NumberSweep, TheRunnersOwnNumbersAtTheirExtremes) {
  const Json extremes[] = {0, -1, std::int64_t{9007199254740993}, 9.3e18, -9.3e18, 1e308,
                           "NaN", "-Infinity"};
  struct Way {
    const char* what;
    std::function<RpaNode(const Json&)> make;
    bool body;  // the node has a loop body ("body" and "done" exits)
  } ways[] = {
      {"log.timeoutMs", [](const Json& v) {
         return testing::node("n", "log", {{"message", "hi"}, {"timeoutMs", v}});
       }, false},
      {"loop.count", [](const Json& v) {
         return testing::node("n", "loop", {{"count", v}, {"indexVariable", "i"}});
       }, true},
      {"whileLoop.maxIterations", [](const Json& v) {
         return testing::node("n", "whileLoop",
                              {{"maxIterations", v}, {"left", 1}, {"operator", "equals"},
                               {"right", 2}});
       }, true},
      {"wait.waitMs", [](const Json& v) {
         return testing::node("n", "wait", {{"waitMs", v}, {"timeoutMs", v}});
       }, false},
  };
  for (const Way& way : ways)
    for (const Json& value : extremes) {
      RpaWorkflow wf;
      wf.id = "wf-sweep02";
      wf.name = "Sweep";
      wf.updatedAt = "2026-01-01T00:00:00+00:00";
      wf.nodes = {testing::node("s", "start"), way.make(value), testing::node("l", "log"),
                  testing::node("e", "end")};
      wf.edges = {testing::edge("s", "n")};
      if (way.body) {
        wf.edges.push_back(testing::edge("n", "l", "body"));
        wf.edges.push_back(testing::edge("n", "e", "done"));
      } else {
        wf.edges.push_back(testing::edge("n", "e"));
      }
      std::stop_source run_stop;
      RpaExecutionContext run_ctx{app_.app(), "exec-sweep2", wf.id, run_stop.get_token(), {},
                                  std::nullopt};
      std::mutex mutex;
      std::condition_variable done_changed;
      bool done = false;
      std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!done_changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return done; }))
          run_stop.request_stop();
      });
      const std::string said = testing::failure_of(
          [&] { rpa_run_execution({}, std::string("s"), run_ctx, wf); });
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      done_changed.notify_all();
      watchdog.join();
      EXPECT_FALSE(said.empty()) << way.what << " = " << json::dump(value);
      EXPECT_FALSE(is_internal_fault(said)) << way.what << " = " << json::dump(value) << ": " << said;
    }
  auto still = app_.invoke("rpa_list_workflows");
  EXPECT_TRUE(still.ok) << still.error;
}

// The image rectangles whose sums used to wrap: a far x beside a width of 1 read outside the
// picture, a width past any picture asked for a picture of that size, and a resize to the
// largest size answered the resampler's English text.
TEST_F(NumberSweep, ImageRectanglesAtTheirExtremes) {
  const std::string out = at("out/cut.png");
  struct Case {
    const char* kind;
    Json settings;
    std::string answer;
  } cases[] = {
      {"imageCrop", {{"x", 9.3e18}, {"y", 0}, {"width", 1}, {"height", 1}},
       "failed: 裁剪区域超出图片范围"},
      {"imageCrop", {{"x", 0}, {"y", 9.3e18}, {"width", 1}, {"height", 1}},
       "failed: 裁剪区域超出图片范围"},
      {"imageCrop", {{"x", 1}, {"y", 0}, {"width", 9.3e18}, {"height", 1}},
       "failed: 裁剪区域超出图片范围"},
      {"imageCrop", {{"x", 0}, {"y", 0}, {"width", 9.3e18}, {"height", 9.3e18}},
       "failed: 裁剪区域超出图片范围"},
      {"imageCrop", {{"x", 1e308}, {"y", 1e308}, {"width", 1e308}, {"height", 1e308}},
       "failed: 裁剪区域超出图片范围"},
      {"imageCrop", {{"x", -9.3e18}, {"y", 0}, {"width", 1}, {"height", 1}},
       "failed: 裁剪区域不合法"},
      {"imageCrop", {{"x", 39}, {"y", 19}, {"width", 1}, {"height", 1}}, "图片已保存：" + out},
      {"imageCrop", {{"x", 40}, {"y", 19}, {"width", 1}, {"height", 1}},
       "failed: 裁剪区域超出图片范围"},
      {"imageResize", {{"width", 9.3e18}, {"height", 9.3e18}}, "failed: 图片尺寸超过 1 亿像素"},
      {"imageResize", {{"width", 9.3e18}, {"height", 9.3e18}, {"keepRatio", false}},
       "failed: 图片尺寸超过 1 亿像素"},
      {"imageResize", {{"width", 1e308}, {"height", 1}, {"keepRatio", false}},
       "failed: 图片尺寸超过 1 亿像素"},
      {"imageResize", {{"width", 4294967297.0}, {"height", 1}, {"keepRatio", false}},
       "failed: 图片尺寸超过 1 亿像素"},
      {"imageResize", {{"width", 9.3e18}, {"height", 1}}, "图片已保存：" + out},
      {"imageThumbnail", {{"width", 9.3e18}, {"height", 9.3e18}}, "failed: 图片尺寸超过 1 亿像素"},
      {"imageWatermark", {{"margin", 9.3e18}}, "图片已保存：" + out},
      {"imageMerge", {{"mode", "overlay"}, {"x", 9.3e18}, {"y", -9.3e18}}, "图片已保存：" + out},
      {"imageBlur", {{"sigma", "NaN"}}, "图片已保存：" + out},
      {"imageBrightness", {{"amount", "NaN"}}, "图片已保存：" + out},
  };
  for (const Case& c : cases) {
    Json config = c.settings;
    config["path"] = at("picture.png");
    config["source"] = at("second.png");
    config["outputPath"] = out;
    EXPECT_EQ(run(c.kind, config), c.answer) << c.kind << " " << json::dump(c.settings);
  }
  // The one crop inside the picture is its last pixel.
  run("imageCrop", {{"path", at("picture.png")}, {"outputPath", out}, {"x", 39}, {"y", 19},
                    {"width", 1}, {"height", 1}});
  const platform::RgbaImage cut = platform::decode_image_file(out);
  EXPECT_EQ(cut.width, 1u);
  EXPECT_EQ(cut.height, 1u);
  EXPECT_EQ(cut.pixels, picture(40, 20).pixels.substr((std::size_t{19} * 40 + 39) * 4, 4));
}

// How the readers turn a number into a whole one: rounded halves away from zero, the 64-bit
// ends saturated, NaN as 0; never a cast of a value outside the range.
TEST(NumberReaders, WholeNumbersSaturate) {
  struct Case {
    double given;
    std::int64_t rounded, truncated;
  } cases[] = {
      {2.5, 3, 2},
      {-2.5, -3, -2},
      {9007199254740993.0, 9007199254740992, 9007199254740992},
      {9.3e18, INT64_MAX, INT64_MAX},
      {-9.3e18, INT64_MIN, INT64_MIN},
      {9223372036854775807.0, INT64_MAX, INT64_MAX},  // 2^63, one past the maximum
      {-9223372036854775808.0, INT64_MIN, INT64_MIN},
      {9223372036854774784.0, 9223372036854774784, 9223372036854774784},  // the last below 2^63
      {1e308, INT64_MAX, INT64_MAX},
      {-1e308, INT64_MIN, INT64_MIN},
      {std::numeric_limits<double>::infinity(), INT64_MAX, INT64_MAX},
      {-std::numeric_limits<double>::infinity(), INT64_MIN, INT64_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rpa_round_to_int(c.given), c.rounded) << c.given;
    EXPECT_EQ(rpa_truncate_to_int(c.given), c.truncated) << c.given;
  }
}

// A resize stopped while it works (its time limit passed, the run stopped) answers at once and
// writes nothing after its answer: neither the file nor a temporary beside it.
TEST_F(NumberSweep, AResizeStoppedWhileItWorksWritesNothing) {
  const std::string out = at("late/big.png");
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.request_stop();
  });
  // A picture that decodes at once but takes seconds to resize and write.
  const std::string said = run("imageResize", {{"path", at("picture.png")},
                                               {"outputPath", out},
                                               {"width", 9000},
                                               {"height", 9000},
                                               {"keepRatio", false}});
  stopper.join();
  EXPECT_EQ(said, "failed: " + std::string(kRpaStopped));
  // The work left behind runs to its end: the back end's orderly end waits for it.
  app_.app().shutdown();
  EXPECT_FALSE(fs::exists(out));
  std::error_code ec;
  std::size_t left = 0;
  if (fs::exists(dir_ / "late"))
    for (auto it = fs::directory_iterator(dir_ / "late", ec); it != fs::directory_iterator();
         ++it)
      ++left;
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace halcyra::rpa
