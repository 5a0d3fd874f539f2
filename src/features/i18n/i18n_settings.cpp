#include "features/i18n/i18n_settings.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "util/text.hpp"

namespace halcyra::i18n {

std::string language_code_for(std::string_view preferred_language) {
  std::string lower = util::to_ascii_lower(preferred_language);
  if (lower.size() < 2) return "en-US";
  static constexpr std::array<std::pair<std::string_view, const char*>, 7> kCodes{{
      {"zh", "zh-CN"},
      {"ja", "ja-JP"},
      {"fr", "fr-FR"},
      {"de", "de-DE"},
      {"es", "es-ES"},
      {"ko", "ko-KR"},
      {"ru", "ru-RU"},
  }};
  std::string_view prefix = std::string_view(lower).substr(0, 2);
  for (const auto& [letters, code] : kCodes)
    if (prefix == letters) return code;
  return "en-US";
}

std::string preferred_ui_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view text(value);
    if (std::string_view(name) == "LANGUAGE") text = text.substr(0, text.find(':'));
    if (!text.empty()) return std::string(text);
  }
  return {};
}

std::string resolve_system_language() {
  return language_code_for(preferred_ui_language());
}

I18nSettings load_settings(db::Connection& db) {
  db::Statement statement = db.prepare(
      "SELECT language, follow_system_language, fallback_language "
      "FROM i18n_settings WHERE user_id = 'default'");
  auto stored = statement.query_optional([](const db::Row& row) {
    return I18nSettings{row.get<std::string>(0), row.get<std::int64_t>(1) != 0,
                        row.get<std::string>(2)};
  });
  if (stored) return *stored;
  return I18nSettings{resolve_system_language(), true, "en-US"};
}

I18nSettings effective_settings(const SaveRequest& request, const std::string& system_language) {
  I18nSettings settings;
  settings.follow_system_language = request.follow_system_language.value_or(false);
  settings.language = settings.follow_system_language ? system_language
                                                      : request.language.value_or(system_language);
  settings.fallback_language = request.fallback_language.value_or("en-US");
  return settings;
}

void store_settings(db::Connection& db, const I18nSettings& settings) {
  db.execute(
      "INSERT INTO i18n_settings (user_id, language, follow_system_language, fallback_language, "
      "updated_at) "
      "VALUES ('default', ?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
      "ON CONFLICT(user_id) DO UPDATE SET "
      "language = excluded.language, "
      "follow_system_language = excluded.follow_system_language, "
      "fallback_language = excluded.fallback_language, "
      "updated_at = excluded.updated_at",
      settings.language, settings.follow_system_language ? 1 : 0, settings.fallback_language);
}

}  // namespace halcyra::i18n
