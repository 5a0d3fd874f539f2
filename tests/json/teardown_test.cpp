// A document refused or cut short while memory is short: tearing down what was read allocates
// nothing (the library's own teardown of a container allocates, and a throw from it inside a
// destructor ends the process), and what a refused document held at its peak stays within a
// quarter above its budget.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "tests/support/failing_allocations.hpp"
#include "tests/support/repeated_text.hpp"

namespace halcyra::json::test_records {
// An entry of a listing: texts past the short-string room, a map and a list of its own.
struct Entry {
  std::string name;
  std::string path;
  std::map<std::string, std::string> tags;
  std::vector<std::int64_t> sizes;
  Json children;
};
}  // namespace halcyra::json::test_records

HALCYRA_RECORD(halcyra::json::test_records::Entry, "Entry", field("name", &T::name),
               field("path", &T::path), field("tags", &T::tags), field("sizes", &T::sizes),
               field("children", &T::children));

namespace halcyra::json {
namespace {

using halcyra::testing::AllocationMeter;
using halcyra::testing::FailingAllocations;
using halcyra::testing::repeated;

struct Document {
  const char* name;
  std::string text;
};

std::string nested(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The shapes whose partial value is a tree of many containers when the reader gives up.
std::vector<Document> documents() {
  const std::string row = repeated("[", "7", 1000, ",\"end\"]");
  return {
      {"arrays of small numbers each ending in a string", repeated("[", row, 400, "]")},
      {"arrays nested 127 deep", repeated("[", nested(126, "1,2,\"s\""), 3000, "]")},
      {"objects of arrays and objects",
       repeated("[", R"({"a":[1,2,[3,"x"]],"b":{"c":[4,{"d":[5,6,"y"]}]},"e":"a longer text"})",
                20000, "]")},
  };
}

// One object of `count` members, "k0" on, each of the value `value`.
std::string keyed(std::size_t count, std::string_view value) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":";
    text += value;
  }
  return text + "}";
}

ParseOptions refusing_at(std::size_t budget) {
  ParseOptions options;
  options.pack_bytes = true;
  options.max_held_bytes = budget;
  return options;
}

// Whatever allocation of the parse fails first, the parse ends with a failure (the refusal or
// the failed allocation) and the thread goes on: from just before the refusal's own text on,
// and from places in the middle of the reading, every allocation fails.
TEST(JsonTeardown, AFailedOrRefusedDocumentIsTornDownWithoutAllocating) {
  for (const Document& document : documents()) {
    SCOPED_TRACE(document.name);
    const ParseOptions options = refusing_at(document.text.size() / 2);
    EXPECT_THROW((void)parse(document.text, options), ParseError);  // the stacks as kept
    std::size_t asked = 0;
    {
      FailingAllocations count(FailingAllocations::kEvery, 0);
      EXPECT_THROW((void)parse(document.text, options), ParseError);
      asked = count.asked();
    }
    ASSERT_GT(asked, 16u);
    std::vector<std::size_t> passes;
    for (std::size_t back = 0; back <= 8; ++back) passes.push_back(asked - back);
    for (std::size_t part = 1; part < 8; ++part) passes.push_back(asked * part / 8);
    for (std::size_t pass : passes) {
      SCOPED_TRACE(pass);
      bool failed = false;
      try {
        FailingAllocations fail(pass);
        (void)parse(document.text, options);
      } catch (const ParseError& e) {
        failed = std::string(e.what()).find("document too large to hold") != std::string::npos;
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      EXPECT_TRUE(failed);
    }
    // The thread's reader is whole again.
    EXPECT_EQ(dump(parse(R"([[1,"a"],{"b":[2]}])")), R"([[1,"a"],{"b":[2]}])");
  }
}

// Every way a value is let go frees it without asking for memory: freeing it in place, its
// end of scope (a list of values ending with it), a value assigned over it, its elements erased. The
// library's own teardown would first move the elements into a vector it allocates.
TEST(JsonTeardown, EveryValueIsFreedWithoutAllocating) {
  using Let = void (*)(Json&);
  const std::pair<const char*, Let> ways[] = {
      {"freed in place", [](Json& value) { free_without_allocating(value); }},
      {"its scope ends", [](Json& value) { Json gone(std::move(value)); }},
      {"assigned over", [](Json& value) { value = 1; }},
      {"its elements erased",
       [](Json& value) {
         while (!value.empty()) value.erase(value.begin());
         value = nullptr;
       }},
  };
  for (const Document& document : documents()) {
    SCOPED_TRACE(document.name);
    for (const auto& [way, let_go] : ways) {
      SCOPED_TRACE(way);
      Json value = parse(document.text);
      {
        AllocationMeter meter;
        FailingAllocations fail(0);
        let_go(value);
        EXPECT_EQ(fail.failed(), 0u);
        EXPECT_LT(meter.live(), -static_cast<long long>(document.text.size()));
      }
      EXPECT_FALSE(value.is_array() || value.is_object());
    }
  }
}

// A command's answer encoded from its records while memory runs short: wherever the allocation
// fails, the encoding fails with it, and what it had built is torn down without allocating (the
// library's teardown would allocate inside a destructor and end the process).
TEST(JsonTeardown, AnEncodingThatFailsTearsDownWhatItBuiltWithoutAllocating) {
  std::vector<test_records::Entry> entries;
  for (int i = 0; i < 3000; ++i)
    entries.push_back({"a file of a long name " + std::to_string(i),
                       "/a/folder/of/a/long/path/file-" + std::to_string(i),
                       {{"kind", "a text longer than the short room"}, {"mode", "0644 and more"}},
                       {1, 2, 3, i},
                       i % 2 ? Json::array() : Json(nullptr)});
  std::size_t asked = 0;
  Json whole;
  {
    FailingAllocations count(FailingAllocations::kEvery, 0);
    whole = encode(entries);
    asked = count.asked();
  }
  ASSERT_EQ(whole.size(), entries.size());
  ASSERT_GT(asked, 3000u);
  std::vector<std::size_t> passes = {0, 1, 2, 3, 5, 8, 13, asked - 1};
  for (std::size_t part = 1; part < 16; ++part) passes.push_back(asked * part / 16 + part % 7);
  for (std::size_t pass : passes) {
    SCOPED_TRACE(pass);
    FailingAllocations fail(pass);
    EXPECT_THROW((void)encode(entries), std::bad_alloc);
  }
  EXPECT_EQ(encode(entries), whole);
}

// What a refused document really held at its peak (every block the reader took, at the size
// the allocator gave it, the program's own allocator) stays within 1.25 times its budget: rows
// of numbers ending in a string (the shape a request's body of many rows has), of numbers
// that are nodes, of short rows, of short strings, arrays nested deep, one flat array (at the
// top, inside an object, after other elements; of empty arrays and objects, whose look ahead
// must count them as the reader does) and one object of many members, whose stacks
// and table of keys grow with them.
TEST(JsonTeardown, ARefusedDocumentPeaksWithinAQuarterAboveItsBudget) {
  constexpr std::size_t kBudget = 48u << 20;
  const std::string row = repeated("[", "7", 1000, ",\"end\"]");
  const Document cases[] = {
      {"arrays of small numbers each ending in a string", repeated("[", row, 12000, "]")},
      {"arrays of numbers past a byte", repeated("[", repeated("[", "300", 1000, "]"), 4000, "]")},
      {"rows of three numbers", repeated("[", "[1,2,300]", 2000000, "]")},
      {"short strings", repeated("[", "\"abc\"", 6000000, "]")},
      {"arrays nested 127 deep", repeated("[", nested(126, "1,2,\"s\""), 12000, "]")},
      {"one flat array of numbers", repeated("[", "300", 6000000, "]")},
      {"one flat array of numbers inside an object", repeated("{\"a\":[1,", "300", 6000000, "]}")},
      {"one flat array of numbers after others", repeated("[1,[", "300", 6000000, "]]")},
      {"one flat array of small numbers", repeated("[", "7", 60000000, "]")},
      {"one flat array of empty arrays", repeated("[", "[]", 6000000, "]")},
      {"one flat array of empty objects", repeated("[", "{}", 6000000, "]")},
      {"one object of many keys", keyed(3000000, "1")},
      {"one object of many keys and short strings", keyed(3000000, "\"abc\"")},
      {"one object of many keys and long strings",
       keyed(600000, "\"a text longer than a string holds\"")},
  };
  for (const Document& document : cases) {
    SCOPED_TRACE(document.name);
    (void)parse("[[1,\"a\"]]");  // the reader's own stacks, kept between reads
    AllocationMeter meter;
    EXPECT_THROW((void)parse(document.text, refusing_at(kBudget)), ParseError);
    EXPECT_LE(meter.peak(), static_cast<long long>(kBudget + kBudget / 4))
        << "peak " << meter.peak() / (1 << 20) << " MiB";
    std::printf("%-48s peak %.2f of the budget\n", document.name,
                static_cast<double>(meter.peak()) / kBudget);
  }
}

}  // namespace
}  // namespace halcyra::json
