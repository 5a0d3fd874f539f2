// The text a failure is quoted by: a failed allocation, made for real, is the out-of-memory
// text whatever the library called it; every other failure keeps its own words.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/out_of_memory.hpp"
#include "tests/support/failing_allocations.hpp"
#include "util/error.hpp"

namespace halcyra::app {
namespace {

std::string kept;  // what an allocation fills, so that it is made

TEST(FailureText, AFailedAllocationIsToldAsSuchAndOtherFailuresByTheirOwnWords) {
  const std::string out_of_memory(kOutOfMemoryText);
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string text;  // empty: the failure's own what()
  };
  const Case cases[] = {
      {"operator new refused",
       [] {
         halcyra::testing::FailingAllocations fail(0);
         kept.assign(4096, 'x');
       },
       out_of_memory},
      {"a vector past its largest size",
       [] { std::vector<long>().reserve(std::numeric_limits<std::size_t>::max() / 4); },
       out_of_memory},
      {"a string past its largest size",
       [] { std::string().reserve(std::numeric_limits<std::size_t>::max() - 1); }, out_of_memory},
      {"the owner's own failure", [] { throw util::Error("读取文件失败: 权限不够"); }, ""},
      {"a runtime failure", [] { throw std::runtime_error("connection reset"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      ADD_FAILURE() << "did not fail";
    } catch (const std::exception& failure) {
      const std::string text = failure_text(failure);
      EXPECT_EQ(text, c.text.empty() ? std::string(failure.what()) : c.text);
      EXPECT_EQ(text.find("std::"), std::string::npos) << text;
      EXPECT_EQ(text.find("basic_string"), std::string::npos) << text;
      EXPECT_EQ(text.find("vector"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace halcyra::app
