// The desktop recorder's rules: input events, one at a time, become clicks (double and
// triple clicks merged), drags, wheel runs, typing runs, keys and key combinations. Platform
// free: the X11 side (desktop_recorder.cpp) delivers the events with the state lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/rpa_triggers/recorded.hpp"

namespace halcyra::rpa_triggers {

inline constexpr std::size_t kMostWaitingSteps = 2000;
inline constexpr const char* kTooManySteps = "桌面录制步骤超过 2000，已停止记录";

// A key press as the rules need it.
struct DesktopKey {
  std::string special;      // "tab", "enter", "escape", "space", arrows, "delete", "f1".."f12"
  std::string combination;  // the special name, a letter "a".."z" or a main-block digit
  bool backspace = false;
  bool modifier = false;  // Shift, Ctrl, Alt or Super themselves: nothing is recorded
  std::string text;       // what the keyboard layout types (UTF-8), may be empty
  bool ctrl = false, alt = false, shift = false, super = false;
};

class DesktopRecorderRules {
 public:
  void button_down(const std::string& button, std::int32_t x, std::int32_t y, std::int64_t now);
  void pointer_move(std::int32_t x, std::int32_t y);
  void button_up(const std::string& button, std::int64_t now);
  // delta in the system's units, 120 a notch; positive away from the user (or to the right).
  void wheel(bool horizontal, std::int32_t delta, std::int64_t now);
  void key_down(const DesktopKey& key, std::int64_t now);

  // The stored error, or every waiting step (idle runs of 700 ms and more closed first).
  struct Taken {
    std::optional<std::string> error;
    std::vector<RpaRecordedStep> steps;
  };
  Taken take(std::int64_t now);
  // Both runs closed, every waiting step moved out whatever the error.
  std::vector<RpaRecordedStep> take_all();
  void set_paused(bool paused);
  void close_runs();
  // The fresh state a recording starts with.
  void reset();
  // The first error only.
  void fail(const std::string& error);
  bool button_held() const { return button_down_.load(); }

 private:
  struct Press {
    std::string button;
    std::int64_t pressed_at = 0;
    std::int32_t down_x = 0, down_y = 0, last_x = 0, last_y = 0;
    bool dragged = false;
  };
  void push_step(const std::string& kind, const std::string& selector, const std::string& text,
                 std::int64_t at);
  void flush_typed_text();
  void flush_scroll();
  void push_key_step(const std::string& name, std::int64_t now);
  void typed_backspace(std::int64_t now);
  void append_typed_char(char32_t c, std::int64_t now);

  std::vector<RpaRecordedStep> steps_;
  std::string typed_text_;
  std::size_t typed_chars_ = 0;
  std::int64_t last_edit_at_ = 0;
  std::optional<std::string> error_;
  std::optional<Press> press_;
  bool scroll_pending_ = false, scroll_horizontal_ = false;
  std::int32_t notches_ = 0;
  std::int64_t last_wheel_at_ = 0;
  bool paused_ = false;
  std::atomic<bool> button_down_{false};
};

}  // namespace halcyra::rpa_triggers
