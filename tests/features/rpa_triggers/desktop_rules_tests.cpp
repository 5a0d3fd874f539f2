// The desktop recorder's rules fed event sequences directly: clicks and their merging, drags,
// wheel runs, typing runs, keys, combinations, pausing and the step limit.
#include <gtest/gtest.h>

#include <functional>

#include "features/rpa_triggers/desktop_rules.hpp"

namespace halcyra::rpa_triggers {
namespace {

using Rules = DesktopRecorderRules;

std::string shown(const std::vector<RpaRecordedStep>& steps) {
  std::string out;
  for (const auto& s : steps)
    out += (out.empty() ? "" : " | ") + s.kind + " " + s.selector + " " + s.text + " @" +
           std::to_string(s.at);
  return out;
}

void click(Rules& r, const std::string& button, int x, int y, std::int64_t at) {
  r.button_down(button, x, y, at);
  r.button_up(button, at + 20);
}

DesktopKey letter(char c, bool shift = false) {
  DesktopKey k;
  k.combination = std::string(1, c);
  k.text = std::string(1, shift ? static_cast<char>(c - 32) : c);
  k.shift = shift;
  return k;
}

DesktopKey special(const std::string& name) {
  DesktopKey k;
  k.special = name;
  k.combination = name;
  return k;
}

DesktopKey backspace() {
  DesktopKey k;
  k.backspace = true;
  return k;
}

DesktopKey with(DesktopKey k, bool ctrl, bool alt, bool super) {
  k.ctrl = ctrl;
  k.alt = alt;
  k.super = super;
  return k;
}

TEST(DesktopRules, EventSequencesBecomeSteps) {
  struct Case {
    const char* what;
    std::function<void(Rules&)> events;
    std::string steps;  // what stop returns
  } cases[] = {
      {"double click", [](Rules& r) { click(r, "left", 100, 100, 1000); click(r, "left", 104, 100, 1300); },
       "desktop-click 100,100 left:2 @1320"},
      {"four clicks", [](Rules& r) { for (int i = 0; i < 4; ++i) click(r, "left", 10 + i, 10, 1000 + 200 * i); },
       "desktop-click 10,10 left:3 @1420 | desktop-click 13,10 left:1 @1620"},
      {"too late", [](Rules& r) { click(r, "left", 5, 5, 1000); click(r, "left", 5, 5, 1500); },
       "desktop-click 5,5 left:1 @1020 | desktop-click 5,5 left:1 @1520"},
      {"too far", [](Rules& r) { click(r, "left", 5, 5, 1000); click(r, "left", 12, 5, 1100); },
       "desktop-click 5,5 left:1 @1020 | desktop-click 12,5 left:1 @1120"},
      {"other button", [](Rules& r) { click(r, "left", 5, 5, 1000); click(r, "right", 5, 5, 1100); },
       "desktop-click 5,5 left:1 @1020 | desktop-click 5,5 right:1 @1120"},
      {"small moves stay a click",
       [](Rules& r) {
         r.button_down("left", 50, 50, 1000);
         r.pointer_move(57, 53);
         r.pointer_move(43, 47);
         r.button_up("left", 1100);
       },
       "desktop-click 50,50 left:1 @1100"},
      {"drag keeps the last far point",
       [](Rules& r) {
         r.button_down("left", 50, 50, 1000);
         r.pointer_move(58, 50);
         r.pointer_move(52, 50);
         r.button_up("left", 1100);
       },
       "desktop-drag 50,50 58,50 @1000"},
      {"right never drags",
       [](Rules& r) {
         r.button_down("right", 50, 50, 1000);
         r.pointer_move(150, 50);
         r.button_up("right", 1100);
       },
       "desktop-click 50,50 right:1 @1100"},
      {"press left, release right",
       [](Rules& r) {
         r.button_down("left", 1, 1, 1000);
         r.button_up("right", 1010);
         r.button_up("left", 1020);
       },
       ""},
      {"typing runs",
       [](Rules& r) {
         r.key_down(letter('a'), 1000);
         r.key_down(letter('b'), 1100);
         r.key_down(letter('c'), 1900);
       },
       "desktop-type text ab @1100 | desktop-type text c @1900"},
      {"erased run",
       [](Rules& r) {
         r.key_down(letter('a'), 1000);
         r.key_down(letter('b'), 1100);
         r.key_down(backspace(), 1200);
         r.key_down(backspace(), 1300);
         r.key_down(backspace(), 1400);
       },
       "desktop-key key backspace @1400"},
      {"multi-byte backspace",
       [](Rules& r) {
         DesktopKey k;
         k.text = "中";
         r.key_down(k, 1000);
         r.key_down(k, 1010);
         r.key_down(backspace(), 1020);
       },
       "desktop-type text 中 @1020"},
      {"space types, enter is a key",
       [](Rules& r) {
         r.key_down(letter('a'), 1000);
         r.key_down(special("space"), 1050);
         r.key_down(special("enter"), 1100);
       },
       "desktop-type text a  @1050 | desktop-key key enter @1100"},
      {"combinations",
       [](Rules& r) {
         r.key_down(letter('a', true), 1000);
         r.key_down(with(letter('c'), true, false, false), 1100);
         r.key_down(with(letter('e'), false, false, true), 1200);
         r.key_down(with(special("f4"), true, true, false), 1300);
         DesktopKey home;  // no combination name
         r.key_down(with(home, true, false, false), 1400);
         DesktopKey s = with(letter('s', true), true, false, false);
         r.key_down(s, 1500);
       },
       "desktop-type text A @1000 | desktop-hotkey keys ctrl+c @1100 | desktop-hotkey keys cmd+e @1200 | "
       "desktop-hotkey keys ctrl+alt+f4 @1300 | desktop-hotkey keys ctrl+shift+s @1500"},
      {"wheel runs",
       [](Rules& r) {
         for (int i = 0; i < 3; ++i) r.wheel(false, -120, 1000 + 100 * i);
         r.wheel(false, 120, 2000);
         r.wheel(false, -120, 2100);
         r.wheel(false, 60, 2200);
         r.wheel(false, 120, 3000);
         r.wheel(true, 120, 3100);
       },
       "desktop-scroll v -3 @1200 | desktop-scroll v 1 @3000 | desktop-scroll h 1 @3100"},
      {"wheel clamp",
       [](Rules& r) {
         r.wheel(false, 150 * 120, 1000);
         r.wheel(false, -10 * 120, 1100);
       },
       "desktop-scroll v 90 @1100"},
      {"paused",
       [](Rules& r) {
         r.button_down("left", 1, 1, 1000);
         r.set_paused(true);
         r.button_up("left", 1010);
         click(r, "left", 2, 2, 1100);
         r.key_down(letter('x'), 1200);
         r.wheel(false, 120, 1300);
         r.set_paused(false);
         click(r, "left", 3, 3, 2000);
       },
       "desktop-click 3,3 left:1 @2020"},
  };
  for (const auto& c : cases) {
    Rules rules;
    c.events(rules);
    EXPECT_EQ(shown(rules.take_all()), c.steps) << c.what;
  }
}

TEST(DesktopRules, PollsCloseIdleRunsAndTakeWhatWaits) {
  Rules rules;
  click(rules, "left", 5, 5, 1000);
  rules.key_down(letter('a'), 1100);
  // A run 100 ms old stays open; the click is taken, and the next click starts anew.
  EXPECT_EQ(shown(rules.take(1200).steps), "desktop-click 5,5 left:1 @1020");
  // A press closes the run.
  click(rules, "left", 5, 5, 1250);
  EXPECT_EQ(shown(rules.take(1300).steps), "desktop-type text a @1100 | desktop-click 5,5 left:1 @1270");
  rules.wheel(false, 120, 1400);
  EXPECT_EQ(shown(rules.take(1500).steps), "");
  EXPECT_EQ(shown(rules.take(2100).steps), "desktop-scroll v 1 @1400");
}

TEST(DesktopRules, TheStepLimitStoresAnErrorAndKeepsTheSteps) {
  Rules rules;
  for (int i = 0; i < 2001; ++i) rules.key_down(special("tab"), 1000 + i);
  auto taken = rules.take(5000);
  ASSERT_TRUE(taken.error);
  EXPECT_EQ(*taken.error, "桌面录制步骤超过 2000，已停止记录");
  EXPECT_EQ(rules.take_all().size(), 2000u);
  // 10001 characters in one burst: a step of 10000 and a run of one.
  Rules typing;
  DesktopKey x = letter('x');
  for (int i = 0; i < 10001; ++i) typing.key_down(x, 1000);
  auto steps = typing.take_all();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].text.size(), 10000u);
  EXPECT_EQ(steps[1].text, "x");
}

}  // namespace
}  // namespace halcyra::rpa_triggers
