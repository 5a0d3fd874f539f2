#include "features/shortcut_keys/shortcut_keys.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace halcyra::shortcut_keys {

std::vector<ShortcutKeyRow> list_rows(db::Connection& db) {
  db::Statement statement = db.prepare(
      "SELECT id, action_key, action_name, category, default_shortcut, current_shortcut,\n"
      "description, enabled, created_at, updated_at\n"
      "FROM shortcut_keys\n"
      "ORDER BY category ASC, action_name ASC");
  return statement.query_map([](const db::Row& r) {
    ShortcutKeyRow row;
    row.id = r.get<std::int64_t>(0);
    row.action_key = r.get<std::string>(1);
    row.action_name = r.get<std::string>(2);
    row.category = r.get<std::string>(3);
    row.default_shortcut = r.get<std::optional<std::string>>(4);
    row.current_shortcut = r.get<std::string>(5);
    row.description = r.get<std::optional<std::string>>(6);
    row.enabled = r.get<std::int64_t>(7) != 0;
    row.created_at = r.get<std::string>(8);
    row.updated_at = r.get<std::string>(9);
    return row;
  });
}

bool has_only_modifiers(std::string_view shortcut) {
  static constexpr std::array<std::string_view, 11> kModifiers{
      "Cmd",    "Alt",     "Ctrl",    "Meta",      "Shift",           "Super",
      "Option", "Command", "Control", "CmdOrCtrl", "CommandOrControl"};
  for (std::string_view piece : util::split(shortcut, '+')) {
    piece = util::trim_unicode(piece);
    if (!piece.empty() &&
        std::find(kModifiers.begin(), kModifiers.end(), piece) == kModifiers.end())
      return false;
  }
  return true;
}

app::ErrorReply check_update(std::string_view action_key, std::string_view shortcut) {
  std::string_view key = util::trim_unicode(action_key);
  if (key.empty()) return app::ErrorReply::fail(kEmptyActionKeyText);
  std::string_view text = util::trim_unicode(shortcut);
  if (text.empty()) return app::ErrorReply::fail(kEmptyShortcutText);
  // The recording actions may be held modifiers alone (the default of one is "Option").
  bool modifiers_allowed = key == "record_audio_toggle" || key == "record_audio_press_hold";
  if (!modifiers_allowed && has_only_modifiers(text))
    return app::ErrorReply::fail(kModifiersOnlyText);
  return app::ErrorReply::ok();
}

void update_row(db::Connection& db, std::string_view action_key, std::string_view shortcut,
                bool enabled) {
  db.execute(
      "UPDATE shortcut_keys\n"
      "SET current_shortcut = ?1, enabled = ?2,\n"
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
      "WHERE action_key = ?3",
      util::trim_unicode(shortcut), enabled ? 1 : 0, util::trim_unicode(action_key));
}

app::ErrorReply reset_row(db::Connection& db, std::string_view action_key) {
  std::string_view key = util::trim_unicode(action_key);
  if (key.empty()) return app::ErrorReply::fail(kEmptyActionKeyText);
  std::optional<std::string> default_shortcut;
  try {
    default_shortcut =
        db.query_optional_value<std::optional<std::string>>(
              "SELECT default_shortcut FROM shortcut_keys WHERE action_key = ?1", key)
            .value_or(std::nullopt);
  } catch (const db::SqliteError&) {
    // A failing lookup is a missing default, never a database error.
    return app::ErrorReply::fail(kNoDefaultText);
  }
  if (!default_shortcut || default_shortcut->empty()) return app::ErrorReply::fail(kNoDefaultText);
  db.execute(
      "UPDATE shortcut_keys\n"
      "SET current_shortcut = ?1,\n"
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
      "WHERE action_key = ?2",
      *default_shortcut, key);
  return app::ErrorReply::ok();
}

}  // namespace halcyra::shortcut_keys
