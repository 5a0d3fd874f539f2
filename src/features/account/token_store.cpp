#include "features/account/token_store.hpp"

#include "app/app.hpp"
#include "net/http/executor.hpp"
#include "util/text.hpp"

namespace halcyra::account {
namespace {

bool is_blank(const std::string& text) {
  return util::trim_unicode(text).empty();
}

}  // namespace

AuthTokenStore::AuthTokenStore(app::App& app) {
  net::http::AccountAuthorization::of(app).set_provider([this] { return authorization_header(); });
}

AuthTokenStore& AuthTokenStore::of(app::App& app) {
  return app.state_or_make<AuthTokenStore>(app);
}

void AuthTokenStore::set(const std::optional<std::string>& access_token,
                         const std::optional<std::string>& token_type) {
  auto guard = state_.lock_or_reject(kAuthLockText);
  if (access_token && !is_blank(*access_token))
    guard->access_token = *access_token;
  else
    guard->access_token.reset();
  if (token_type && !is_blank(*token_type)) guard->token_type = *token_type;
}

void AuthTokenStore::clear() {
  auto guard = state_.lock_or_reject(kAuthLockText);
  guard->access_token.reset();
  guard->token_type = "Bearer";
}

std::optional<std::string> AuthTokenStore::authorization_header() {
  auto guard = state_.try_lock_value();
  if (!guard || !(*guard)->access_token) return std::nullopt;
  std::string scheme(util::trim_unicode((*guard)->token_type));
  if (scheme.size() == 6 && util::to_ascii_lower(scheme) == "bearer") scheme = "Bearer";
  return scheme + " " + *(*guard)->access_token;
}

}  // namespace halcyra::account
