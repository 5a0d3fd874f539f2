// The input thread's rules with a recording synthesizer: pointer mapping, move coalescing,
// the wheel's remainder, key names, rate-limited error reports and the release of held keys.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "features/remote_desktop/service/input.hpp"
#include "tests/support/core_support.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {
namespace {

using namespace std::chrono_literals;

// What the synthesizers of one test did, in order.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  int created = 0;
  bool fail_creation = false;
  std::chrono::milliseconds slow_click{0};

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    changed.notify_all();
  }
  // Waits for that many lines and answers them all.
  std::vector<std::string> wait(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 3s, [&] { return lines.size() >= count; });
    return lines;
  }
};

class Recorder : public InputSynthesizer {
 public:
  explicit Recorder(Journal& j) : j_(j) {}
  ~Recorder() override { j_.add("released"); }
  void move_to(std::int32_t x, std::int32_t y) override {
    j_.add("move " + std::to_string(x) + "," + std::to_string(y));
  }
  void button(Button which, bool down) override {
    std::this_thread::sleep_for(j_.slow_click);
    j_.add(std::string(down ? "press " : "release ") +
           (which == Button::left ? "left" : which == Button::middle ? "middle" : "right"));
  }
  void scroll(int notches) override { j_.add("scroll " + std::to_string(notches)); }
  void key(const KeyChoice& key, bool down) override {
    j_.add(std::string(down ? "key down " : "key up ") +
           (key.is_character ? "U+" + std::to_string(key.character)
                             : "sym " + std::to_string(key.keysym)));
  }
  void type_text(const std::string& text) override {
    if (text == "fail") throw util::Error("no keyboard");
    j_.add("type " + text);
  }

 private:
  Journal& j_;
};

struct InjectorFixture {
  testing::FreshApp fresh;
  Journal journal;
  InputInjector injector{fresh.app(), [this]() -> std::unique_ptr<InputSynthesizer> {
                           if (journal.fail_creation) throw util::Error("no display");
                           ++journal.created;
                           return std::make_unique<Recorder>(journal);
                         }};
  DisplayRect rect{0, 0, 1000, 500};

  void input(std::string action, double x = 0, double y = 0, std::string button = "",
             std::string key = "", std::string text = "") {
    injector.queue_input({std::move(action), x, y, std::move(button), std::move(key),
                          std::move(text)},
                         rect);
  }
};

TEST(InputInjection, PointerPositionsMapThroughTheDisplayRectangle) {
  struct Case {
    double x, y;
    DisplayRect rect;
    std::int32_t want_x, want_y;
  } cases[] = {
      {0.5, 0.5, {-1920, 0, 1920, 1080}, -960, 540},
      {1, 0.5, {-1920, 0, 1920, 1080}, 0, 540},
      {-3, 7, {-1920, 0, 1920, 1080}, -1920, 1080},
      {NAN, 0.25, {100, 200, 800, 600}, 100, 350},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_pointer(c.x, c.y, c.rect), std::make_pair(c.want_x, c.want_y))
        << c.x << "," << c.y;
  }
}

TEST(InputInjection, KeyNamesMapToKeysOrCharacters) {
  EXPECT_EQ(map_key("a"), (KeyChoice{0, U'a', true}));
  EXPECT_EQ(map_key(" "), (KeyChoice{0, U' ', true}));
  EXPECT_EQ(map_key("é"), (KeyChoice{0, U'é', true}));
  EXPECT_EQ(map_key("Enter"), (KeyChoice{XK_Return, 0, false}));
  EXPECT_EQ(map_key("Meta"), (KeyChoice{XK_Super_L, 0, false}));
  EXPECT_EQ(map_key("Spacebar"), (KeyChoice{XK_space, 0, false}));
  for (const char* unknown : {"F5", "PageUp", "", "enter", "ab"})
    EXPECT_FALSE(map_key(unknown)) << unknown;
}

