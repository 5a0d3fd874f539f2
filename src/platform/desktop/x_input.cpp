#include "platform/desktop/x_input.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/desktop/x11_connection.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::platform {

#define HALCYRA_XTST(name) HALCYRA_LAZY_FUNCTION(xtst_library(), name)

unsigned long keysym_of_character(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000UL | static_cast<unsigned long>(c);
}

struct XInputSynth::State {
  X11Connection connection;
  int min_keycode = 0;
  int max_keycode = 0;
  int per_keycode = 0;
  std::vector<KeySym> map;  // the keyboard map, per_keycode keysyms per keycode from min
  std::vector<KeyCode> scratch;  // keycodes without symbols, lent to characters not on the map
  std::size_t next_scratch = 0;
  std::set<KeyCode> scratch_used;
  std::set<KeyCode> held_keys;
  std::set<unsigned> held_buttons;

  KeySym at(int keycode, int level) const {
    return map[static_cast<std::size_t>(keycode - min_keycode) * per_keycode + level];
  }

  void load_map() {
    Display* d = connection.display();
    HALCYRA_X(XDisplayKeycodes)(d, &min_keycode, &max_keycode);
    KeySym* syms = HALCYRA_X(XGetKeyboardMapping)(d, static_cast<KeyCode>(min_keycode),
                                                  max_keycode - min_keycode + 1, &per_keycode);
    if (!syms) throw util::Error("读取键盘映射失败");
    map.assign(syms, syms + static_cast<std::size_t>(max_keycode - min_keycode + 1) * per_keycode);
    HALCYRA_X(XFree)(syms);
    for (int k = max_keycode; k >= min_keycode; --k) {
      bool empty = true;
      for (int l = 0; l < per_keycode && empty; ++l) empty = at(k, l) == NoSymbol;
      if (empty) scratch.push_back(static_cast<KeyCode>(k));
    }
  }

  // A keycode that gives the keysym without Shift: the keyboard's own, else a spare one
  // mapped to it for the purpose.
  KeyCode keycode_for(KeySym keysym) {
    for (int k = min_keycode; k <= max_keycode; ++k)
      if (at(k, 0) == keysym) return static_cast<KeyCode>(k);
    if (scratch.empty()) throw util::Error("键盘映射没有空位");
    KeyCode code = 0;
    for (std::size_t tries = 0; tries < scratch.size(); ++tries) {
      code = scratch[next_scratch++ % scratch.size()];
      if (!held_keys.count(code)) break;
    }
    std::vector<KeySym> entry(static_cast<std::size_t>(per_keycode), NoSymbol);
    entry[0] = keysym;
    if (per_keycode > 1) entry[1] = keysym;
    connection.checked("改键盘映射失败", [&] {
      HALCYRA_X(XChangeKeyboardMapping)(connection.display(), code, per_keycode, entry.data(), 1);
    });
    std::copy(entry.begin(), entry.end(),
              map.begin() + static_cast<std::ptrdiff_t>(code - min_keycode) * per_keycode);
    scratch_used.insert(code);
    return code;
  }

  void key(KeyCode code, bool down) {
    connection.checked("XTest 按键失败", [&] {
      HALCYRA_XTST(XTestFakeKeyEvent)(connection.display(), code, down ? True : False, CurrentTime);
    });
    if (down)
      held_keys.insert(code);
    else
      held_keys.erase(code);
  }

  void button(unsigned number, bool down) {
    connection.checked("XTest 按键失败", [&] {
      HALCYRA_XTST(XTestFakeButtonEvent)(connection.display(), number, down ? True : False,
                                         CurrentTime);
    });
    if (down)
      held_buttons.insert(number);
    else
      held_buttons.erase(number);
  }

  ~State() {
    if (connection.lost()) return;
    Display* d = connection.display();
    for (KeyCode code : held_keys) HALCYRA_XTST(XTestFakeKeyEvent)(d, code, False, CurrentTime);
    for (unsigned b : held_buttons) HALCYRA_XTST(XTestFakeButtonEvent)(d, b, False, CurrentTime);
    // Spare keycodes lent to characters get their empty mapping back.
    std::vector<KeySym> empty(static_cast<std::size_t>(per_keycode), NoSymbol);
    for (KeyCode code : scratch_used)
      HALCYRA_X(XChangeKeyboardMapping)(d, code, per_keycode, empty.data(), 1);
    HALCYRA_X(XSync)(d, False);
  }
};

XInputSynth::XInputSynth() : state_(std::make_unique<State>()) {
  int event = 0, error = 0, major = 0, minor = 0;
  auto query = HALCYRA_XTST(XTestQueryExtension);
  if (!query || !HALCYRA_XTST(XTestFakeKeyEvent))
    throw util::Error("找不到 XTest 库 libXtst.so.6");
  if (!query(state_->connection.display(), &event, &error, &major, &minor))
    throw util::Error("X 服务器不支持 XTest");
  state_->load_map();
}

XInputSynth::~XInputSynth() = default;

void XInputSynth::move_to(std::int32_t x, std::int32_t y) {
  auto& c = state_->connection;
  c.checked("XTest 移动失败", [&] {
    HALCYRA_XTST(XTestFakeMotionEvent)(c.display(), -1, x, y, CurrentTime);
  });
}

void XInputSynth::button(PointerButton which, bool down) {
  state_->button(which == PointerButton::left ? 1 : which == PointerButton::middle ? 2 : 3, down);
}

void XInputSynth::scroll(int notches) {
  // Buttons 4 and 5 are the wheel's up and down notches.
  const unsigned number = notches > 0 ? 5 : 4;
  for (int i = 0; i < std::abs(notches); ++i) {
    state_->button(number, true);
    state_->button(number, false);
  }
}

void XInputSynth::scroll_sideways(int notches) {
  // Buttons 6 and 7 are the sideways wheel's left and right notches.
  const unsigned number = notches > 0 ? 7 : 6;
  for (int i = 0; i < std::abs(notches); ++i) {
    state_->button(number, true);
    state_->button(number, false);
  }
}

void XInputSynth::keysym(unsigned long keysym, bool down) {
  state_->key(state_->keycode_for(keysym), down);
}

void XInputSynth::character(char32_t code_point, bool down) {
  keysym(keysym_of_character(code_point), down);
}

void XInputSynth::type_text(const std::string& utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = util::decode_utf8(utf8, pos);
    unsigned long sym = c == U'\n' || c == U'\r' ? XK_Return
                        : c == U'\t'              ? XK_Tab
                                                  : keysym_of_character(c);
    keysym(sym, true);
    keysym(sym, false);
  }
}

}  // namespace halcyra::platform
