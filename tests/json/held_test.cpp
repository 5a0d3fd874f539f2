// What a value holds, counted in one unit: the reader counts it as it reads (every shape of
// document, packed arrays of bytes included) exactly as held_bytes() counts the value made, the
// count is what the allocator really hands out, reading stays linear in the text for every
// shape, and every way of making nodes of a value (or copying it) takes what it makes from the
// room of its document before it makes it.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "tests/support/repeated_text.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::json {
namespace {

struct Pair {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
};

// A type with a decoder of its own: handed the array a packed value stands for.
struct Sum {
  std::uint64_t total = 0;
};

}  // namespace
}  // namespace halcyra::json

HALCYRA_RECORD(halcyra::json::Pair, "Pair", field("a", &T::a), field("b", &T::b));

template <>
struct halcyra::json::Decoder<halcyra::json::Sum> {
  static Sum decode(const Json& value) {
    if (!value.is_array()) fail_invalid_type(value, "a sequence");
    Sum sum;
    for (const Json& element : value) sum.total += element.get<std::uint64_t>();
    return sum;
  }
};

namespace halcyra::json {
namespace {

const ParseOptions kPacking{.pack_bytes = true};

using halcyra::testing::repeated;

// An object of `members` members, each an array of `bytes` bytes.
std::string members_of_bytes(std::size_t members, std::size_t bytes) {
  std::string text = "{";
  const std::string array = repeated("[", "7", bytes, "]");
  for (std::size_t i = 0; i < members; ++i) {
    if (i != 0) text += ',';
    text += "\"member" + std::to_string(i) + "\":" + array;
  }
  return text + "}";
}

// The document shapes whose cost once held differs most from their text.
struct Shape {
  const char* name;
  std::string text;
};

std::vector<Shape> shapes() {
  return {
      {"many small arrays of bytes", repeated("[", "[0]", 200000, "]")},
      {"many arrays of bytes", members_of_bytes(40, 64 * 1024)},
      {"large arrays of bytes", members_of_bytes(6, 3u << 19)},
      {"rows ending in a string", repeated("[", "[\"a\"]", 200000, "]")},
      {"rows ending in a number past a byte", repeated("[", "[1,2,256]", 100000, "]")},
      {"nested arrays of bytes", repeated("[", "[[1,2],[3],[[4,5,6]]]", 50000, "]")},
      {"objects of long keys and strings",
       repeated("[", R"({"a key longer than a string holds":"and a text longer than that too"})",
                20000, "]")},
      {"plain numbers", repeated("[", "300", 300000, "]")},
      {"one large array of bytes", repeated("{\"b\":[", "9", 1u << 21, "]}")},
      {"one large object", members_of_bytes(100000, 1)},
      {"a large array after others", repeated("[[1,2],[\"a\",", "300", 200000, "]]")},
  };
}

std::string refusal(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// The reader refuses a document just past what held_bytes() says it holds, and reads it at
// exactly that: the two count in the same unit, node for node and block for block.
TEST(JsonHeld, TheReaderCountsWhatTheValueHolds) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::size_t held = held_bytes(parse(shape.text, kPacking));
    ParseOptions exact = kPacking;
    exact.max_held_bytes = held;
    EXPECT_EQ(held_bytes(parse(shape.text, exact)), held);
    ParseOptions short_of_it = kPacking;
    short_of_it.max_held_bytes = held - 1;
    EXPECT_NE(refusal([&] { (void)parse(shape.text, short_of_it); })
                  .find("document too large to hold"),
              std::string::npos);
  }
}

std::size_t allocated() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What held_bytes() counts is what the allocator handed out for the value, within a few per
// cent: a packed array of one byte costs its node, its container and its block, not 16 bytes.
TEST(JsonHeld, TheCountIsWhatTheAllocatorHandsOut) {
  if (halcyra::testing::running_under_sanitizer())
    GTEST_SKIP() << "the sanitizer's allocator pads and quarantines every block it hands out";
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    (void)parse(shape.text, kPacking);  // the reader's own stacks, kept between reads
    const std::size_t before = allocated();
    const Json value = parse(shape.text, kPacking);
    const double measured = static_cast<double>(allocated() - before);
    const auto held = static_cast<double>(held_bytes(value));
    EXPECT_GT(held, 0.95 * measured - 64 * 1024) << "measured " << measured;
    EXPECT_LT(held, 1.05 * measured + 64 * 1024) << "measured " << measured;
  }
}

double seconds_to_read(const std::string& text) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const Json value = parse(text, kPacking);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Each shape reads in a time of the order of a document of plain numbers of the same size: no
// shape makes each of its parts copy what was read before it. Under the sanitizer every block
// costs many times more than a plain number does, so the factor there is wider; a shape that
// copies what it read stays far past either.
TEST(JsonHeld, EveryShapeReadsInLinearTime) {
  const double factor = halcyra::testing::running_under_sanitizer() ? 60 : 20;
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string peer = repeated("[", "300", (shape.text.size() + 3) / 4, "]");
    const double ours = seconds_to_read(shape.text);
    const double plain = seconds_to_read(peer);
    std::printf("%-40s %8.2f ms, plain numbers %8.2f ms, ratio %.2f\n", shape.name, ours * 1e3,
                plain * 1e3, ours / plain);
    EXPECT_LT(ours, factor * plain + 0.005);
  }
}

