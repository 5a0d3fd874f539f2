// Arrays of numbers in a command's arguments: those of bytes are held packed and handed over as
// bytes, every other reader sees the array they stand for, and what was refused still is.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/errors.hpp"
#include "ipc/args.hpp"
#include "json/json.hpp"
#include "json/last_value_wins.hpp"
#include "json/record.hpp"

namespace halcyra::ipc {
namespace {

using json::Json;

struct Pair {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
};

}  // namespace
}  // namespace halcyra::ipc

HALCYRA_RECORD(halcyra::ipc::Pair, "Pair", field("a", &T::a), field("b", &T::b));

namespace halcyra::ipc {
namespace {

std::string huge_array_text(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += std::to_string((i * 7919) % 256);
  }
  return text + "]";
}

// The text of `"b": ARRAY` read as the arguments, then read back by each reader.
struct ArrayCase {
  const char* name;
  std::string array;  // the array's text
  bool packed;        // held as one packed value of bytes
  const char* bytes_refusal;  // how a reader of bytes refuses it; nullptr: it reads
};

std::vector<ArrayCase> array_cases() {
  return {
      {"empty", "[]", false, nullptr},
      {"one byte", "[7]", true, nullptr},
      {"both ends", "[0, 128 ,255]", true, nullptr},
      {"256", "[1,256]", false, "invalid value: integer `256`, expected u8"},
      {"-1", "[1,-1]", false, "invalid value: integer `-1`, expected u8"},
      {"1.5", "[1,1.5]", false, "invalid type: floating point `1.5`, expected u8"},
      {"-0", "[0,-0]", false, "invalid type: floating point `-0.0`, expected u8"},
      {"mixed", "[1,\"x\",null]", false, "invalid type: string \"x\", expected u8"},
      {"nested", "[1,[2,3]]", false, "invalid type: sequence, expected u8"},
      {"huge", huge_array_text(300000), true, nullptr},
  };
}

TEST(ByteArrayArguments, ReadBackExactlyThroughEveryReader) {
  for (const ArrayCase& c : array_cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = "{\"b\":" + c.array + "}";
    const Json plain = json::parse(text);  // the tree every reader stood on before
    const Json& expected = plain["b"];
    Payload payload = Payload::from_json(parse_arguments(text));
    const Json& read = payload.value["b"];
    EXPECT_EQ(json::is_packed_bytes(read), c.packed);
    // Printed, unpacked and decoded as the array it stands for.
    EXPECT_EQ(json::dump(read), json::dump(expected));
    EXPECT_EQ(json::dump_pretty(payload.value), json::dump_pretty(plain));
    EXPECT_EQ(json::unpacked(read), expected);
    EXPECT_EQ(json::decode<Json>(read), expected);
    EXPECT_EQ(json::describe_unexpected(read), json::describe_unexpected(expected));
    const Args args("cmd", payload);
    EXPECT_EQ(args.get<Json>("b"), expected);
    if (expected.is_array() && !expected.empty() && expected[0].is_number_unsigned() &&
        c.bytes_refusal == nullptr) {
      EXPECT_EQ(args.get<std::vector<int>>("b"), expected.get<std::vector<int>>());
    }
    // A string reader refuses it as it refused the array.
    std::string as_string_refusal;
    try {
      (void)args.get<std::string>("b");
    } catch (const app::CommandError& e) {
      as_string_refusal = e.what();
    }
    EXPECT_EQ(as_string_refusal,
              "invalid args `b` for command `cmd`: invalid type: sequence, expected a string");
    // Read as bytes last: the packed block is handed over.
    if (c.bytes_refusal == nullptr) {
      std::vector<std::uint8_t> want;
      for (const Json& element : expected) want.push_back(element.get<std::uint8_t>());
      EXPECT_EQ(args.get<std::vector<std::uint8_t>>("b"), want);
    } else {
      try {
        (void)args.get<std::vector<std::uint8_t>>("b");
        ADD_FAILURE() << "read as bytes";
      } catch (const app::CommandError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("invalid args `b` for command `cmd`: ") + c.bytes_refusal);
      }
    }
  }
}

