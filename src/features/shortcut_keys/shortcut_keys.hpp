// The shortcut-key settings: the rows of the table shortcut_keys, one per fixed action,
// listed, changed and reset for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelopes.hpp"
#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::shortcut_keys {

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

struct ShortcutKeyList {
  bool success = true;
  std::vector<ShortcutKeyRow> data;
};

// Ordered by category, then action name.
std::vector<ShortcutKeyRow> list_rows(db::Connection& db);

// The answer to a change that may not be stored (failed, with the refusal text), or ok when
// it may. Takes the texts as given (they are trimmed here).
app::ErrorReply check_update(std::string_view action_key, std::string_view shortcut);

// True when the trimmed shortcut has no piece that is not a modifier word.
bool has_only_modifiers(std::string_view shortcut);

// Writes the trimmed shortcut and the flag of the row with the trimmed key (no row: nothing).
void update_row(db::Connection& db, std::string_view action_key, std::string_view shortcut,
                bool enabled);

// Puts the row's default back and answers ok; failed with the refusal text when the key is
// empty or there is no usable default.
app::ErrorReply reset_row(db::Connection& db, std::string_view action_key);

inline constexpr const char* kEmptyActionKeyText = "action_key 不能为空";
inline constexpr const char* kEmptyShortcutText = "current_shortcut 不能为空";
inline constexpr const char* kModifiersOnlyText = "快捷键不能只包含修饰键（需要包含一个普通按键）";
inline constexpr const char* kNoDefaultText = "default_shortcut 为空，无法恢复默认";

}  // namespace halcyra::shortcut_keys

HALCYRA_RECORD(halcyra::shortcut_keys::ShortcutKeyRow, "ShortcutKeyRow",
               field("id", &T::id), field("action_key", &T::action_key),
               field("action_name", &T::action_name), field("category", &T::category),
               field("default_shortcut", &T::default_shortcut),
               field("current_shortcut", &T::current_shortcut),
               field("description", &T::description), field("enabled", &T::enabled),
               field("created_at", &T::created_at), field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::shortcut_keys::ShortcutKeyList, "ShortcutKeyList",
               field("success", &T::success), field("data", &T::data));
