#include "features/scrcpy_link/reply.hpp"

#include "app/blocking.hpp"
#include "util/error.hpp"

namespace halcyra::scrcpy_link {

LinkReply link_ok_reply(std::string message) {
  LinkReply reply;
  reply.success = true;
  reply.message = std::move(message);
  return reply;
}

LinkReply link_error_reply(std::string error) {
  LinkReply reply;
  reply.error = std::move(error);
  return reply;
}

LinkReply link_data_reply(json::Json data) {
  LinkReply reply;
  reply.success = true;
  reply.data = std::move(data);
  return reply;
}

json::Json run_link_blocking(app::App& app, std::function<LinkReply()> body) {
  return json::encode(app::run_blocking_or(
      app,
      [body = std::move(body)]() -> LinkReply {
        try {
          return body();
        } catch (const util::Error& e) {
          return link_error_reply(e.what());
        }
      },
      [](const std::string& text) { return link_error_reply(text); }));
}

}  // namespace halcyra::scrcpy_link
