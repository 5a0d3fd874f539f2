#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/form.hpp"
#include "json/record.hpp"

namespace halcyra::json {
namespace {

enum class NodeKind { kClick, kType, kWait };
enum class Side { kLeft, kRight };
enum class Only { kOne };

struct RpaNode {
  std::string id;
  NodeKind kind = NodeKind::kClick;
  std::int32_t x = 0;
  std::uint32_t width = 0;
  bool enabled = false;
  std::optional<std::string> label;
  std::vector<std::string> tags{"default"};

  bool operator==(const RpaNode&) const = default;
};

struct Point {
  std::int64_t x = 0;
  std::optional<std::string> note;
};

struct Single {
  std::int32_t value = 0;
};

// The members of a form.
struct Fields {
  std::optional<std::string> name;
  std::optional<std::int64_t> port;
  Given<std::string> color;
};

// Read from a text holding its number: the number is a value the decoder makes itself.
struct Celsius {
  std::int8_t degrees = 0;
};
struct Reading {
  Celsius at;
  std::vector<Point> points;
};

}  // namespace

template <>
struct Decoder<Celsius> {
  static Celsius decode(const Json& value) {
    const Json number = value.is_string() ? parse(value.get_ref<const std::string&>()) : value;
    return Celsius{json::decode<std::int8_t>(number)};
  }
};

template <>
struct EnumTraits<NodeKind> {
  static constexpr std::array<std::pair<std::string_view, NodeKind>, 3> variants{
      {{"click", NodeKind::kClick}, {"type", NodeKind::kType}, {"wait", NodeKind::kWait}}};
};
template <>
struct EnumTraits<Side> {
  static constexpr std::array<std::pair<std::string_view, Side>, 2> variants{
      {{"left", Side::kLeft}, {"right", Side::kRight}}};
};
template <>
struct EnumTraits<Only> {
  static constexpr std::array<std::pair<std::string_view, Only>, 1> variants{{{"one", Only::kOne}}};
};

template <>
struct RecordTraits<RpaNode> {
  static constexpr std::string_view name = "RpaNode";
  static constexpr auto fields = std::make_tuple(
      field("id", &RpaNode::id), field("kind", &RpaNode::kind), field("x", &RpaNode::x),
      field("width", &RpaNode::width), field("enabled", &RpaNode::enabled),
      field("label", &RpaNode::label, kSkipNone), field("tags", &RpaNode::tags, kDefault));
};
template <>
struct RecordTraits<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields =
      std::make_tuple(field("x", &Point::x), field("note", &Point::note));
};
template <>
struct RecordTraits<Reading> {
  static constexpr std::string_view name = "Reading";
  static constexpr auto fields =
      std::make_tuple(field("at", &Reading::at), field("points", &Reading::points));
};
template <>
struct RecordTraits<Fields> {
  static constexpr std::string_view name = "Fields";
  static constexpr auto fields =
      std::make_tuple(field("name", &Fields::name, kSkipNone),
                      field("port", &Fields::port, kSkipNone), field("color", &Fields::color));
};
template <>
struct RecordTraits<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::make_tuple(field("value", &Single::value));
};

