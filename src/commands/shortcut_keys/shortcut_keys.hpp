// The shortcut-key settings: the rows of the table shortcut_keys, one per fixed action,
// listed, changed and reset for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "json/json.hpp"

namespace halcyra::commands::shortcut_keys {

struct ShortcutKeyRow {
  std::int64_t id = 0;
  std::string action_key;
  std::string action_name;
  std::string category;
  std::optional<std::string> default_shortcut;
  std::string current_shortcut;
  std::optional<std::string> description;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
};

json::Json to_json(const ShortcutKeyRow& row);

// Ordered by category, then action name.
std::vector<ShortcutKeyRow> list_rows(db::Connection& db);

// The refusal text for a change, or nothing when it may be stored. Takes the texts as given
// (they are trimmed here).
std::optional<std::string> check_update(std::string_view action_key, std::string_view shortcut);

// True when the trimmed shortcut has no piece that is not a modifier word.
bool has_only_modifiers(std::string_view shortcut);

// Writes the trimmed shortcut and the flag of the row with the trimmed key (no row: nothing).
void update_row(db::Connection& db, std::string_view action_key, std::string_view shortcut,
                bool enabled);

// Puts the row's default back; the refusal text when there is no usable default.
std::optional<std::string> reset_row(db::Connection& db, std::string_view action_key);

inline constexpr const char* kEmptyActionKeyText = "action_key 不能为空";
inline constexpr const char* kEmptyShortcutText = "current_shortcut 不能为空";
inline constexpr const char* kModifiersOnlyText = "快捷键不能只包含修饰键（需要包含一个普通按键）";
inline constexpr const char* kNoDefaultText = "default_shortcut 为空，无法恢复默认";

}  // namespace halcyra::commands::shortcut_keys
