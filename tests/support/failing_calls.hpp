// A command's answers with each of its allocations failed in turn, as a process short of memory
// fails them: the call made on this thread as the front end's reply path makes it
// (ipc::reply_of), what it is given made before, so that only the command's own allocations
// fail. The test program lists tests/support/failing_allocations.cpp among its SOURCES.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "json/json.hpp"
#include "tests/support/failing_allocations.hpp"

namespace halcyra::testing {

struct FailingCallAnswers {
  std::string whole;  // the answer's text with nothing failed
  bool whole_ok = false;
  std::vector<ipc::Reply> failed;  // failed[n]: the answer with allocation n of the call failed
};

// The answer of `command` on this thread, the allocations after the first `pass` failing `fail`
// of them (none with the defaults); `asked` gets how many the call asked for.
inline ipc::Reply answer_on_this_thread(app::App& app, const ipc::CommandTable& table,
                                        const char* command, const json::Json& args,
                                        std::size_t pass = FailingAllocations::kEvery,
                                        std::size_t fail = 0, std::size_t* asked = nullptr) {
  const ipc::Payload payload = ipc::Payload::from_json(args);
  ipc::Args given(command, payload);
  ipc::Call call{app, given, "main"};
  const auto& handler = table.find(command)->handler;
  const std::function<json::Json()> work = [&] { return handler(call); };
  FailingAllocations failing(pass, fail);
  ipc::Reply reply = ipc::reply_of(work);
  if (asked) *asked = failing.asked();
  return reply;
}

// Answers `command` once whole, then once for each allocation the whole call asks for, that one
// failed (the ones before and after it succeed).
inline FailingCallAnswers answers_with_each_allocation_failed(app::App& app,
                                                              const ipc::CommandTable& table,
                                                              const char* command,
                                                              const json::Json& args) {
  FailingCallAnswers out;
  std::size_t asked = 0;
  const ipc::Reply whole =
      answer_on_this_thread(app, table, command, args, FailingAllocations::kEvery, 0, &asked);
  out.whole = whole.text();
  out.whole_ok = whole.ok;
  for (std::size_t pass = 0; pass < asked; ++pass)
    out.failed.push_back(answer_on_this_thread(app, table, command, args, pass, 1));
  return out;
}

// Every answer is the whole one, or the out-of-memory text; none names the library's
// exception, and at least one failed.
inline void expect_whole_or_out_of_memory(const FailingCallAnswers& answers) {
  ASSERT_TRUE(answers.whole_ok) << answers.whole;
  int failures = 0;
  for (std::size_t n = 0; n < answers.failed.size(); ++n) {
    SCOPED_TRACE(n);
    const ipc::Reply& reply = answers.failed[n];
    const std::string text = reply.text();
    EXPECT_EQ(text.find("std::"), std::string::npos) << text;
    if (reply.ok && text == answers.whole) continue;
    ++failures;
    EXPECT_NE(text.find(app::kOutOfMemoryText), std::string::npos) << text;
  }
  EXPECT_GT(failures, 0);
}

}  // namespace halcyra::testing
