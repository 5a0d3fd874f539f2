#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "json/integers.hpp"
#include "json/json.hpp"
#include "json/last_value_wins.hpp"

namespace halcyra::json {
namespace {

// The failure text of parsing text, or "ok".
std::string parse_failure(std::string_view text, const ParseOptions& options = {}) {
  try {
    parse(text, options);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "ok";
}

// Same kinds all the way down, floats compared bit for bit, members in the same order.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same(x.value(), y.value())) return false;
      return true;
    }
    default:
      return a == b;
  }
}

TEST(JsonReader, KeepsIntegerKindsApart) {
  struct Case {
    const char* text;
    Json::value_t kind;
  };
  const Case cases[] = {
      {"5", Json::value_t::number_unsigned},
      {"-5", Json::value_t::number_integer},
      {"5.0", Json::value_t::number_float},
      {"5e0", Json::value_t::number_float},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).type(), c.kind) << c.text;
  EXPECT_EQ(parse("18446744073709551615").get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808").get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(JsonReader, ReadsMinusZeroAsFloat) {
  // The framework's reader gives -0.0 for "-0", not the integer 0.
  Json value = parse("[-0]");
  ASSERT_TRUE(value[0].is_number_float());
  EXPECT_TRUE(std::signbit(value[0].get<double>()));
  EXPECT_EQ(dump(value), "[-0.0]");
}

TEST(JsonReader, ReadsBackWhatTheWriterWrote) {
  Json tricky = Json::object();
  tricky["zeta"] = "first key stays first";
  // Non-negative integers read back as unsigned, as the framework reads them.
  tricky["alpha"] = Json::array({std::uint64_t{0}, -1, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::uint64_t>::max()});
  tricky["floats"] = Json::array({0.0, -0.0, 0.1, 0.1 + 0.2, 1e16, 1e-7, 5e-324,
                                  std::numeric_limits<double>::max(), -1.5e300, 96.0});
  tricky["text"] = "quote \" backslash \\ slash / controls \x01\x1f\b\f\n\r\t nul";
  tricky["text"].get_ref<std::string&>() += std::string(1, '\0');
  tricky["unicode"] = "中文 — ü 😀 \xEF\xBB\xBF";
  tricky["empty"] = Json::object({{"array", Json::array()}, {"object", Json::object()}, {"", ""}});
  tricky["nested"] = Json::array({Json::array({Json::array({nullptr, true, false})})});
  Json parsed = parse(dump(tricky));
  EXPECT_TRUE(same(parsed, tricky)) << dump(parsed);
  EXPECT_TRUE(same(parse(dump_pretty(tricky)), tricky));
}

TEST(JsonReader, ReportsTheFrameworksCauseAndPosition) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12zz")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.message) << c.text;

  try {
    parse("[\n  1,\n  x\n]");
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.cause(), "expected value");
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(e.column(), 3u);
  }
}

