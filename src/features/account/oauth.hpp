// Sign-in through the browser: the login address, the check of a returning callback URL, the
// exchange of its code for tokens at the account service, and the slot in which the last
// login waits for the front end. Also the refresh of an access token.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "app/poison_mutex.hpp"
#include "json/record.hpp"
#include "util/url.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::account {

struct OAuthUser {
  std::string userId;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> nickname;
  std::optional<std::string> avatarImageUrl;
  std::optional<std::string> userType;
  std::optional<std::string> verifyType;
};

struct OAuthLoginResult {
  std::string accessToken;
  std::string refreshToken;
  std::string tokenType;
  std::int64_t expiresIn = 3600;
  OAuthUser user;
};

struct OAuthLoginError {
  std::string message;
};

struct OAuthTokenRefreshResult {
  std::string accessToken;
  std::string refreshToken;
  std::string tokenType;
  std::int64_t expiresIn = 3600;
};

inline constexpr const char* kLoginSuccessEvent = "oauth:login-success";
inline constexpr const char* kLoginErrorEvent = "oauth:login-error";

// "BASE/login?source=ferrowind&protocol=ferrowind&callbackUrl=ENCODED[&state=ENCODED]", the
// callback "http://127.0.0.1:PORT/auth/callback" on the port the callback listener holds.
std::string build_oauth_login_url(const std::optional<std::string>& state, std::uint16_t port);

// ferrowind: and ferrowind-dev: URLs, and http URLs on 127.0.0.1 or localhost with the path
// "/auth/callback".
bool is_allowed_oauth_callback_url(const util::Url& url);

// The states this process put into login addresses and that no callback has used yet. A
// callback is exchanged only for one of them, once: a replayed or foreign callback cannot
// sign the user in to someone else's account.
class IssuedLoginStates {
 public:
  static IssuedLoginStates& of(app::App& app);
  void remember(const std::string& state);
  // True once for a remembered state; it is forgotten then.
  bool take(const std::string& state);

 private:
  static constexpr std::size_t kLimit = 64;  // the oldest unused states go first
  std::mutex mutex_;
  std::deque<std::string> states_;
};

// The last successful login, until the front end takes it.
class PendingLoginSlot {
 public:
  static PendingLoginSlot& of(app::App& app);
  void put(const OAuthLoginResult& result);  // skipped when the lock is broken
  std::optional<OAuthLoginResult> take();    // none when empty or broken

 private:
  app::PoisonMutex<std::optional<OAuthLoginResult>> slot_;
};

// Handles one callback URL (deep link or local listener): checks it, exchanges its code,
// fills the pending slot and emits "oauth:login-success", or emits "oauth:login-error" for a
// failed exchange. Throws util::Error with the failure text; the caller logs it.
void oauth_handle_callback(app::App& app, const std::string& url);

// A new access token for the refresh token; throws util::Error with the failure text.
OAuthTokenRefreshResult refresh_oauth_token(const std::string& refresh_token);

}  // namespace halcyra::account

HALCYRA_RECORD(halcyra::account::OAuthUser, "OAuthUser", field("userId", &T::userId),
               field("username", &T::username), field("email", &T::email),
               field("phone", &T::phone), field("nickname", &T::nickname),
               field("avatarImageUrl", &T::avatarImageUrl), field("userType", &T::userType),
               field("verifyType", &T::verifyType));
HALCYRA_RECORD(halcyra::account::OAuthLoginResult, "OAuthLoginResult",
               field("accessToken", &T::accessToken), field("refreshToken", &T::refreshToken),
               field("tokenType", &T::tokenType), field("expiresIn", &T::expiresIn),
               field("user", &T::user));
HALCYRA_RECORD(halcyra::account::OAuthLoginError, "OAuthLoginError", field("message", &T::message));
HALCYRA_RECORD(halcyra::account::OAuthTokenRefreshResult, "OAuthTokenRefreshResult",
               field("accessToken", &T::accessToken), field("refreshToken", &T::refreshToken),
               field("tokenType", &T::tokenType), field("expiresIn", &T::expiresIn));
