// The signed-in user's access token and token type, in memory only, for the requests the back
// end sends on the user's behalf. Creating the store makes it the network managers'
// authorization provider, so requests to the account service carry its header.
#pragma once

#include <optional>
#include <string>

#include "app/poison_mutex.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::account {

inline constexpr const char* kAuthLockText = "AUTH 锁异常";

class AuthTokenStore {
 public:
  explicit AuthTokenStore(app::App& app);
  static AuthTokenStore& of(app::App& app);

  // A blank or absent token removes the stored one; a blank or absent type keeps the stored
  // type. Throws CommandError("AUTH 锁异常") when the lock is broken.
  void set(const std::optional<std::string>& access_token,
           const std::optional<std::string>& token_type);
  // Removes the token and sets the type back to "Bearer".
  void clear();
  // "SCHEME TOKEN", the scheme "Bearer" for any letter case of bearer; none without a token
  // or when the lock is broken.
  std::optional<std::string> authorization_header();

 private:
  struct State {
    std::optional<std::string> access_token;
    std::string token_type = "Bearer";
  };
  app::PoisonMutex<State> state_;
};

}  // namespace halcyra::account