// Every way of making nodes of a value takes what it makes from the room of its document
// before making it: with that much left it is made, with one byte less it is refused.
TEST(JsonHeld, EveryExpansionTakesWhatItMakesFromTheRoom) {
  const Json document =
      parse(R"({"bytes":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20],"pair":[1,2],)"
            R"("inner":{"list":[["x"],[4,5,6]],"more":[7,8]},"plain":{"a":"text","b":[300]}})",
            kPacking);
  ASSERT_TRUE(is_packed_bytes(document["bytes"]));
  ASSERT_TRUE(is_packed_bytes(document["pair"]));
  const std::size_t document_held = held_bytes(document);
  struct Way {
    const char* name;
    std::function<void()> make;
    std::size_t at_least;  // what it makes, as a value counts it
  };
  const Json& bytes = document["bytes"];
  const std::size_t bytes_made = unpacked_held_bytes(bytes);
  const Way ways[] = {
      {"unpacked of a packed array", [&] { (void)unpacked(bytes); }, bytes_made},
      {"unpacked of a value holding some", [&] { (void)unpacked(document["inner"]); },
       unpacked_held_bytes(document["inner"])},
      {"unpacked in place", [&] { (void)unpacked(Json(document["inner"])); },
       unpacked_held_bytes(document["inner"]) - held_bytes(document["inner"])},
      {"decoded as a value", [&] { (void)decode<Json>(bytes); }, bytes_made},
      {"decoded as a copy of a plain value", [&] { (void)decode<Json>(document["plain"]); },
       held_bytes(document["plain"])},
      {"decoded as numbers", [&] { (void)decode<std::vector<int>>(bytes); }, 20 * sizeof(Json)},
      {"decoded as a record", [&] { (void)decode<Pair>(document["pair"]); },
       unpacked_held_bytes(document["pair"])},
      {"decoded by a decoder of its own", [&] { (void)decode<Sum>(bytes); }, bytes_made},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ExpansionSpent free_run;
    {
      const ExpansionRoom room(document, std::size_t{1} << 30, free_run);
      way.make();
    }
    EXPECT_GE(free_run.bytes, way.at_least);
    EXPECT_EQ(free_run.document, document_held);
    ExpansionSpent exact;
    {
      const ExpansionRoom room(document, document_held + free_run.bytes, exact);
      EXPECT_EQ(refusal(way.make), "(no failure)");
    }
    ExpansionSpent short_of_it;
    const ExpansionRoom room(document, document_held + free_run.bytes - 1, short_of_it);
    EXPECT_EQ(refusal(way.make), "document too large to hold");
    EXPECT_EQ(short_of_it.bytes, 0u);
  }
}

// What one command made counts against what the next read of the same arguments may make, and
// a room nested in another is its own.
TEST(JsonHeld, ExpansionsOfOneDocumentAddUp) {
  const Json document = parse(R"({"a":[1,2,3,4,5,6,7,8],"b":[1,2,3,4,5,6,7,8]})", kPacking);
  const std::size_t one = unpacked_held_bytes(document["a"]);
  ExpansionSpent spent;
  const std::size_t budget = held_bytes(document) + one + one / 2;
  {
    const ExpansionRoom room(document, budget, spent);
    EXPECT_EQ(refusal([&] { (void)unpacked(document["a"]); }), "(no failure)");
  }
  EXPECT_EQ(spent.bytes, one);
  const ExpansionRoom room(document, budget, spent);
  EXPECT_EQ(refusal([&] { (void)unpacked(document["b"]); }), "document too large to hold");
  {
    ExpansionSpent own;
    const ExpansionRoom inner(document, budget, own);
    EXPECT_EQ(refusal([&] { (void)unpacked(document["b"]); }), "(no failure)");
  }
  EXPECT_EQ(refusal([&] { (void)unpacked(document["b"]); }), "document too large to hold");
}

// Outside a room a plain copy is not counted and packed arrays made nodes are bounded per
// value by kMostExpandedBytes: many arrays together, not only one large one.
TEST(JsonHeld, WithoutARoomTheNodesOfAValueAreBoundedTogether) {
  Json many(Json::value_t::array);
  const std::size_t each = 1u << 20;
  const std::size_t arrays = kMostExpandedBytes / (each * sizeof(Json)) + 1;
  for (std::size_t i = 0; i < arrays; ++i)
    many.push_back(Json::binary(std::vector<std::uint8_t>(each, 1), kPackedBytesSubtype));
  ASSERT_TRUE(holds_packed(many));
  EXPECT_EQ(refusal([&] { (void)unpacked(many); }), "document too large to hold");
  EXPECT_EQ(refusal([&] { (void)decode<Json>(many); }), "document too large to hold");
  many.erase(many.begin());
  many.erase(many.begin());
  EXPECT_EQ(unpacked(Json(many.front()))[0], 1);
}

}  // namespace
}  // namespace halcyra::json
