#include "features/i18n/commands.hpp"

#include "app/app.hpp"
#include "app/envelopes.hpp"
#include "features/i18n/i18n_settings.hpp"
#include "db/job.hpp"

namespace halcyra::i18n {

namespace {

inline constexpr const char* kLanguageChangedEvent = "i18n:language-changed";

json::Json get_system_language(ipc::Call&) {
  return json::encode(SystemLanguageReply{true, resolve_system_language()});
}

json::Json get_i18n_settings(ipc::Call& call) {
  I18nSettings settings =
      db::run_database_job(call.app, [](db::Connection& db) { return load_settings(db); });
  return json::encode(I18nSettingsReply{true, std::move(settings)});
}

json::Json save_i18n_settings(ipc::Call& call, std::optional<std::string> language,
                              std::optional<bool> follow_system_language,
                              std::optional<std::string> fallback_language) {
  SaveRequest request{std::move(language), follow_system_language, std::move(fallback_language)};
  app::App& app = call.app;
  return db::run_database_job(app, [&app, request = std::move(request)](db::Connection& db) {
    I18nSettings settings = effective_settings(request, resolve_system_language());
    store_settings(db, settings);
    // Emitted while the save still holds the database, so every window hears of the change
    // before the caller's answer arrives.
    app.emit(kLanguageChangedEvent, json::Json(settings.language));
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

}  // namespace

void register_i18n_commands(ipc::CommandTable& table) {
  table.bind("get_system_language", ipc::reads<>(), get_system_language);
  table.bind("get_i18n_settings", ipc::reads<>(), get_i18n_settings);
  table.bind("save_i18n_settings",
             ipc::reads<std::optional<std::string>, std::optional<bool>,
                        std::optional<std::string>>("language", "followSystemLanguage",
                                                    "fallbackLanguage"),
             save_i18n_settings);
}

}  // namespace halcyra::i18n
