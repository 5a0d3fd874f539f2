#include <gtest/gtest.h>

#include <cstdlib>

#include "features/i18n/i18n_settings.hpp"
#include "db/database.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::i18n {
namespace {

using testing::TestApp;

// Sets the locale variables the lookup reads; an empty value unsets the variable.
void set_locale(const char* language, const char* lc_all, const char* lc_messages,
                const char* lang) {
  std::pair<const char*, const char*> vars[] = {
      {"LANGUAGE", language}, {"LC_ALL", lc_all}, {"LC_MESSAGES", lc_messages}, {"LANG", lang}};
  for (auto [name, value] : vars) {
    if (*value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
}

TEST(SystemLanguage, MapsTheFirstTwoLettersToOneOfEightCodes) {
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {
      {"zh-TW", "zh-CN"},       {"zh-Hant-HK", "zh-CN"}, {"ES-MX", "es-ES"}, {"pt-BR", "en-US"},
      {"ja_JP.UTF-8", "ja-JP"}, {"fr", "fr-FR"},         {"de_AT", "de-DE"}, {"ko", "ko-KR"},
      {"ru_RU", "ru-RU"},       {"z", "en-US"},          {"", "en-US"},      {"C.UTF-8", "en-US"},
  };
  for (const auto& c : cases) EXPECT_EQ(language_code_for(c.name), c.code) << c.name;
}

TEST(SystemLanguage, ReadsLanguageThenLcAllThenLcMessagesThenLang) {
  set_locale("de_DE:fr_FR", "ja_JP.UTF-8", "ko_KR", "ru_RU");
  EXPECT_EQ(preferred_ui_language(), "de_DE");
  set_locale("", "ja_JP.UTF-8", "ko_KR", "ru_RU");
  EXPECT_EQ(resolve_system_language(), "ja-JP");
  set_locale("", "", "ko_KR", "ru_RU");
  EXPECT_EQ(resolve_system_language(), "ko-KR");
  set_locale("", "", "", "ru_RU.UTF-8");
  EXPECT_EQ(resolve_system_language(), "ru-RU");
  set_locale("", "", "", "");
  EXPECT_EQ(resolve_system_language(), "en-US");
}

TEST(I18nCommands, FreshDataFolderAnswersTheSystemDefaultsAndWritesNothing) {
  set_locale("", "", "", "zh_CN.UTF-8");
  TestApp t;
  EXPECT_EQ(t.invoke("get_system_language").dump(), R"({"success":true,"language":"zh-CN"})");
  EXPECT_EQ(t.invoke("get_i18n_settings").dump(),
            R"({"success":true,"settings":{"language":"zh-CN","followSystemLanguage":true,)"
            R"("fallbackLanguage":"en-US"}})");
  auto rows = db::with_database([](db::Connection& db) {
    return db.query_value<std::int64_t>("SELECT COUNT(*) FROM i18n_settings");
  });
  EXPECT_EQ(rows, 0);
}

TEST(I18nCommands, SavingEmitsTheBareLanguageAndStoresTheEffectiveSettings) {
  set_locale("", "", "", "de_DE.UTF-8");
  struct Case {
    json::Json args;
    std::string stored;  // the settings object a later get answers
  } cases[] = {
      {{{"language", "fr-FR"}, {"followSystemLanguage", true}},
       R"({"language":"de-DE","followSystemLanguage":true,"fallbackLanguage":"en-US"})"},
      {json::Json::object(),
       R"({"language":"de-DE","followSystemLanguage":false,"fallbackLanguage":"en-US"})"},
      {{{"language", "ja-JP"}, {"followSystemLanguage", false}, {"fallbackLanguage", "zh-CN"}},
       R"({"language":"ja-JP","followSystemLanguage":false,"fallbackLanguage":"zh-CN"})"},
      {{{"language", ""}, {"followSystemLanguage", nullptr}},
       R"({"language":"","followSystemLanguage":false,"fallbackLanguage":"en-US"})"},
  };
  for (const auto& c : cases) {
    TestApp t;
    auto saved = t.invoke("save_i18n_settings", c.args);
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.dump(), R"({"success":true})");
    auto event = t.events().wait_for("i18n:language-changed");
    ASSERT_TRUE(event);
    auto stored = json::parse(c.stored);
    EXPECT_EQ(event->payload, json::dump(stored["language"]));
    EXPECT_EQ(t.invoke("get_i18n_settings").value["settings"], stored) << json::dump(c.args);
  }
}

TEST(I18nCommands, TwoSavesKeepOneRowWithTheFirstCreationTime) {
  TestApp t;
  ASSERT_TRUE(t.invoke("save_i18n_settings", {{"language", "fr-FR"}}).ok);
  db::with_database([](db::Connection& db) {
    return db.execute("UPDATE i18n_settings SET created_at = '2001-01-01 00:00:00'");
  });
  ASSERT_TRUE(t.invoke("save_i18n_settings", {{"language", "ko-KR"}}).ok);
  auto row = db::with_database([](db::Connection& db) {
    return db
        .prepare(
            "SELECT COUNT(*), MAX(language), MAX(created_at), MAX(updated_at) "
            "FROM i18n_settings")
        .query_row([](const db::Row& r) {
          return std::make_tuple(r.get<std::int64_t>(0), r.get<std::string>(1),
                                 r.get<std::string>(2), r.get<std::string>(3));
        });
  });
  EXPECT_EQ(std::get<0>(row), 1);
  EXPECT_EQ(std::get<1>(row), "ko-KR");
  EXPECT_EQ(std::get<2>(row), "2001-01-01 00:00:00");
  EXPECT_EQ(std::get<3>(row).back(), 'Z');
}

TEST(I18nCommands, IllTypedArgumentIsRefusedWithoutStoringOrEmitting) {
  TestApp t;
  auto r = t.invoke("save_i18n_settings", {{"language", 5}});
  EXPECT_EQ(r.error,
            "invalid args `language` for command `save_i18n_settings`: invalid type: integer "
            "`5`, expected a string");
  auto flag = t.invoke("save_i18n_settings", {{"followSystemLanguage", "true"}});
  EXPECT_FALSE(flag.ok);
  EXPECT_FALSE(t.events().wait_for("i18n:language-changed", std::chrono::milliseconds(100)));
  EXPECT_EQ(t.invoke("get_i18n_settings").value["settings"]["followSystemLanguage"], true);
}

TEST(I18nCommands, ANonIntegerFollowFlagIsADatabaseError) {
  TestApp t;
  db::with_database([](db::Connection& db) {
    return db.execute(
        "INSERT INTO i18n_settings (user_id, language, follow_system_language) "
        "VALUES ('default', 'fr-FR', 'yes')");
  });
  auto r = t.invoke("get_i18n_settings");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Database error: ", 0), 0u) << r.error;
}

}  // namespace
}  // namespace halcyra::i18n