// More faults, each with the text and place the reader gave when it ran on nlohmann's parser:
// byte-order mark, blanks and line feeds before the fault, numbers, UTF-8 that is not
// well formed (reported once the string is read), escapes and surrogates, keys.
TEST(JsonReader, NamesEachFaultAsBefore) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"\xEF"
       "\xBB"
       "\xBF"
       "[1]",
       "expected value at line 1 column 1"},
      {"  \n\n  ]", "expected value at line 3 column 3"},
      {"[1,\n2,\n,3]", "expected value at line 3 column 1"},
      {"{\"a\":1,\n \"a\":2}", "duplicate field `a` at line 2 column 4"},
      {"{\"a\":{\"b\":[1,2,{\"c\":tru}]}}", "expected ident at line 1 column 24"},
      {"[true false]", "expected `,` or `]` at line 1 column 7"},
      {"[nulll]", "expected `,` or `]` at line 1 column 6"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[-01]", "invalid number at line 1 column 4"},
      {"[0x1]", "expected `,` or `]` at line 1 column 3"},
      {"[1.e5]", "invalid number at line 1 column 4"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[1e5.5]", "expected `,` or `]` at line 1 column 5"},
      {"[1E+]", "invalid number at line 1 column 5"},
      {"[1e-400]", "ok"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"[123456789012345678901234567890e300]", "number out of range at line 1 column 35"},
      {"1e309", "number out of range at line 1 column 5"},
      {"[\"\xC0"
       "\x80"
       "\"]",
       "invalid unicode code point at line 1 column 5"},
      {"[\"\xED"
       "\xA0"
       "\x80"
       "\"]",
       "invalid unicode code point at line 1 column 6"},
      {"[\"\xF4"
       "\x90"
       "\x80"
       "\x80"
       "\"]",
       "invalid unicode code point at line 1 column 7"},
      {"[\"\xE4"
       "\xB8"
       "\"]",
       "invalid unicode code point at line 1 column 5"},
      {"[\"\xE4"
       "\xB8"
       "",
       "EOF while parsing a string at line 1 column 4"},
      {"[\"\xFF"
       "\\q\"]",
       "invalid escape at line 1 column 5"},
      {"[\"\xFF"
       "\x01"
       "\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"ab\ncd\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\u", "EOF while parsing a string at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
      {"{\"a\" : 1 , }", "trailing comma at line 1 column 12"},
      {"{ , }", "key must be a string at line 1 column 3"},
      {"[ , ]", "expected value at line 1 column 3"},
      {"{\"a\"\n:\n}", "expected value at line 3 column 1"},
      {"{\"a\":1,\"b\"}", "expected `:` at line 1 column 11"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"[\"\xE4"
       "\xB8"
       "\xAD"
       "\xE6"
       "\x96"
       "\x87"
       "\", x]",
       "expected value at line 1 column 12"},
      {"{\"\xFF"
       "\":1}",
       "invalid unicode code point at line 1 column 4"},
      {"{\"k\":1,\"\\u006b\":2}", "duplicate field `k` at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.message) << c.text;
}

TEST(JsonReader, NothingOfAFailedReadIsLeftForTheNext) {
  // The reader reuses its working stacks: a read that fails deep inside containers, or one of a
  // large document, must leave nothing behind for the next.
  EXPECT_NE(parse_failure(R"([1,{"a":[2,{"b":"x")"), "ok");
  EXPECT_EQ(dump(parse(R"([3,{"c":4}])")), R"([3,{"c":4}])");
  EXPECT_NE(parse_failure(R"({"k":1,"k":2})"), "ok");
  EXPECT_EQ(dump(parse(R"({"k":5})")), R"({"k":5})");
  std::string large = "[";
  for (int i = 0; i < 5000; ++i) large += i ? ",\"s\\n\"" : "\"s\\n\"";
  EXPECT_EQ(parse(large + "]").size(), 5000u);
  EXPECT_NE(parse_failure(large), "ok");
  EXPECT_EQ(dump(parse("[[],{}]")), "[[],{}]");
}

TEST(JsonReader, RefusesAByteOrderMark) {
  EXPECT_EQ(parse_failure("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
  // Inside a string it is just a character.
  EXPECT_EQ(parse("\"\xEF\xBB\xBF\"").get<std::string>(), "\xEF\xBB\xBF");
}

TEST(JsonReader, RefusesAMemberGivenTwice) {
  EXPECT_EQ(parse_failure(R"({"a":1,"b":2,"a":3})"), "duplicate field `a` at line 1 column 16");
  // Keys are compared after their escapes are read.
  EXPECT_EQ(parse_failure(R"({"a":1,"\u0061":2})"), "duplicate field `a` at line 1 column 15");
  // The same key in different objects is no duplicate.
  EXPECT_EQ(parse_failure(R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})"), "ok");

  // Large objects are checked too (past the size where scanning gives way to an index).
  std::string big = "{";
  for (int i = 0; i < 1000; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_EQ(parse_failure(big + "\"last\":0}"), "ok");
  const std::string repeated = big + "\"k500\":0}";
  EXPECT_EQ(parse_failure(repeated),
            "duplicate field `k500` at line 1 column " + std::to_string(repeated.size() - 3));
}

TEST(JsonReader, KeepsBothOccurrencesWhenAsked) {
  ParseOptions options;
  options.keep_duplicates = true;
  Json value = parse(R"({"a":1,"b":2,"a":3})", options);
  ASSERT_EQ(value.size(), 3u);
  EXPECT_EQ(dump(value), R"({"a":1,"b":2,"a":3})");
  ASSERT_NE(find_member(value, "a"), nullptr);
  EXPECT_EQ(*find_member(value, "a"), 1);
  EXPECT_EQ(*find_member(value, "b"), 2);
  EXPECT_EQ(find_member(value, "c"), nullptr);
  EXPECT_EQ(find_member(Json::array(), "a"), nullptr);
}

TEST(JsonReader, LastValueWinsKeepsTheFirstPlaceAtEveryLevel) {
  EXPECT_EQ(dump(parse_last_value_wins(R"({"a":1,"b":{"x":1,"x":[{"y":1,"y":2}]},"a":3})")),
            R"({"a":3,"b":{"x":[{"y":2}]}})");
  EXPECT_EQ(dump(parse_last_value_wins(R"([{"k":1,"j":0,"k":{"k":2,"k":3}}])")),
            R"([{"k":{"k":3},"j":0}])");
  EXPECT_THROW(parse_last_value_wins(R"({"a":)"), ParseError);
  // A later value that is a container replaces a plain one and the other way round; the
  // container left behind is dropped whole.
  EXPECT_EQ(dump(parse_last_value_wins(R"({"a":1,"b":[1,{"c":2}],"a":{"d":[3]},"b":null,"e":0})")),
            R"({"a":{"d":[3]},"b":null,"e":0})");
  // A large object finds its repeated keys through its index, and a key given three times.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += R"("k50":"x","k99":[],"k50":"y"})";
  const Json value = parse_last_value_wins(big);
  ASSERT_EQ(value.size(), 100u);
  const std::vector<std::pair<const std::string, Json>>& members =
      value.get_ref<const Json::object_t&>();
  EXPECT_EQ(members[0].first, "k0");
  EXPECT_EQ(members[50].first, "k50");
  EXPECT_EQ(members[50].second, "y");
  EXPECT_EQ(members[99].second, Json::array());
  EXPECT_EQ(value["k49"], 49);
  // The plain reader still refuses what this one takes.
  EXPECT_EQ(parse_failure(R"({"a":{"b":1,"b":2}})"), "duplicate field `b` at line 1 column 15");
}

TEST(JsonReader, IntegersAsSigned64) {
  struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {{"0", 0},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", std::nullopt},
               {"18446744073709551615", std::nullopt},
               {"1.0", std::nullopt},
               {"\"5\"", std::nullopt},
               {"null", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(integer_as_i64(parse(c.text)), c.value) << c.text;
}

TEST(JsonReader, BoundsNesting) {
  auto nested = [](int depth, bool objects) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  // The framework's reader allowed 127 levels and refused the 128th.
  EXPECT_EQ(parse_failure(nested(127, false)), "ok");
  EXPECT_EQ(parse_failure(nested(127, true)), "ok");
  EXPECT_EQ(parse_failure(nested(128, false)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_failure(nested(128, true)), "recursion limit exceeded at line 1 column 636");
  // Depth is nesting, not the number of containers.
  std::string wide = "[";
  for (int i = 0; i < 500; ++i) wide += i ? ",[[]]" : "[[]]";
  EXPECT_EQ(parse_failure(wide + "]"), "ok");

  ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_EQ(parse_failure("[[1]]", shallow), "ok");
  EXPECT_EQ(parse_failure("[[[1]]]", shallow), "recursion limit exceeded at line 1 column 3");
}

}  // namespace
}  // namespace halcyra::json
