// Synthetic pointer and keyboard input on the X11 desktop through XTest. Keys and buttons
// pressed and not yet released are remembered and released when the synthesizer goes, so a
// viewer that leaves in the middle of a key press leaves nothing held down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace halcyra::platform {

enum class PointerButton { left, middle, right };

class XInputSynth {
 public:
  // Opens the display that DISPLAY names and checks that it offers XTest. Throws util::Error.
  XInputSynth();
  ~XInputSynth();
  XInputSynth(const XInputSynth&) = delete;
  XInputSynth& operator=(const XInputSynth&) = delete;

  // Each throws util::Error with the server's error text.
  void move_to(std::int32_t x, std::int32_t y);
  void button(PointerButton which, bool down);
  // Whole wheel notches; positive scrolls down, toward the user.
  void scroll(int notches);
  // Whole notches of the sideways wheel (buttons 6 and 7); positive scrolls right.
  void scroll_sideways(int notches);
  // A key by its X keysym (XK_Return, ...), or a Unicode character by its code point.
  void keysym(unsigned long keysym, bool down);
  void character(char32_t code_point, bool down);
  // Types UTF-8 text, character by character; line ends as Return.
  void type_text(const std::string& utf8);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The X keysym of a Unicode character: Latin-1 as itself, the rest in the Unicode keysym range.
unsigned long keysym_of_character(char32_t code_point);

}  // namespace halcyra::platform