TEST(InputInjection, OnlyTheNewestOfWaitingMovesIsInjected) {
  InjectorFixture f;
  f.journal.slow_click = 200ms;
  f.input("down", 0, 0, "Right");  // "Right" is not "right": the left button
  for (int i = 1; i <= 10; ++i) f.input("move", i / 10.0, 0);
  f.input("up", 1, 0, "middle");
  auto lines = f.journal.wait(5);
  EXPECT_EQ(lines, (std::vector<std::string>{"move 0,0", "press left", "move 1000,0",
                                             "move 1000,0", "release middle"}));
}

TEST(InputInjection, WheelKeepsTheRemainderBelowOneNotch) {
  InjectorFixture f;
  f.input("wheel", 0, 30);  // nothing yet
  f.input("wheel", 0, 30);  // 1 notch, 12 left
  f.input("wheel", 0, 1000 - 12);  // 8 notches at most, 616 left
  f.input("wheel", 0, -616 - 100);  // -2 notches, -4 left
  f.input("wheel", 0, -44);  // -1 notch
  auto lines = f.journal.wait(4);
  EXPECT_EQ(lines, (std::vector<std::string>{"scroll 1", "scroll 8", "scroll -2", "scroll -1"}));
}

// The payloads of "remote-desktop:error" so far, once there are that many (or after 3 s).
std::vector<std::string> errors(testing::FreshApp& fresh, std::size_t count) {
  std::vector<std::string> found;
  for (int i = 0; i < 300; ++i) {
    found.clear();
    for (const auto& e : fresh.events().events())
      if (e.name == "remote-desktop:error") found.push_back(e.payload);
    if (found.size() >= count) break;
    std::this_thread::sleep_for(10ms);
  }
  return found;
}

TEST(InputInjection, FailuresAreReportedAtMostOnceInTheGap) {
  InjectorFixture f;
  f.input("down-key", 0, 0, "", "F5");
  f.input("jump");
  f.input("text", 0, 0, "", "", "ok");
  EXPECT_EQ(f.journal.wait(1), (std::vector<std::string>{"type ok"}));
  std::this_thread::sleep_for(100ms);  // the dropped report would be there by now
  EXPECT_EQ(errors(f.fresh, 1), (std::vector<std::string>{"\"不支持的按键: F5\""}));
  f.injector.report_gap = 0ms;
  f.input("jump");
  f.input("text", 0, 0, "", "", "fail");
  EXPECT_EQ(errors(f.fresh, 3),
            (std::vector<std::string>{"\"不支持的按键: F5\"", "\"不认识的输入: jump\"",
                                      "\"输入文字失败: no keyboard\""}));
}

TEST(InputInjection, ResetReleasesHeldKeysAndTheNextInputStartsAfresh) {
  InjectorFixture f;
  f.input("down-key", 0, 0, "", "Shift");
  f.injector.input_reset();
  f.input("up-key", 0, 0, "", "a");
  auto lines = f.journal.wait(3);
  EXPECT_EQ(lines, (std::vector<std::string>{"key down sym " + std::to_string(XK_Shift_L),
                                             "released", "key up U+97"}));
  EXPECT_EQ(f.journal.created, 2);
  try {
    f.injector.queue_input({"move", 0, 0, "", "", ""}, {0, 0, 0, 10});
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "屏幕尺寸无效");
  }
}

TEST(InputInjection, SynthesizerThatCannotStartIsRetried) {
  InjectorFixture f;
  f.journal.fail_creation = true;
  f.input("text", 0, 0, "", "", "x");
  EXPECT_EQ(errors(f.fresh, 1),
            (std::vector<std::string>{"\"键鼠不可用: no display。macOS 需要允许辅助功能\""}));
  f.journal.fail_creation = false;
  f.input("text", 0, 0, "", "", "y");
  EXPECT_EQ(f.journal.wait(1), (std::vector<std::string>{"type y"}));
}

}  // namespace
}  // namespace halcyra::remote_desktop
