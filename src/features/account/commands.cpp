#include "features/account/commands.hpp"

#include <system_error>

#include "features/account/callback_listener.hpp"
#include "features/account/oauth.hpp"
#include "features/account/service_client.hpp"
#include "features/account/token_store.hpp"
#include "app/app.hpp"
#include "app/errors.hpp"
#include "app/setup.hpp"
#include "ipc/command_table.hpp"

namespace halcyra::account {
namespace {

json::Json auth_set_access_token(ipc::Call& call, const std::optional<std::string>& token,
                                 const std::optional<std::string>& type) {
  AuthTokenStore::of(call.app).set(token, type);
  return nullptr;
}

json::Json auth_get_authorization_header(ipc::Call& call) {
  auto header = AuthTokenStore::of(call.app).authorization_header();
  return header ? json::Json(*header) : json::Json(nullptr);
}

json::Json auth_clear(ipc::Call& call) {
  AuthTokenStore::of(call.app).clear();
  return nullptr;
}

json::Json get_oauth_url(ipc::Call& call, const std::optional<std::string>& state) {
  // The login comes back to a port this back end holds: an address naming a port it could not
  // take would send the code and the state to whoever holds it.
  OAuthCallbackListener& listener = OAuthCallbackListener::of(call.app);
  bool held = false;
  try {
    held = listener.start(call.app, oauth_callback_port());
  } catch (const std::system_error& e) {
    throw app::CommandError(std::string("登录回调服务无法启动：") + e.what());
  }
  if (!held) throw app::CommandError(listener.failure());
  if (state) IssuedLoginStates::of(call.app).remember(*state);
  return build_oauth_login_url(state, listener.port());
}

json::Json oauth_take_pending_login(ipc::Call& call) {
  auto login = PendingLoginSlot::of(call.app).take();
  return login ? json::encode(*login) : json::Json(nullptr);
}

json::Json oauth_refresh_token(ipc::Call&, const std::string& refresh_token) {
  return json::encode(refresh_oauth_token(refresh_token));
}

}  // namespace

void register_account_commands(ipc::CommandTable& table) {
  using OptionalText = std::optional<std::string>;
  table.bind("auth_set_access_token",
             ipc::reads<OptionalText, OptionalText>("accessToken", "tokenType"),
             auth_set_access_token);
  table.bind("auth_get_authorization_header", ipc::reads<>(), auth_get_authorization_header);
  table.bind("auth_clear", ipc::reads<>(), auth_clear);
  table.bind("get_oauth_url", ipc::reads<OptionalText>("state"), get_oauth_url);
  table.bind("oauth_take_pending_login", ipc::reads<>(), oauth_take_pending_login);
  table.bind("oauth_refresh_token", ipc::reads<std::string>("refreshToken"), oauth_refresh_token);
}

void register_account_startup(app::StartupSteps& steps) {
  steps.add({"oauth callback listener", app::StartupPhase::Late, 20, [](app::App& app) {
               try {
                 OAuthCallbackListener::of(app).start(app, oauth_callback_port());
               } catch (const std::system_error&) {
                 throw app::FatalStartupError("failed to spawn thread");
               }
             }});
  steps.set_deep_link_handler(
      [](app::App& app, const std::string& url) { oauth_handle_callback(app, url); });
}

}  // namespace halcyra::account
