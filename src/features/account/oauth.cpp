#include "features/account/oauth.hpp"

#include <algorithm>

#include "features/account/service_client.hpp"
#include "app/app.hpp"
#include "util/error.hpp"

namespace halcyra::account {
namespace {

// The failure texts of one token exchange with the account service.
struct ExchangeTexts {
  const char* request_failed;
  const char* parse_failed;
  const char* refused;
  const char* missing_data;
};

constexpr ExchangeTexts kLoginTexts{
    "exchange token request failed: ", "parse token response failed: ", "exchange token failed: ",
    "missing token response data"};
constexpr ExchangeTexts kRefreshTexts{
    "refresh token request failed: ", "parse refresh token response failed: ",
    "refresh token failed: ", "missing refresh token response data"};

// POSTs body to the path and answers the member "data" of the answer. The body is read as
// JSON before the status is looked at, so a page that is not JSON fails as unreadable.
json::Json exchange_tokens(const AccountServiceSettings& settings, const std::string& path,
                           const json::Json& body, const ExchangeTexts& texts) {
  auto result = post_json(settings.base_url + path, json::dump(body), {},
                          settings.connect_timeout_ms, settings.total_timeout_ms);
  if (result.code != CURLE_OK && !result.head_received)
    throw util::Error(texts.request_failed + result.error);
  if (result.code != CURLE_OK) throw util::Error(texts.parse_failed + result.error);
  json::Json answer;
  try {
    answer = json::parse(result.body);
  } catch (const json::ParseError& e) {
    throw util::Error(texts.parse_failed + std::string(e.what()));
  }
  if (result.status < 200 || result.status > 299)
    throw util::Error(texts.refused + member_text(answer, "message", "unknown error"));
  const json::Json* data = answer.is_object() ? json::find_member(answer, "data") : nullptr;
  if (!data) throw util::Error(texts.missing_data);
  return *data;
}

template <class Record>
void fill_tokens(Record& record, const json::Json& data) {
  record.accessToken = member_text(data, "accessToken");
  record.refreshToken = member_text(data, "refreshToken");
  record.tokenType = member_text(data, "tokenType", "bearer");
  record.expiresIn = member_i64(data, "expiresIn").value_or(3600);
}

OAuthLoginResult login_result_from(const json::Json& data) {
  OAuthLoginResult result;
  fill_tokens(result, data);
  OAuthUser& user = result.user;
  user.userId = member_text(data, "userId");
  user.username = member_text(data, "username");
  user.email = member_string(data, "email");
  user.phone = member_string(data, "phone");
  user.nickname = member_string(data, "nickname");
  user.avatarImageUrl = member_string(data, "avatarImageUrl");
  user.userType = member_string(data, "userType");
  user.verifyType = member_string(data, "verifyType");
  return result;
}

std::optional<std::string> first_pair(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace

std::string build_oauth_login_url(const std::optional<std::string>& state, std::uint16_t port) {
  std::string url = AccountServiceSettings::current().base_url;
  url += "/login?source=ferrowind&protocol=ferrowind&callbackUrl=";
  url += util::percent_encode("http://127.0.0.1:" + std::to_string(port) + "/auth/callback");
  if (state) url += "&state=" + util::percent_encode(*state);
  return url;
}

bool is_allowed_oauth_callback_url(const util::Url& url) {
  if (url.scheme == "ferrowind" || url.scheme == "ferrowind-dev") return true;
  if (url.scheme != "http") return false;
  return (url.host == "127.0.0.1" || url.host == "localhost") &&
         url.path_text() == "/auth/callback";
}

IssuedLoginStates& IssuedLoginStates::of(app::App& app) {
  return app.state_or_make<IssuedLoginStates>();
}

void IssuedLoginStates::remember(const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(states_.begin(), states_.end(), state) != states_.end()) return;
  states_.push_back(state);
  if (states_.size() > kLimit) states_.pop_front();
}

bool IssuedLoginStates::take(const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(states_.begin(), states_.end(), state);
  if (it == states_.end()) return false;
  states_.erase(it);
  return true;
}

PendingLoginSlot& PendingLoginSlot::of(app::App& app) {
  return app.state_or_make<PendingLoginSlot>();
}

void PendingLoginSlot::put(const OAuthLoginResult& result) {
  if (auto guard = slot_.try_lock_value()) **guard = result;
}

std::optional<OAuthLoginResult> PendingLoginSlot::take() {
  auto guard = slot_.try_lock_value();
  if (!guard) return std::nullopt;
  std::optional<OAuthLoginResult> taken = std::move(**guard);
  (*guard)->reset();
  return taken;
}

void oauth_handle_callback(app::App& app, const std::string& url_text) {
  util::Url url;
  try {
    url = util::parse_url(url_text);
  } catch (const util::UrlError& e) {
    throw util::Error(std::string("invalid callback url: ") + e.what());
  }
  if (!is_allowed_oauth_callback_url(url)) return;

  auto pairs = util::parse_query_pairs(url.query.value_or(""));
  auto code = first_pair(pairs, "code");
  if (!code) throw util::Error("missing code in callback url");
  auto state = first_pair(pairs, "state");
  if (!state) throw util::Error("missing state in callback url");
  if (!IssuedLoginStates::of(app).take(*state))
    throw util::Error("unknown or already used state in callback url");

  auto settings = AccountServiceSettings::current();
  json::Json body = json::Json::object();
  body["code"] = *code;
  body["clientId"] = settings.client_id;
  body["clientSecret"] = settings.client_secret;
  body["state"] = *state;

  OAuthLoginResult result;
  try {
    result =
        login_result_from(exchange_tokens(settings, "/api/v1/auth/oauth/token", body, kLoginTexts));
  } catch (const util::Error& e) {
    app.emit(kLoginErrorEvent, json::encode(OAuthLoginError{e.what()}));
    throw;
  }
  PendingLoginSlot::of(app).put(result);
  if (!app.emit(kLoginSuccessEvent, json::encode(result)))
    throw util::Error("emit oauth success failed: invalid event name");
}

OAuthTokenRefreshResult refresh_oauth_token(const std::string& refresh_token) {
  auto settings = AccountServiceSettings::current();
  json::Json body = json::Json::object();
  body["refreshToken"] = refresh_token;
  body["clientId"] = settings.client_id;
  body["clientSecret"] = settings.client_secret;
  OAuthTokenRefreshResult result;
  fill_tokens(result, exchange_tokens(settings, "/api/v1/auth/refresh-token", body, kRefreshTexts));
  return result;
}

}  // namespace halcyra::account
