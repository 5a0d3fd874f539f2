#include "features/rpa_triggers/hotkeys.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/global_shortcuts/shortcut_plugin.hpp"
#include "features/rpa_triggers/schedule.hpp"
#include "features/rpa_triggers/timers.hpp"
#include "platform/desktop/global_shortcut.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa_triggers {

namespace {

constexpr const char* kUnavailable = "热键队列不可用";

std::string canonical_piece(std::string_view piece) {
  std::string lower = util::to_ascii_lower(piece);
  if (lower == "ctrl" || lower == "control") return "Ctrl";
  if (lower == "alt" || lower == "option") return "Alt";
  if (lower == "shift") return "Shift";
  if (lower == "cmd" || lower == "win" || lower == "meta" || lower == "super" ||
      lower == "command")
    return "Super";
  if (!lower.empty() && lower[0] >= 'a' && lower[0] <= 'z')
    lower[0] = static_cast<char>(lower[0] - 32);
  return lower;
}

platform::Shortcut parse_or_fail(const std::string& normalized) {
  try {
    return platform::parse_shortcut(normalized);
  } catch (const std::exception& e) {
    throw util::Error(std::string("热键格式不合法：") + app::failure_text(e));
  }
}

}  // namespace

std::string normalize_hotkey(std::string_view keys) {
  std::string_view trimmed = util::trim_unicode(keys);
  if (trimmed.empty()) throw util::Error("热键不能为空");
  std::vector<std::string> pieces;
  std::string current;
  auto flush = [&] {
    std::string_view piece = util::trim_unicode(current);
    if (!piece.empty()) pieces.push_back(canonical_piece(piece));
    current.clear();
  };
  for (char c : trimmed) {
    if (c == '+' || c == ',' || c == ' ') flush();
    else current.push_back(c);
  }
  flush();
  if (pieces.empty() || pieces.size() > 4) throw util::Error("热键格式示例：Ctrl+Shift+R");
  std::string out;
  for (const auto& piece : pieces) out += (out.empty() ? "" : "+") + piece;
  return out;
}

HotkeyTriggers& HotkeyTriggers::of(app::App& app) { return app.state_or_make<HotkeyTriggers>(); }

void HotkeyTriggers::register_trigger(app::App& app, const std::string& workflow_id,
                                      const std::string& keys) {
  check_workflow_id(workflow_id);
  std::string normalized = normalize_hotkey(keys);
  platform::Shortcut shortcut = parse_or_fail(normalized);
  bool taken = false;
  {
    auto list = registered_.lock_or_reject(kUnavailable);
    taken = std::find(list->begin(), list->end(), normalized) != list->end();
    if (!taken) list->push_back(normalized);
  }
  // Thrown with the lock released: a failure inside it would leave the list unusable.
  if (taken) throw util::Error("热键 " + normalized + " 已注册");
  try {
    global_shortcuts::shortcut_plugin(app).register_shortcut(
        shortcut, [&app, workflow_id](const platform::Shortcut&, platform::ShortcutState state) {
          if (state == platform::ShortcutState::Pressed) fire_trigger(app, workflow_id);
        });
  } catch (const std::exception& e) {
    if (auto list = registered_.try_lock_value()) std::erase(**list, normalized);
    throw util::Error(std::string("注册热键失败：") + app::failure_text(e));
  }
}

void HotkeyTriggers::unregister_trigger(app::App& app, const std::string& keys) {
  std::string normalized = normalize_hotkey(keys);
  platform::Shortcut shortcut = parse_or_fail(normalized);
  try {
    global_shortcuts::shortcut_plugin(app).unregister_shortcut(shortcut);
  } catch (const std::exception& e) {
    throw util::Error(std::string("解除热键失败：") + app::failure_text(e));
  }
  auto list = registered_.lock_or_reject(kUnavailable);
  std::erase(*list, normalized);
}

void HotkeyTriggers::release_if_registered(app::App& app, const std::string& keys) {
  std::string normalized;
  try {
    normalized = normalize_hotkey(keys);
  } catch (const util::Error&) {
    return;  // never registered
  }
  {
    auto list = registered_.lock_or_reject(kUnavailable);
    if (std::find(list->begin(), list->end(), normalized) == list->end()) return;
  }
  unregister_trigger(app, keys);
}

std::vector<std::string> HotkeyTriggers::registered() {
  return *registered_.lock_or_reject(kUnavailable);
}

}  // namespace halcyra::rpa_triggers
