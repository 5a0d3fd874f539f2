// System-wide keyboard shortcuts: the global-shortcut plug-in of the desktop framework, on
// Linux as X11 key grabs on the root window.
//
// A shortcut text is words joined by "+": modifiers (Control/Ctrl, Alt/Option, Shift,
// Super/Meta/Command/Cmd; CommandOrControl/CmdOrCtrl is Control here) and exactly one key
// (a letter, a digit, F1-F24, Space, Enter/Return, Tab, Escape, arrows, editing keys,
// punctuation; "KeyS" and "Digit3" forms too). Words are matched without regard to case.
//
// All X calls run on one thread owned by the service; grabs are made for the NumLock and
// CapsLock variants too, so a shortcut works whatever the lock keys' state. The handler runs
// on that thread for every press and every release of the combination (a key held down and
// repeated by the keyboard is one press); it should return quickly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halcyra::platform {

class GlobalShortcutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Shortcut {
  static constexpr std::uint32_t kShift = 1;
  static constexpr std::uint32_t kControl = 2;
  static constexpr std::uint32_t kAlt = 4;
  static constexpr std::uint32_t kSuper = 8;

  std::uint32_t modifiers = 0;
  std::string key;           // the key's canonical name: "S", "F5", "Space", ...
  unsigned long keysym = 0;  // its X key symbol

  // "Control+Alt+S": modifiers in the order Control, Alt, Shift, Super, then the key.
  std::string text() const;
  bool operator==(const Shortcut& other) const {
    return modifiers == other.modifiers && keysym == other.keysym;
  }
};

// Throws GlobalShortcutError naming the word it cannot use.
Shortcut parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

class GlobalShortcuts {
 public:
  // display_name: an X display such as ":5"; empty takes DISPLAY from the environment when
  // the first shortcut is registered.
  explicit GlobalShortcuts(std::string display_name = {});
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Fails when there is no display, the key has no key code, the shortcut is registered
  // already, or another program holds the combination.
  void register_shortcut(const Shortcut& shortcut, ShortcutHandler handler);
  // Fails when the shortcut is not registered.
  void unregister_shortcut(const Shortcut& shortcut);
  bool is_registered(const Shortcut& shortcut);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::platform
