// The interface language: the operating system's preferred language mapped to one of the
// codes the front end ships, and the user's stored choice (the one row 'default' of the
// table "i18n_settings").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::i18n {

// Maps a language name to a code by its first two letters, lower-cased: zh, ja, fr, de, es,
// ko, ru; anything else (or fewer than two bytes) is "en-US".
std::string language_code_for(std::string_view preferred_language);

// The user's first preferred interface language on this system: the first entry of LANGUAGE
// (a colon-separated list), else LC_ALL, else LC_MESSAGES, else LANG; the first that is set
// and not empty. Empty when none is.
std::string preferred_ui_language();

// language_code_for(preferred_ui_language()), looked up afresh on every call.
std::string resolve_system_language();

struct I18nSettings {
  std::string language;
  bool follow_system_language = false;
  std::string fallback_language;
};

struct I18nSettingsReply {
  bool success = true;
  I18nSettings settings;
};

struct SystemLanguageReply {
  bool success = true;
  std::string language;
};

// The stored row, or the defaults (system language, following it, "en-US") when there is
// none; nothing is written.
I18nSettings load_settings(db::Connection& db);

struct SaveRequest {
  std::optional<std::string> language;
  std::optional<bool> follow_system_language;
  std::optional<std::string> fallback_language;
};

// What a save stores: following the system only when asked to explicitly, the system
// language then (or when no language is given), "en-US" as fallback when none is given.
I18nSettings effective_settings(const SaveRequest& request, const std::string& system_language);

// Upserts the row 'default'.
void store_settings(db::Connection& db, const I18nSettings& settings);

}  // namespace halcyra::i18n

HALCYRA_RECORD(halcyra::i18n::I18nSettings, "I18nSettings",
               field("language", &T::language),
               field("followSystemLanguage", &T::follow_system_language),
               field("fallbackLanguage", &T::fallback_language));
HALCYRA_RECORD(halcyra::i18n::I18nSettingsReply, "I18nSettingsReply",
               field("success", &T::success), field("settings", &T::settings));
HALCYRA_RECORD(halcyra::i18n::SystemLanguageReply, "SystemLanguageReply",
               field("success", &T::success), field("language", &T::language));
