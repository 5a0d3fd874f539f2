// A command called on this thread, as the front end's reply path calls it, with each of its
// allocations failing alone in turn, as a process short of memory fails one: each answer is the
// whole one or the out-of-memory text, and a call right after it, nothing failing, is checked
// (a store the command holds was not left broken). The test program lists
// tests/support/failing_allocations.cpp among its SOURCES.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "json/json.hpp"
#include "tests/support/failing_allocations.hpp"

namespace halcyra::testing {

struct SweptCommand {
  std::string command;
  // The arguments of the n-th call (a key of its own for each, where the store keeps them).
  std::function<json::Json(std::size_t n)> args;
  // Checks the answer of a call with nothing failing.
  std::function<void(const ipc::Reply&)> check;
};

// Answers how many of the calls failed (none means no allocation of the command was reached).
inline std::size_t sweep_allocation_failures(app::App& app, const ipc::CommandTable& table,
                                             const SweptCommand& swept) {
  // What the call is given is made before the allocator is armed, so that only the command's
  // own allocations fail.
  struct Prepared {
    ipc::Payload payload;
    std::optional<ipc::Args> args;
    std::function<json::Json()> work;
  };
  const auto* entry = table.find(swept.command);
  EXPECT_NE(entry, nullptr) << swept.command;
  if (!entry) return 0;
  std::size_t n = 0;
  auto prepare = [&] {
    auto prepared = std::make_unique<Prepared>();
    prepared->payload = ipc::Payload::from_json(swept.args(n++));
    prepared->args.emplace(swept.command, prepared->payload);
    prepared->work = [&app, entry, p = prepared.get()] {
      ipc::Call call{app, *p->args, "main"};
      return entry->handler(call);
    };
    return prepared;
  };
  std::size_t asked = 0;
  {
    auto prepared = prepare();
    ipc::Reply whole;
    {
      FailingAllocations count(FailingAllocations::kEvery, 0);
      whole = ipc::reply_of(prepared->work);
      asked = count.asked();
    }
    swept.check(whole);
  }
  std::size_t failures = 0;
  for (std::size_t pass = 0; pass < asked; ++pass) {
    SCOPED_TRACE("allocation " + std::to_string(pass) + " of " + std::to_string(asked) +
                 " failed");
    auto prepared = prepare();
    ipc::Reply answer;
    {
      FailingAllocations fail(pass, 1);
      answer = ipc::reply_of(prepared->work);
    }
    if (answer.ok) {
      swept.check(answer);
    } else {
      ++failures;
      EXPECT_NE(answer.text().find(app::kOutOfMemoryText), std::string::npos) << answer.text();
    }
    auto next = prepare();
    swept.check(ipc::reply_of(next->work));
  }
  return failures;
}

}  // namespace halcyra::testing