namespace {

// The decode failure for text (read keeping members given twice), or "ok".
template <class T>
std::string decode_failure(std::string_view text) {
  ParseOptions options;
  options.keep_duplicates = true;
  try {
    decode<T>(parse(text, options));
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "ok";
}

// The failure of reading text with decode_text, or "ok".
template <class T>
std::string text_failure(std::string_view text) {
  try {
    decode_text<T>(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

TEST(JsonRecord, ReadsTheObjectForm) {
  const RpaNode node = decode<RpaNode>(parse(
      R"({"id":"n1","kind":"wait","x":-3,"width":40,"enabled":true,"label":"go","tags":["a"],"extra":[1]})"));
  EXPECT_EQ(node, (RpaNode{"n1", NodeKind::kWait, -3, 40, true, "go", {"a"}}));

  // Optional members may be absent or null; defaulted ones keep their default.
  const RpaNode sparse = decode<RpaNode>(
      parse(R"({"id":"n2","kind":"click","x":0,"width":0,"enabled":false,"label":null})"));
  EXPECT_EQ(sparse.label, std::nullopt);
  EXPECT_EQ(sparse.tags, std::vector<std::string>{"default"});
  EXPECT_EQ(decode<Point>(parse(R"({"x":1})")).note, std::nullopt);
}

TEST(JsonRecord, ReportsObjectFormFaultsWithTheFrameworksTexts) {
  const std::string rest = R"("kind":"click","x":1,"width":2,"enabled":true)";
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"{" + rest + "}", "missing field `id`"},
      {R"({"kind":"click"})", "missing field `id`"},  // the first missing in declaration order
      {R"({"id":"a","kind":"click","x":1})", "missing field `width`"},
      {R"({"id":1,)" + rest + "}", "invalid type: integer `1`, expected a string"},
      {R"({"id":null,)" + rest + "}", "invalid type: null, expected a string"},
      {R"({"id":"a","kind":"click","x":"1","width":2,"enabled":true})",
       "invalid type: string \"1\", expected i32"},
      {R"({"id":"a","kind":"click","x":1.0,"width":2,"enabled":true})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"id":"a","kind":"click","x":2147483648,"width":2,"enabled":true})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"a","kind":"click","x":1,"width":-1,"enabled":true})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","kind":"click","x":1,"width":4294967296,"enabled":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","kind":"click","x":1,"width":2,"enabled":5})",
       "invalid type: integer `5`, expected a boolean"},
      {R"({"id":"a",)" + rest + R"(,"label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a",)" + rest + R"(,"tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a",)" + rest + R"(,"tags":["ok",2]})",
       "invalid type: integer `2`, expected a string"},
      {R"({"id":"a","kind":"jump","x":1,"width":2,"enabled":true})",
       "unknown variant `jump`, expected one of `click`, `type`, `wait`"},
      {R"({"id":"a",)" + rest + R"(,"x":2})", "duplicate field `x`"},
      // A type fault before a member given twice is reported first, as the members come.
      {R"({"id":7,)" + rest + R"(,"id":"b"})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"a",)" + rest + R"(,"extra":1,"extra":2})", "ok"},  // unknown members are ignored
      {R"("n1")", "invalid type: string \"n1\", expected struct RpaNode"},
      {R"(null)", "invalid type: null, expected struct RpaNode"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure<RpaNode>(c.text), c.message) << c.text;
}

TEST(JsonRecord, ReadsTheArrayForm) {
  EXPECT_EQ(decode<RpaNode>(parse(R"(["n1","type",1,2,true,"l",["t"]])")),
            (RpaNode{"n1", NodeKind::kType, 1, 2, true, "l", {"t"}}));
  // A defaulted last field may be left out.
  EXPECT_EQ(decode<RpaNode>(parse(R"(["n1","type",1,2,true,null])")).tags,
            std::vector<std::string>{"default"});

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"(["n1","click"])", "invalid length 2, expected struct RpaNode with 7 elements"},
      // Optional fields are not optional here: only defaulted ones may be left out.
      {R"(["n1","click",1,2,true])", "invalid length 5, expected struct RpaNode with 7 elements"},
      {R"(["n1","click",1,2,true,null,[],3,4])",
       "invalid length 9, expected fewer elements in array"},
      {R"(["n1","click","1"])", "invalid type: string \"1\", expected i32"},
      {R"([])", "invalid length 0, expected struct RpaNode with 7 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure<RpaNode>(c.text), c.message) << c.text;
  EXPECT_EQ(decode_failure<Single>("[]"),
            "invalid length 0, expected struct Single with 1 element");
}

TEST(JsonRecord, ReadsScalarsWithTheFrameworksTexts) {
  EXPECT_EQ(decode_failure<std::int64_t>("1.0"),
            "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(decode_failure<std::int64_t>("1e16"),
            "invalid type: floating point `1e16`, expected i64");
  EXPECT_EQ(decode_failure<std::int64_t>("-0"),
            "invalid type: floating point `-0.0`, expected i64");
  EXPECT_EQ(decode_failure<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(decode_failure<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(decode_failure<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(decode_failure<std::int16_t>("-32769"),
            "invalid value: integer `-32769`, expected i16");
  EXPECT_EQ(decode_failure<std::int16_t>("true"), "invalid type: boolean `true`, expected i16");
  EXPECT_EQ(decode_failure<double>(R"("1")"), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(decode_failure<std::vector<int>>(R"({"a":1})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ((decode_failure<std::map<std::string, int>>("[1]")),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(decode<double>(parse("7")), 7.0);
  EXPECT_EQ(decode<std::uint64_t>(parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(decode<std::int8_t>(parse("-128")), -128);
  EXPECT_EQ(decode<std::optional<int>>(parse("null")), std::nullopt);
}

// Read from text, a fault of the value names where in the text it was found, the way a fault
// of the text does: the last byte of the value at fault, the closing bracket of an object that
// lacks a field or an array of the wrong length, the closing quote of a key given again.
TEST(JsonRecord, ReadingFromTextNamesWhereTheFaultIs) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string text;
    std::string message;
  };
  auto* node = &text_failure<RpaNode>;
  auto* point = &text_failure<Point>;
  auto* reading = &text_failure<Reading>;
  const Case cases[] = {
      {node,
       "{\n  \"id\": \"a\",\n  \"kind\": \"click\",\n  \"x\": 1,\n  \"width\": 65536000000,\n"
       "  \"enabled\": true\n}",
       "invalid value: integer `65536000000`, expected u32 at line 5 column 22"},
      {node, "{\n  \"kind\": \"click\"\n}", "missing field `id` at line 3 column 1"},
      {node, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {node, R"({"id":"a","kind":"jump"})",
       "unknown variant `jump`, expected one of `click`, `type`, `wait` at line 1 column 23"},
      {node, R"(["n1","click"])",
       "invalid length 2, expected struct RpaNode with 7 elements at line 1 column 14"},
      {node, R"(  "n1")", "invalid type: string \"n1\", expected struct RpaNode at line 1 column 6"},
      {node, "{\"id\":\"a\",\"kind\":\"click\",\"x\":1,\"width\":2,\"enabled\":true,\"tags\":[\"ok\",\n 2]}",
       "invalid type: integer `2`, expected a string at line 2 column 2"},
      // Members passed over hold containers, brackets inside strings and escaped quotes.
      {point, R"({"skip":{"a":[1,"]"]},"x":"1"})",
       "invalid type: string \"1\", expected i64 at line 1 column 29"},
      {point, R"({"n\"ote":"a\"b","x":true})",
       "invalid type: boolean `true`, expected i64 at line 1 column 25"},
      {reading, R"({"points":[{"x":1},{"note":"n"}],"at":"21"})",
       "missing field `x` at line 1 column 31"},
      // A value the decoder made is in no text: the record around it is named.
      {reading, R"({"at":"300","points":[]})",
       "invalid value: integer `300`, expected i8 at line 1 column 24"},
      {reading, R"({"at":"21","points":[]})", "ok"},
      // A fault of the text itself is the reader's, as it stands.
      {point, R"({"x":1,})", "trailing comma at line 1 column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
  // Read from a parsed value, the same fault has no position.
  EXPECT_EQ(decode_failure<Point>(R"({"skip":{"a":[1,"]"]},"x":"1"})"),
            "invalid type: string \"1\", expected i64");
}

TEST(JsonRecord, ReadingAPeersBodyNamesTheKeysToTheFault) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string text;
    std::string message;
  };
  auto keys = [](auto tag) {
    using T = decltype(tag);
    return +[](std::string_view text) -> std::string {
      try {
        decode_naming_keys<T>(parse(text, ParseOptions{.keep_duplicates = true}));
      } catch (const DecodeError& e) {
        return e.what();
      }
      return "ok";
    };
  };
  auto* node = keys(RpaNode{});
  auto* reading = keys(Reading{});
  auto* points = keys(std::map<std::string, Point>{});
  const Case cases[] = {
      {reading, R"({"points":[{"x":1},{"x":"1"}],"at":"21"})",
       "points.1.x: invalid type: string \"1\", expected i64"},
      {reading, R"({"points":[{"x":1},{"note":"n"}],"at":"21"})", "points.1: missing field `x`"},
      {reading, R"({"points":{}})", "points: invalid type: map, expected a sequence"},
      {reading, R"({"points":[]})", "missing field `at`"},
      {node, R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {node, R"(["n1","click"])", "invalid length 2, expected struct RpaNode with 7 elements"},
      {node, R"(["n1",7])", "1: invalid type: integer `7`, expected string or map"},
      {points, R"({"a":{"x":1},"a":{"x":-1,"note":5}})",
       "a.note: invalid type: integer `5`, expected a string"},
      {points, R"({"a":{"x":1},"a":{"x":2}})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

TEST(JsonRecord, QuotesStringsLikeTheFramework) {
  struct Case {
    std::string text;
    const char* shown;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ it's", R"("say \"hi\" \\ it's")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"中文 ü /", R"("中文 ü /")"},
      {"no\u00a0break", R"("no\u{a0}break")"},
      {"\u2764\ufe0f", "\"\u2764\\u{fe0f}\""},
      {"\ufeffbom", R"("\u{feff}bom")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_unexpected(Json(c.text)), std::string("string ") + c.shown) << c.text;
}

TEST(JsonRecord, ReadsEnumsByName) {
  EXPECT_EQ(decode<NodeKind>(parse(R"("type")")), NodeKind::kType);
  EXPECT_EQ(decode<NodeKind>(parse(R"({"wait":null})")), NodeKind::kWait);
  EXPECT_EQ(decode_failure<NodeKind>(R"("x")"),
            "unknown variant `x`, expected one of `click`, `type`, `wait`");
  EXPECT_EQ(decode_failure<Side>(R"("x")"), "unknown variant `x`, expected `left` or `right`");
  EXPECT_EQ(decode_failure<Only>(R"("x")"), "unknown variant `x`, expected `one`");
  EXPECT_EQ(decode_failure<Side>("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(decode_failure<Side>(R"({"left":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(decode_failure<Side>(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(dump(encode(Side::kRight)), R"("right")");
}

TEST(JsonRecord, WritesFieldsInDeclarationOrder) {
  RpaNode node{"n1", NodeKind::kType, -1, 2, true, std::nullopt, {"a", "b"}};
  EXPECT_EQ(dump(encode(node)),
            R"({"id":"n1","kind":"type","x":-1,"width":2,"enabled":true,"tags":["a","b"]})");
  node.label = "go";
  EXPECT_EQ(
      dump(encode(node)),
      R"({"id":"n1","kind":"type","x":-1,"width":2,"enabled":true,"label":"go","tags":["a","b"]})");
  EXPECT_EQ(decode<RpaNode>(parse(dump(encode(node)))), node);

  // Without kSkipNone an absent optional is written as null.
  EXPECT_EQ(dump(encode(Point{5, std::nullopt})), R"({"x":5,"note":null})");
  EXPECT_EQ(dump(encode(std::vector<Point>{{1, "a"}})), R"([{"x":1,"note":"a"}])");
  EXPECT_EQ(dump(encode(std::map<std::string, int>{{"b", 2}, {"a", 1}})), R"({"a":1,"b":2})");
}

// A form read typed refuses a member of another type under its key, placed at the member in
// the text, and a value that is no object; read leniently the same member counts as absent.
// Either way null is absent, unknown keys are ignored and a Given member keeps its presence.
TEST(JsonForm, TypedRefusesAnotherTypeUnderItsKeyLenientDropsIt) {
  struct Case {
    const char* text;
    std::string typed;    // the typed reading's failure, or what it read
    std::string lenient;  // what the lenient reading read
  };
  auto read = [](const auto& form) {
    return form.value.name.value_or("-") + " " +
           (form.value.port ? std::to_string(*form.value.port) : "-") + " " +
           (form.value.color.given ? form.value.color.value.value_or("?") : "-");
  };
  const Case cases[] = {
      {R"({"name":"a","port":5,"color":"red","other":[1]})", "a 5 red", "a 5 red"},
      {R"({"name":null,"port":null,"color":null})", "- - ?", "- - ?"},
      {R"({"color":7})", "- - ?", "- - ?"},
      {R"({"name":"a","port":"5x"})",
       R"(`port`: invalid type: string "5x", expected i64 at line 1 column 23)", "a - -"},
      {R"({"port":1.5})",
       "`port`: invalid type: floating point `1.5`, expected i64 at line 1 column 11", "- - -"},
      {"{\n\"name\": 7}", "`name`: invalid type: integer `7`, expected a string at line 2 column 9",
       "- - -"},
      {R"("oops")", R"(invalid type: string "oops", expected struct Fields at line 1 column 6)",
       "- - -"},
      {"null", "invalid type: null, expected struct Fields at line 1 column 4", "- - -"},
      {"[1]", "invalid type: sequence, expected struct Fields at line 1 column 3", "- - -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string typed;
    try {
      typed = read(decode_text<TypedForm<Fields>>(c.text));
    } catch (const std::exception& e) {
      typed = e.what();
    }
    EXPECT_EQ(typed, c.typed);
    EXPECT_EQ(read(decode_text<Form<Fields>>(c.text)), c.lenient);
  }
}

}  // namespace
}  // namespace halcyra::json
