#include "tests/support/test_support.hpp"

#include "db/database.hpp"
#include "program/register.hpp"

namespace halcyra::testing {

TestApp::TestApp(bool with_database) {
  db::testing::reset_database();
  fresh_ = std::make_unique<FreshApp>([with_database](const std::filesystem::path& dir) {
    if (with_database) db::init_database(dir.string());
  });
  invoker_ = std::make_unique<ipc::Invoker>(fresh_->app(), ipc::command_table());
}

TestApp::~TestApp() {
  fresh_->shutdown();
  db::testing::reset_database();
}

InvokeResult to_result(const ipc::Reply& reply) {
  InvokeResult result;
  result.ok = reply.ok;
  json::Json value = json::parse(reply.text());
  if (reply.ok) {
    result.value = std::move(value);
  } else {
    result.error = value.is_string() ? value.get<std::string>() : reply.text();
  }
  return result;
}

InvokeResult TestApp::invoke(const std::string& name, const json::Json& args) {
  ipc::Request request;
  request.command = name;
  request.payload = ipc::Payload::from_json(args);
  return to_result(invoker_->invoke_and_wait(std::move(request)));
}

InvokeResult TestApp::invoke_raw(const std::string& name, const std::string& body_json) {
  json::ParseOptions options;
  options.keep_duplicates = true;
  return invoke(name, json::parse(body_json, options));
}

}  // namespace halcyra::testing
