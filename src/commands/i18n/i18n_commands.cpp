#include "commands/i18n/i18n_commands.hpp"
#include "app/blocking.hpp"

#include "app/app.hpp"
#include "app/errors.hpp"
#include "commands/i18n/i18n_settings.hpp"
#include "db/database.hpp"

namespace halcyra::commands::i18n {

namespace {

inline constexpr const char* kLanguageChangedEvent = "i18n:language-changed";

json::Json get_system_language(ipc::Call&) {
  json::Json out = json::Json::object();
  out["success"] = true;
  out["language"] = resolve_system_language();
  return out;
}

json::Json get_i18n_settings(ipc::Call& call) {
  I18nSettings settings = app::run_blocking(call.app, [] {
    try {
      return db::with_database([](db::Connection& db) { return load_settings(db); });
    } catch (const db::SqliteError& e) {
      throw app::AppError::database(e.what());
    }
  });
  json::Json out = json::Json::object();
  out["success"] = true;
  out["settings"] = to_json(settings);
  return out;
}

json::Json save_i18n_settings(ipc::Call& call) {
  SaveRequest request;
  request.language = call.args.get<std::optional<std::string>>("language");
  request.follow_system_language = call.args.get<std::optional<bool>>("followSystemLanguage");
  request.fallback_language = call.args.get<std::optional<std::string>>("fallbackLanguage");
  app::App& app = call.app;
  return app::run_blocking(app, [&app, request = std::move(request)] {
    I18nSettings settings = effective_settings(request, resolve_system_language());
    try {
      db::with_database([&](db::Connection& db) {
        store_settings(db, settings);
        // Emitted while the save still holds the database, so every window hears of the
        // change before the caller's answer arrives.
        app.emit(kLanguageChangedEvent, json::Json(settings.language));
        return 0;
      });
    } catch (const db::SqliteError& e) {
      throw app::AppError::database(e.what());
    }
    return json::Json{{"success", true}};
  });
}

}  // namespace

void register_i18n_commands(ipc::CommandTable& table) {
  table.bind("get_system_language", get_system_language);
  table.bind("get_i18n_settings", get_i18n_settings);
  table.bind("save_i18n_settings", save_i18n_settings);
}

}  // namespace halcyra::commands::i18n
