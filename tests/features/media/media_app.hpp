// An application over a fresh data folder with the main database and a command table that
// holds only the media commands, so these tests link the media area alone.
#pragma once

#include <memory>
#include <string>

#include "db/database.hpp"
#include "features/media/commands.hpp"
#include "ipc/invoke.hpp"
#include "json/json.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::testing {

struct MediaResult {
  bool ok = false;
  json::Json value;
  std::string error;
  std::string dump() const { return json::dump(value); }
};

class MediaApp {
 public:
  MediaApp() {
    db::testing::reset_database();
    fresh_ = std::make_unique<FreshApp>(
        [](const std::filesystem::path& dir) { db::init_database(dir.string()); });
    media::register_media_commands(table_);
    invoker_ = std::make_unique<ipc::Invoker>(fresh_->app(), table_);
  }
  ~MediaApp() {
    fresh_->shutdown();
    db::testing::reset_database();
  }

  app::App& app() { return fresh_->app(); }
  const std::filesystem::path& data_dir() const { return fresh_->data_dir(); }
  EventRecorder& events() { return fresh_->events(); }

  MediaResult invoke(const std::string& name, const json::Json& args = json::Json::object()) {
    ipc::Request request;
    request.command = name;
    request.payload = ipc::Payload::from_json(args);
    ipc::Reply reply = invoker_->invoke_and_wait(std::move(request));
    MediaResult result;
    result.ok = reply.ok;
    json::Json value = json::parse(reply.body);
    if (reply.ok)
      result.value = std::move(value);
    else
      result.error = value.is_string() ? value.get<std::string>() : reply.body;
    return result;
  }

 private:
  ipc::CommandTable table_;
  std::unique_ptr<FreshApp> fresh_;
  std::unique_ptr<ipc::Invoker> invoker_;
};

}  // namespace halcyra::testing
