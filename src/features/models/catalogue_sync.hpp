// The catalogue's synchronisation with the model service: fetch the list with the user's
// token, merge it into ai_models_v2 keeping the user's enabled flags, drop what the service no
// longer lists, clear a selection whose model is gone. A failed synchronisation is logged and
// the stored catalogue answers instead.
#pragma once

#include <optional>
#include <string>

#include "db/connection.hpp"
#include "features/models/catalogue.hpp"

namespace halcyra::models {

inline constexpr const char* kCataloguePath = "/api/v1/ai-model-list/models";

// The providers array (data.data) of the service's answer; throws util::Error with the
// synchronisation's failure texts.
json::Json fetch_catalogue(const std::string& base_url, const std::string& access_token);

// Writes the providers' models, deletes the models not listed (unless none was usable) and
// clears a selection that points at no row. Throws SqliteError of the first failure; the rows
// written before it stay.
void merge_catalogue(db::Connection& db, const json::Json& providers);

// The whole command: the synchronisation when a token is given, then the stored list and
// selection. Throws AppError only when that final list fails.
CatalogueWithSelection sync_and_list_all_ai_models(const std::optional<std::string>& access_token);

}  // namespace halcyra::models
