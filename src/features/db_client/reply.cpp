#include "features/db_client/reply.hpp"

namespace halcyra::db_client {

json::Json db_client_ok_reply(json::Json data) {
  json::Json reply = json::Json::object();
  reply["success"] = true;
  reply["data"] = std::move(data);
  return reply;
}

json::Json db_client_error_reply(std::string message) {
  json::Json reply = json::Json::object();
  reply["success"] = false;
  reply["error"] = std::move(message);
  return reply;
}

std::string unsupported_type_text(const std::string& type) {
  return "不支持的数据库类型：" + type + "；当前支持 SQLite / MySQL / PostgreSQL / Redis";
}

}  // namespace halcyra::db_client