TEST(ByteArrayArguments, BytesAreHandedOverOnceOrCopiedFromAPayloadOnlyRead) {
  Payload payload = Payload::from_json(parse_arguments(R"({"b":[1,2,3],"o":null})"));
  {
    const Payload& only_read = payload;
    const Args args("cmd", only_read);
    EXPECT_EQ(args.get<std::vector<std::uint8_t>>("b"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(args.get<std::vector<std::uint8_t>>("b"), (std::vector<std::uint8_t>{1, 2, 3}));
  }
  const Args args("cmd", payload);
  EXPECT_EQ(args.get<std::optional<std::vector<std::uint8_t>>>("o"), std::nullopt);
  EXPECT_EQ(args.get<std::optional<std::vector<std::uint8_t>>>("b"),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_THROW((void)args.get<std::vector<std::uint8_t>>("b"), std::logic_error);
}

TEST(ByteArrayArguments, RecordsAndPositionsReadPackedArraysAsArrays) {
  // A record given as the array of its fields, and one inside a list.
  Payload payload = Payload::from_json(parse_arguments(R"({"p":[4,5],"ps":[[1,2],[3,4]]})"));
  const Args args("cmd", payload);
  const Pair p = args.get<Pair>("p");
  EXPECT_EQ(p.a, 4);
  EXPECT_EQ(p.b, 5);
  const auto ps = args.get<std::vector<Pair>>("ps");
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[1].b, 4);
  EXPECT_EQ(json::decode<Pair>(payload.value["p"]).b, 5);
  try {
    (void)json::decode<Pair>(json::parse_last_value_wins("[1,2,3]", {.pack_bytes = true}));
    ADD_FAILURE() << "read three fields into two";
  } catch (const json::DecodeError& e) {
    EXPECT_STREQ(e.what(), "invalid length 3, expected fewer elements in array");
  }
}

TEST(ByteArrayArguments, MalformedAndTooDeepTextsAreRefusedAsBefore) {
  const char* texts[] = {
      "{\"b\":[1,2",  "{\"b\":[1,2,]}", "{\"b\":[1 2]}", "{\"b\":[01]}",  "{\"b\":[1,2]]",
      "{\"b\":[1,-]}", "{\"b\":[1,2e]}", "{\"b\":[255,", "{\"b\":[1,2]} x",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string plain, packed;
    try {
      (void)json::parse_last_value_wins(text);
    } catch (const json::ParseError& e) {
      plain = e.what();
    }
    try {
      (void)parse_arguments(text);
    } catch (const json::ParseError& e) {
      packed = e.what();
    }
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(packed, plain);
  }
  std::string deep = "{\"b\":";
  for (int i = 0; i < 127; ++i) deep += '[';
  deep += "1";
  for (int i = 0; i < 127; ++i) deep += ']';
  deep += '}';
  EXPECT_THROW((void)parse_arguments(deep), json::ParseError);
}

TEST(ByteArrayArguments, OnlyWhatStaysATreeCountsAgainstTheHeldBound) {
  // A million bytes under a bound of 2 MiB: 128K nodes, or a million packed bytes (their block
  // counts, and their container's).
  const json::ParseOptions bounded{.max_held_bytes = 2u << 20, .pack_bytes = true};
  std::string text = "{\"b\":[";
  const std::size_t count = 1u << 20;
  for (std::size_t i = 0; i < count; ++i) text += i + 1 < count ? "9," : "9";
  text += "]}";
  EXPECT_EQ(json::parse(text, bounded)["b"].get_binary().size(), count);
  // The same numbers with one that is no byte are a tree again, and refused by the bound.
  std::string mixed = text;
  mixed.replace(6, 1, "300");
  try {
    (void)json::parse(mixed, bounded);
    ADD_FAILURE() << "held past the bound";
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.cause(), "document too large to hold");
  }
  // The argument reader's own bound takes 40M bytes packed.
  std::string large = "{\"b\":[";
  const std::size_t large_count = 40u << 20;
  large.reserve(2 * large_count + 16);
  for (std::size_t i = 0; i < large_count; ++i) large += i + 1 < large_count ? "9," : "9";
  large += "]}";
  Payload payload = Payload::from_json(parse_arguments(large));
  const Args args("cmd", payload);
  EXPECT_EQ(args.get<std::vector<std::uint8_t>>("b").size(), large_count);
  // Read as a tree or as numbers other than bytes, the same array would be a node (or more
  // than a byte) per value: it is refused as the parse refused it before it was packed.
  Payload fresh = Payload::from_json(parse_arguments(large));
  const Args again("cmd", fresh);
  auto refusal = [](const std::function<void()>& read) -> std::string {
    try {
      read();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  };
  EXPECT_NE(refusal([&] { (void)again.get<json::Json>("b"); }).find("document too large to hold"),
            std::string::npos);
  EXPECT_NE(refusal([&] { (void)again.get<std::vector<int>>("b"); })
                .find("document too large to hold"),
            std::string::npos);
}

// Forty arrays of a mebibyte of bytes each: held packed, 40 MiB in all; made nodes together
// they would be 640 MiB, past what the arguments may hold, though each alone is far below it.
// A command reading them as a value is refused; one writing them out reads them as they are.
TEST(ByteArrayArguments, WhatACommandMakesOfTheArgumentsCountsOverTheWholeDocument) {
  std::string mebibyte = "[";
  mebibyte.reserve(2u << 20);
  for (std::size_t i = 0; i < (1u << 20); ++i) mebibyte += i ? ",7" : "7";
  mebibyte += "]";
  std::string members = "{";
  for (int i = 0; i < 40; ++i)
    members += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + mebibyte;
  members += "}";
  Payload payload = Payload::from_json(parse_arguments(R"({"payload":)" + members + "}"));
  const Args args("cmd", payload);
  std::string refused;
  try {
    (void)args.get<Json>("payload");
  } catch (const app::CommandError& e) {
    refused = e.what();
  }
  EXPECT_EQ(refused, "invalid args `payload` for command `cmd`: document too large to hold");
  // One member alone is made.
  const Json* whole = args.value_as_read("payload");
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(json::unpacked((*whole)["m3"]).size(), 1u << 20);
  // Written out as it was read, the arrays as the arrays.
  EXPECT_TRUE(json::dump(*whole) == members);
  EXPECT_EQ(args.value_as_read("absent"), nullptr);
}

}  // namespace
}  // namespace halcyra::ipc
