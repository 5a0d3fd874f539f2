#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <system_error>
#include <thread>

#include "app/blocking.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "program/register.hpp"
#include "json/record.hpp"
#include "tests/support/test_support.hpp"
#include "util/parallel.hpp"

namespace halcyra::ipc {

namespace {
struct StartParams {
  std::string url;
  std::int32_t retries = 0;
  std::optional<std::string> token;
};
}  // namespace

}  // namespace halcyra::ipc

HALCYRA_RECORD(halcyra::ipc::StartParams, "StartParams", field("url", &T::url),
               field("retries", &T::retries), field("token", &T::token));

namespace halcyra::ipc {
namespace {

using testing::TestApp;
using testing::to_result;

TEST(Greet, GreetsByNameEvenAnEmptyOne) {
  TestApp t;
  auto ann = t.invoke("greet", {{"name", "Ann"}});
  ASSERT_TRUE(ann.ok) << ann.error;
  EXPECT_EQ(ann.value.get<std::string>().rfind("Hello, Ann! ", 0), 0u);
  auto empty = t.invoke("greet", {{"name", ""}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value.get<std::string>().rfind("Hello, ! ", 0), 0u);
  EXPECT_EQ(t.invoke("get_app_version", json::Json::array({1, 2})).dump(), "\"2.3.0\"");
}

TEST(InvokeHandler, NamesAreMatchedByExactBytes) {
  TestApp t;
  for (const char* name : {"GREET", "Greet", "greet ", " greet", "", "gree", "greet\n"}) {
    auto r = t.invoke(name, {{"name", "Ann"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Command " + std::string(name) + " not found");
  }
}

TEST(InvokeHandler, UnboundCommandsSaySoAndPluginNamesNeverReachTheTable) {
  TestApp t;
  // The program binds every name; a table of its own shows what an unbound one answers.
  CommandTable table;
  Invoker invoker(t.app(), table);
  Request request;
  request.command = "prompt_category_create";
  request.payload = Payload::from_json(json::Json::object());
  auto unbound = to_result(invoker.invoke_and_wait(std::move(request)));
  EXPECT_EQ(unbound.error, "command prompt_category_create is not available in this build");
  auto plugin = t.invoke("plugin:window|close");
  EXPECT_FALSE(plugin.ok);
  EXPECT_NE(plugin.error.find("window"), std::string::npos);
}

TEST(CommandTable, HoldsEveryNameOnceWithItsMode) {
  CommandTable table;
  EXPECT_EQ(table.entries().size(), 842u);
  int sync = 0;
  for (const auto& e : table.entries()) sync += e.mode == CommandMode::Sync;
  EXPECT_EQ(sync, 184);
  EXPECT_EQ(table.find("greet")->mode, CommandMode::Sync);
  // They wait for the file manager's answer and for ripgrep's: never on the synchronous path.
  EXPECT_EQ(table.find("show_item_in_folder")->mode, CommandMode::Async);
  EXPECT_EQ(table.find("fileSearchIsRipgrepAvailable")->mode, CommandMode::Async);
  EXPECT_EQ(table.find("check_app_update")->mode, CommandMode::Async);
  EXPECT_THROW(table.bind("no_such_command", [](Call&) { return json::Json(); }), std::logic_error);
  table.bind("greet", [](Call&) { return json::Json(); });
  EXPECT_THROW(table.bind("greet", [](Call&) { return json::Json(); }), std::logic_error);
}

// A command bound without its declared arguments cannot ship: the shipped table is checked once
// every area is bound, and each of its commands describes what it reads.
TEST(CommandTable, EveryShippedCommandDeclaresWhatItReads) {
  CommandTable table;
  table.bind("store_get_item", reads<std::string>("key"),
             [](Call&, std::string) { return json::Json(); });
  EXPECT_NO_THROW(table.require_declared());
  table.bind("store_clear", [](Call&) { return json::Json(); });
  try {
    table.require_declared();
    ADD_FAILURE() << "an undeclared command passed";
  } catch (const std::logic_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "command store_clear is bound without declaring its arguments, at "))
        << e.what();
  }
  std::size_t bound = 0;
  for (const auto& entry : program::command_table().entries()) {
    if (!entry.handler) continue;
    ++bound;
    EXPECT_TRUE(entry.arguments) << entry.name;
  }
  EXPECT_EQ(bound, 842u);
}

// The program's start-up holds each area's steps; the account's, for one, with the deep links
// that finish a login.
TEST(StartupSteps, HoldTheAreasStepsAndTheDeepLinkHandler) {
  const app::StartupStep* listener_step = nullptr;
  for (const auto* step : program::startup_steps().in_phase(app::StartupPhase::Late))
    if (step->name == "oauth callback listener") listener_step = step;
  ASSERT_NE(listener_step, nullptr);
  EXPECT_EQ(listener_step->rank, 20);
  EXPECT_TRUE(program::startup_steps().deep_link_handler());
}

// A synchronous and an asynchronous command bound to the same body, which counts its runs:
// argument errors must reject before the body runs, whichever path the command takes.
class ArgumentMessages : public ::testing::TestWithParam<const char*> {
 protected:
  ArgumentMessages() : invoker_(t_.app(), table_) {
    auto body = [this](Call& call) {
      auto params = call.args.get<StartParams>("params");
      auto count = call.args.get<std::int32_t>("count");
      auto label = call.args.get<std::optional<std::string>>("label");
      ++runs_;
      return json::Json{{"url", params.url},
                        {"retries", params.retries},
                        {"token", params.token ? json::Json(*params.token) : json::Json()},
                        {"count", count},
                        {"label", label ? json::Json(*label) : json::Json()}};
    };
    table_.bind("rpa_debug_continue", body);  // synchronous
    table_.bind("store_get_item", body);      // asynchronous
  }

  testing::InvokeResult call(const std::string& body_json) {
    Request request;
    request.command = GetParam();
    request.payload = Payload::from_json(parse_arguments(body_json));
    return to_result(invoker_.invoke_and_wait(std::move(request)));
  }

  TestApp t_;
  CommandTable table_;
  Invoker invoker_;
  std::atomic<int> runs_{0};
};

TEST_P(ArgumentMessages, RejectTheFirstBadArgumentBeforeTheBodyRuns) {
  const std::string name = GetParam();
  auto msg = [&](const std::string& key, const std::string& cause) {
    return "invalid args `" + key + "` for command `" + name + "`: " + cause;
  };
  struct Case {
    const char* body;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"count":1})", msg("params", "command " + name + " missing required key params")},
      {R"({"params":{"url":"u","retries":1},"count":"1"})",
       msg("count", "invalid type: string \"1\", expected i32")},
      {R"({"params":{"url":"u","retries":1},"count":1.0})",
       msg("count", "invalid type: floating point `1.0`, expected i32")},
      {R"({"params":{"url":"u","retries":1},"count":2147483648})",
       msg("count", "invalid value: integer `2147483648`, expected i32")},
      {R"({"params":{"url":"u","retries":1},"count":null})",
       msg("count", "invalid type: null, expected i32")},
      {R"({"params":{"url":null,"retries":1},"count":1})",
       msg("params", "invalid type: null, expected a string")},
      {R"({"params":{"retries":1},"count":1})", msg("params", "missing field `url`")},
      {R"({"params":["u"],"count":1})",
       msg("params", "invalid length 1, expected struct StartParams with 3 elements")},
      // A key written twice is read with its last value.
      {R"({"params":{"url":"u","retries":1,"url":5},"count":1})",
       msg("params", "invalid type: integer `5`, expected a string")},
      {R"({"params":"u","count":1})",
       msg("params", "invalid type: string \"u\", expected struct StartParams")},
      {R"({"params":{"url":"u","retries":1},"count":1,"label":5})",
       msg("label", "invalid type: integer `5`, expected a string")},
      // Two bad arguments: the first in declaration order is reported.
      {R"({"params":5,"count":"x"})",
       msg("params", "invalid type: integer `5`, expected struct StartParams")},
  };
  for (const auto& c : cases) {
    auto r = call(c.body);
    EXPECT_FALSE(r.ok) << c.body;
    EXPECT_EQ(r.error, c.expected) << c.body;
  }
  EXPECT_EQ(runs_, 0);

  Request bytes;
  bytes.command = name;
  bytes.payload = Payload::from_bytes("\x01\x02");
  auto r = to_result(invoker_.invoke_and_wait(std::move(bytes)));
  EXPECT_EQ(r.error, msg("params", "command " + name +
                                       " expected a value for key params but the IPC call "
                                       "used a bytes payload"));
  EXPECT_EQ(runs_, 0);
}

TEST_P(ArgumentMessages, RecordsReadFromAnObjectOrACompletePositionalArray) {
  auto object = call(R"({"params":{"token":null,"retries":3,"url":"u","extra":[1]},"count":7})");
  ASSERT_TRUE(object.ok) << object.error;
  EXPECT_EQ(object.dump(), R"({"url":"u","retries":3,"token":null,"count":7,"label":null})");
  auto array = call(R"({"params":["u",3,"t"],"count":7,"label":"x","unknown":true})");
  ASSERT_TRUE(array.ok) << array.error;
  EXPECT_EQ(array.dump(), R"({"url":"u","retries":3,"token":"t","count":7,"label":"x"})");
  // Keys written twice, inside the record and beside it: the last value, no error.
  auto twice = call(R"({"params":{"url":"u","retries":"x","url":"v","retries":4},"count":1,)"
                    R"("label":5,"count":8,"label":"y"})");
  ASSERT_TRUE(twice.ok) << twice.error;
  EXPECT_EQ(twice.dump(), R"({"url":"v","retries":4,"token":null,"count":8,"label":"y"})");
  EXPECT_EQ(runs_, 3);
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsync, ArgumentMessages,
                         ::testing::Values("rpa_debug_continue", "store_get_item"));

// Commands that take several arguments read them in their listed order, before any work: with
// every argument missing or ill-typed, the first key is the one named, and a run command does
// not look up its workflow before the later keys are read.
TEST(InvokeHandler, CommandsWithSeveralArgumentsNameTheirFirstBadKey) {
  TestApp t;
  struct Case {
    const char* command;
    const char* body;
    const char* key;
  };
  const Case cases[] = {
      {"rpa_set_debug_breakpoint", R"({"enabled":"true"})", "nodeId"},
      {"rpa_set_debug_breakpoint", R"({"nodeId":"n","enabled":"true"})", "enabled"},
      {"rpa_diff_workflow_revisions", "{}", "id"},
      {"rpa_diff_workflow_revisions", R"({"id":"abcdefgh","rightId":5})", "leftId"},
      {"rpa_restore_workflow_revision", R"({"revisionId":1})", "id"},
      {"rpa_write_package_file", R"({"body":1})", "path"},
      {"rpa_set_credential", R"({"secret":1})", "name"},
      {"rpa_complete_ai_request", R"({"text":1,"error":2})", "requestId"},
      {"rpa_complete_ai_request", R"({"requestId":"r","text":1,"error":2})", "text"},
      {"rpa_run_workflow", R"({"id":"abcdefgh"})", "headless"},
      {"rpa_run_workflow", R"({"headless":"no"})", "id"},
      {"rpa_run_workflow_from_node", R"({"id":"abcdefgh"})", "nodeId"},
      {"rpa_debug_workflow_from_node", R"({"id":"abcdefgh","nodeId":"n"})", "endNodeId"},
      {"zulkGitLog", R"({"repoPath":"/nowhere","page":"1","pageSize":"2"})", "page"},
      {"scrcpy_query", R"({"serial":1,"adbPort":"x"})", "serial"},
      {"scrcpy_query", R"({"adbPort":"x"})", "kind"},
      {"scrcpy_tcpip", R"({"serial":1,"port":"x","adbPort":"y"})", "serial"},
      {"scrcpy_tcpip", R"({"port":"x","adbPort":"y"})", "port"},
  };
  for (const auto& c : cases) {
    auto r = t.invoke_raw(c.command, c.body);
    EXPECT_FALSE(r.ok) << c.command << " " << c.body;
    const std::string head =
        std::string("invalid args `") + c.key + "` for command `" + c.command + "`: ";
    EXPECT_EQ(r.error.substr(0, head.size()), head) << c.command << " " << c.body << ": " << r.error;
  }
  // Nothing was started by the refused run commands.
  auto status = t.invoke("rpa_get_execution_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["executionId"], json::Json());
}

TEST(InvokeHandler, EveryFailureOfABodyBecomesItsTextAndTheCallerHearsOnce) {
  TestApp t;
  CommandTable table;
  table.bind("rpa_debug_step", [](Call&) -> json::Json { throw app::CommandError("调试：失败"); });
  table.bind("store_clear", [](Call&) -> json::Json {
    throw app::AppError::database("no such table: app_store");
  });
  table.bind("store_set_item", [](Call&) -> json::Json { throw 42; });
  // Memory and threads the system does not give, on the command's thread or on one of the
  // threads its work is shared out to: the command's refusal, and the process goes on.
  table.bind("store_get_item", [](Call&) -> json::Json { throw std::bad_alloc(); });
  table.bind("store_remove_item", [](Call&) -> json::Json {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  table.bind("store_get_all", [](Call&) -> json::Json {
    util::run_on_threads(4, [](unsigned k) {
      if (k == 2) throw std::bad_alloc();
    });
    return json::Json("finished");
  });
  Invoker invoker(t.app(), table);
  struct Case {
    const char* name;
    const char* text;
  };
  for (const Case& c : {Case{"rpa_debug_step", "调试：失败"},
                        Case{"store_clear", "Database error: no such table: app_store"},
                        Case{"store_set_item", "unknown error"},
                        Case{"store_get_item", app::kOutOfMemoryText.data()},
                        Case{"store_remove_item", "Resource temporarily unavailable"},
                        Case{"store_get_all", app::kOutOfMemoryText.data()}}) {
    std::atomic<int> answers{0};
    std::promise<Reply> reply;
    Request request;
    request.command = c.name;
    invoker.invoke(std::move(request), [&](Reply r) {
      if (++answers == 1) reply.set_value(std::move(r));
    });
    auto result = to_result(reply.get_future().get());
    EXPECT_EQ(result.error, c.text);
    EXPECT_EQ(answers, 1);
  }
}

// A synchronous command that hands its waiting to a task releases the event loop's turn: the
// next synchronous command answers while it waits, and it answers once, later, with its value
// or its failure's text. Outside a turn its work runs in place.
TEST(InvokeHandler, DeferredSynchronousAnswersLetTheNextCommandRun) {
  TestApp t;
  CommandTable table;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  table.bind("content_crawler_launch_browser", [released](Call& call) {
    bool fail = call.args.get<bool>("fail");
    return answer_later(call, [released, fail]() -> json::Json {
      released.wait();
      if (fail) throw app::CommandError("启动失败");
      return json::Json("launched");
    });
  });
  table.bind("content_crawler_get_status", [](Call&) { return json::Json("idle"); });
  Invoker invoker(t.app(), table);
  auto request = [](const char* name, bool fail) {
    Request r;
    r.command = name;
    r.payload = Payload::from_json(json::Json{{"fail", fail}});
    return r;
  };
  std::atomic<int> answers{0};
  auto waiting = std::async(std::launch::async, [&] {
    Reply reply = invoker.invoke_and_wait(request("content_crawler_launch_browser", false));
    ++answers;
    return reply;
  });
  auto failing = std::async(std::launch::async, [&] {
    return invoker.invoke_and_wait(request("content_crawler_launch_browser", true));
  });
  std::promise<Reply> status;
  invoker.invoke(request("content_crawler_get_status", false),
                 [&](Reply r) { status.set_value(std::move(r)); });
  auto status_answer = status.get_future();
  ASSERT_EQ(status_answer.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the waiting command held the turn";
  EXPECT_EQ(status_answer.get().text(), "\"idle\"");
  EXPECT_EQ(answers, 0);
  release.set_value();
  EXPECT_EQ(waiting.get().text(), "\"launched\"");
  EXPECT_EQ(to_result(failing.get()).error, "启动失败");
  EXPECT_EQ(answers, 1);
  // run_here (no turn): the work runs in place and answers its value.
  const CommandEntry* entry = table.find("content_crawler_launch_browser");
  EXPECT_EQ(invoker.run_here(*entry, request("content_crawler_launch_browser", false)).text(),
            "\"launched\"");
}

}  // namespace
}  // namespace halcyra::ipc
