// The node layer every family shares: parameter readers, results and output variables, the
// loose value rules and their sort, table rows and records, and blocking offload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "tests/features/rpa/command_fixture.hpp"
#include "features/rpa/credentials.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/table_rows.hpp"
#include "features/rpa/value_order.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::failure_of;

class NodeLayer : public testing::RpaCommandTest {
 protected:
  NodeLayer() {
    app_.app().state_or_make<RpaCredentials>(
        app_.app(), make_file_credential_backend(app_.data_dir() / "rpa-secrets.json",
                                                 app_.data_dir() / "rpa-secret.key"));
    context_.variables = {
        {"rows", json::parse(R"([{"qty":1},{"qty":2}])")},
        {"order", json::parse(R"({"items":[{"price":2.5}]})")},
        {"n", Json(7)},
        {"flag", Json(false)},
        {"account", Json("db-pass")},
        {"literal", Json("{{credential:db-pass}}")},
        {"target", Json("sum")},
    };
  }
  // A node whose config holds the one key "p".
  RpaNode with(const Json& value) {
    return testing::node("n1", "log", value.is_null() ? Json::object() : Json{{"p", value}});
  }
  std::stop_source stop_;
  RpaExecutionContext context_{app_.app(), "exec-layer", "wf-layer", stop_.get_token(), {},
                               std::nullopt};
};

TEST_F(NodeLayer, TextAndRawReadersResolvePlaceholders) {
  EXPECT_EQ(rpa_raw_param(context_, with("  ${rows}  "), "p"), context_.variables.at("rows"));
  EXPECT_EQ(rpa_text_param(context_, with("  ${rows}  "), "p"),
            R"(  [{"qty":1},{"qty":2}]  )");
  EXPECT_EQ(rpa_text_param(context_, with("Total: ${order.items[0].price} EUR"), "p"),
            "Total: 2.5 EUR");
  EXPECT_EQ(rpa_raw_param(context_, with("${order.items.0}"), "p"),
            json::parse(R"({"price":2.5})"));
  for (const char* plain : {"${1x}", "${ a }", "$ {a}", "${unclosed"})
    EXPECT_EQ(rpa_text_param(context_, with(plain), "p"), plain);
  EXPECT_EQ(failure_of([&] { rpa_text_param(context_, with("${missing}"), "p"); }),
            "变量 missing 不存在");
  EXPECT_EQ(failure_of([&] { rpa_raw_param(context_, with("${missing}"), "p"); }),
            "变量 missing 不存在");
  EXPECT_EQ(failure_of([&] { rpa_text_param(context_, with("${n.b}"), "p"); }),
            "变量路径 n.b 中的 b 不存在");
  // Non-string values are their display text; placeholders inside lists stay as they are.
  EXPECT_EQ(rpa_text_param(context_, with(json::parse("[1,2.5,true]")), "p"), "[1,2.5,true]");
  EXPECT_EQ(rpa_raw_param(context_, with(json::parse(R"(["${n}"])")), "p"),
            json::parse(R"(["${n}"])"));
}

TEST_F(NodeLayer, TextReadersResolveCredentialsOfTheParametersOwnTextAndRememberThem) {
  RpaCredentials::of(app_.app()).set("db-pass", "s3cret");
  auto text = [&](const Json& value) { return rpa_text_param(context_, with(value), "p"); };
  EXPECT_EQ(text("pw={{credential:db-pass}}"), "pw=s3cret");
  EXPECT_EQ(rpa_required_text_param(context_, with(" {{credential:db-pass}} "), "p", "密码"), "s3cret");
  // The name may come from a variable, the opening must stand in the parameter.
  EXPECT_EQ(text("{{credential:${account}}}"), "s3cret");
  // A variable whose value is a whole placeholder stays literal: outside data cannot pull a
  // secret out by itself.
  EXPECT_EQ(text("x${literal}"), "x{{credential:db-pass}}");
  // Readers of values keep the placeholder as ordinary text.
  EXPECT_EQ(rpa_list_param(context_, with(R"(["{{credential:db-pass}}"])"), "p"),
            json::parse(R"(["{{credential:db-pass}}"])"));
  // What was read is masked out of what the run writes.
  EXPECT_EQ(context_.secrets->mask("got s3cret back"), "got {{credential:db-pass}} back");
  // Two failing placeholders: the second one's text.
  EXPECT_EQ(failure_of([&] { text("{{credential:nobody}} {{credential:other}}"); })
                .find("读取凭据「other」失败："),
            0u);
}

TEST_F(NodeLayer, TheMaskShowsPlaceholdersWhereSecretsWereInTextsAndValues) {
  RpaSecretMask mask;
  mask.add("short", "ab");
  mask.add("long", "abcd");
  mask.add("quoted", "q\"1");
  mask.add("pin", "4711");
  mask.add("accent", "p\u00e4ss\u00e9\U0001F600");
  mask.add("url", "p w&\u00e9+x");
  mask.add("pg", "us%40erQ7");
  mask.add("pad", " \tHook-91  ");
  mask.add("a", "a");
  struct Case {
    std::string text, masked;
  };
  for (const Case& c : std::vector<Case>{
           // The longest at a place, one pass: a placeholder put in is not scanned again; a
           // short secret only as a whole word.
           {"xabcdyab", "x{{credential:long}}yab"},
           {"y ab.", "y {{credential:short}}."},
           {"\u7528ab\u6237", "\u7528ab\u6237"},
           {"94711", "9{{credential:pin}}"},
           {"status a data", "status {{credential:a}} data"},
           {"status", "status"},
           {"a1 1a _a_", "a1 1a _{{credential:a}}_"},
           // Never inside a placeholder already written.
           {"{{credential:SZ}} {{credential:a}}", "{{credential:SZ}} {{credential:a}}"},
           {"{{credential:ab}}ab", "{{credential:ab}}{{credential:short}}"},
           // JSON escapes of either case, surrogate pairs, a quote escaped.
           {"p\\u00e4ss\\u00E9\\ud83d\\uDE00!", "{{credential:accent}}!"},
           {"p\\u00E4ss\u00e9\\uD83D\\ude00", "{{credential:accent}}"},
           {"[q\\\"1]", "[{{credential:quoted}}]"},
           // Percent-encoded, blanks as %20 or +, either hex case.
           {"p%20w%26%C3%A9%2Bx", "{{credential:url}}"},
           {"p+w%26%c3%a9%2bx&y", "{{credential:url}}&y"},
           // The form a connection text decodes to, and the secret without its padding.
           {"for user \"us@erQ7\"", "for user \"{{credential:pg}}\""},
           {"token=Hook-91;", "token={{credential:pad}};"},
           {"Hook-9", "Hook-9"},
       })
    EXPECT_EQ(mask.mask(c.text), c.masked) << c.text;
  Json value = json::parse(R"({"ab":["abcd", 94711, 1.5, null, {"k":"q\"1"}]})");
  EXPECT_EQ(json::dump(mask.mask_json(value)),
            R"({"{{credential:short}}":["{{credential:long}}","9{{credential:pin}}",1.5,null,{"k":"{{credential:quoted}}"}]})");
  std::string line;
  mask.write_json(line, value);
  EXPECT_EQ(line, json::dump(mask.mask_json(value)));
  // A value without a secret is written as it stands.
  line.clear();
  mask.write_json(line, json::parse(R"({"n":12,"s":"plain"})"));
  EXPECT_EQ(line, R"({"n":12,"s":"plain"})");
}

TEST_F(NodeLayer, TypedReadersAndTheirTexts) {
  struct BoolCase {
    Json value;
    bool expected;
  };
  for (const auto& c : std::vector<BoolCase>{{Json(), true}, {"", false}, {" yes ", true},
                                             {"Yes", false}, {"TRUE", false}, {0.0, false},
                                             {-1, true}, {Json::array(), true},
                                             {"${flag}", false}, {"1", true}})
    EXPECT_EQ(rpa_bool_param(context_, with(c.value), "p", true), c.expected) << c.value.dump();

  struct NumberCase {
    Json value;
    std::string expected;  // the number, or the failure text
  };
  for (const auto& c : std::vector<NumberCase>{{Json(), "5"}, {"", "5"}, {"   ", "5"},
                                               {"1e3", "1000"}, {" 7 ", "7"}, {true, "1"},
                                               {"${n}", "7"}, {"abc", "「abc」不是数字"},
                                               {json::parse("[1]"), "[1] 不是数字"},
                                               {"${rows}", R"([{"qty":1},{"qty":2}] 不是数字)"}}) {
    std::string got;
    try {
      got = json::format_f64(rpa_number_param(context_, with(c.value), "p", 5));
    } catch (const util::Error& e) {
      got = e.what();
    }
    if (got.ends_with(".0")) got.resize(got.size() - 2);
    EXPECT_EQ(got, c.expected) << c.value.dump();
  }

  EXPECT_EQ(rpa_int_param(context_, with(2.5), "p", 0), 3);
  EXPECT_EQ(rpa_int_param(context_, with(-2.5), "p", 0), -3);
  EXPECT_EQ(rpa_int_param(context_, with("nan"), "p", 9), 0);
  EXPECT_EQ(rpa_int_param(context_, with(1e300), "p", 0), std::numeric_limits<std::int64_t>::max());

  EXPECT_EQ(rpa_byte_param(context_, with(255), "p"), 255);
  EXPECT_EQ(rpa_byte_param(context_, with("12"), "p"), 12);
  EXPECT_EQ(rpa_byte_param(context_, with(Json()), "p"), 0);
  for (const Json& bad : {Json(255.5), Json(256), Json(-1), Json("nan")})
    EXPECT_EQ(failure_of([&] { rpa_byte_param(context_, with(bad), "p"); }),
              "p 必须是 0 到 255 的整数");

  EXPECT_EQ(rpa_variable_name_param(context_, with(" _tmp1 "), "p"), "_tmp1");
  for (const Json& bad : {Json("1tmp"), Json("a b"), Json("变量"), Json()})
    EXPECT_EQ(failure_of([&] { rpa_variable_name_param(context_, with(bad), "p"); }),
              "变量名「" + std::string(bad.is_string() ? util::trim_unicode(bad.get<std::string>()) : "") +
                  "」不合法，只能包含字母、数字和下划线且不能以数字开头");

  EXPECT_EQ(rpa_dict_param(context_, with(""), "p"), Json::object());
  EXPECT_EQ(failure_of([&] { rpa_dict_param(context_, with("[1,2]"), "p"); }), "「[1,2]」不是字典");
  EXPECT_EQ(failure_of([&] { rpa_dict_param(context_, with(3), "p"); }), "3 不是字典");
  EXPECT_EQ(rpa_dict_param(context_, with(Json()), "p"), Json::object());
  EXPECT_EQ(rpa_dict_param(context_, with(R"( {"b":1,"a":2} )"), "p").dump(), R"({"b":1,"a":2})");

  EXPECT_EQ(rpa_list_param(context_, with(Json()), "p"), Json::array());
  EXPECT_EQ(rpa_list_param(context_, with("${rows}"), "p").size(), 2u);
  EXPECT_EQ(failure_of([&] { rpa_list_param(context_, with("1,2"), "p"); }), "「1,2」不是列表");
  EXPECT_EQ(failure_of([&] { rpa_list_param(context_, with(5), "p"); }), "5 不是列表");

  EXPECT_EQ(failure_of([&] { rpa_required_text_param(context_, with("  "), "p", "地址"); }),
            "地址不能为空");
}

TEST_F(NodeLayer, WriteOutputPreviewAndParentFolders) {
  auto out_with = [&](const Json& name) {
    return testing::node("n1", "x", name.is_null() ? Json::object() : Json{{"outputVariable", name}});
  };
  EXPECT_EQ(rpa_write_output(context_, out_with(Json()), Json(1)).message, "结果：1");
  EXPECT_EQ(rpa_write_output(context_, out_with("   "), Json("a")).message, "结果：a");
  EXPECT_EQ(rpa_write_output(context_, out_with(" total "), Json(42)).message, "total = 42");
  EXPECT_EQ(context_.variables.at("total"), Json(42));
  EXPECT_EQ(rpa_write_output(context_, out_with("${target}"), Json::array({1, 2})).message,
            "sum = [1,2]");
  EXPECT_EQ(rpa_write_output(context_, out_with("x"), Json()).message, "x = ");
  EXPECT_EQ(failure_of([&] { rpa_write_output(context_, out_with("2nd"), Json(1)); }),
            "变量名「2nd」不合法");
  EXPECT_FALSE(context_.variables.contains("2nd"));

  std::string exact;
  for (int i = 0; i < 120; ++i) exact += "界";
  EXPECT_EQ(rpa_value_preview(Json(exact), RpaSecretMask{}), exact);
  EXPECT_EQ(rpa_value_preview(Json(exact + "x"), RpaSecretMask{}), exact + "…");

  EXPECT_EQ(rpa_get_variable(context_, "n"), Json(7));
  EXPECT_EQ(failure_of([&] { rpa_get_variable(context_, "none"); }), "变量 none 不存在");

  rpa_ensure_parent_dir("report.csv");
  auto deep = app_.data_dir() / "a" / "b" / "c" / "out.txt";
  rpa_ensure_parent_dir(deep);
  EXPECT_TRUE(std::filesystem::is_directory(deep.parent_path()));
  auto blocked = app_.data_dir() / "file";
  util::write_file(blocked, "x");
  EXPECT_TRUE(failure_of([&] { rpa_ensure_parent_dir(blocked / "sub" / "f.txt"); })
                  .starts_with("无法创建目录 " + (blocked / "sub").string() + "："));
}

TEST(ValueRules, ConversionsAndEquality) {
  struct TextCase {
    std::string text;
    Json expected;
  };
  for (const auto& c : std::vector<TextCase>{{"   ", Json("")}, {" 42 ", Json(42)},
                                             {"abc", Json("abc")}, {" abc ", Json(" abc ")},
                                             {R"({"a":1})", json::parse(R"({"a":1})")},
                                             {"[1,", Json("[1,")}, {"null", Json()}})
    EXPECT_EQ(text_to_json_value(c.text), c.expected) << c.text;

  EXPECT_EQ(rpa_value_as_number(Json(" 12.5 ")), 12.5);
  EXPECT_EQ(rpa_value_as_number(Json(".5")), 0.5);
  EXPECT_TRUE(std::isnan(rpa_value_as_number(Json("NaN"))));
  EXPECT_EQ(rpa_value_as_number(Json("-Infinity")), -INFINITY);
  EXPECT_EQ(failure_of([] { rpa_value_as_number(Json("12abc")); }), "「12abc」不是数字");
  EXPECT_EQ(failure_of([] { rpa_value_as_number(Json("0x10")); }), "「0x10」不是数字");
  EXPECT_EQ(failure_of([] { rpa_value_as_number(Json()); }), "null 不是数字");

  struct EqualCase {
    Json a, b;
    bool equal;
  };
  double next_above_one = std::nextafter(1.0, 2.0);
  for (const auto& c : std::vector<EqualCase>{
           {1, "1.0", true}, {true, 1, true}, {"abc", "abc", true}, {Json(), "", true},
           {Json(), 0, false}, {json::parse("[1]"), "[1]", true}, {0.1 + 0.2, 0.3, true},
           {1, next_above_one, false}, {1000, 1000.000001, false}, {"NaN", "NaN", false}})
    EXPECT_EQ(rpa_values_equal(c.a, c.b), c.equal) << c.a.dump() << " " << c.b.dump();

  EXPECT_TRUE(rpa_route_label_matches("Yes，No | Maybe", "  no "));
  EXPECT_FALSE(rpa_route_label_matches("Yes，No | Maybe", "n"));
  EXPECT_FALSE(rpa_route_label_matches(",,,", ""));
  EXPECT_TRUE(rpa_route_label_matches("A, B；c;Ä", "ä") == false);
  std::vector<std::string_view> kinds = {"httpRequest", "downloadFile"};
  EXPECT_TRUE(rpa_kind_in_list("downloadFile", kinds));
  EXPECT_FALSE(rpa_kind_in_list("DownloadFile", kinds));
  EXPECT_EQ(rpa_texts_to_list({"a", "1"}), json::parse(R"(["a","1"])"));
}

RpaOrder order(const Json& a, const Json& b) { return rpa_order_values(&a, &b); }

TEST(ValueRules, LooseOrderAndASortThatToleratesItsCycles) {
  EXPECT_EQ(order(2, 10), RpaOrder::kLess);
  EXPECT_EQ(order("2", "10"), RpaOrder::kLess);
  EXPECT_EQ(order("b10", "b2"), RpaOrder::kLess);
  EXPECT_EQ(order("10", "abc"), RpaOrder::kLess);
  EXPECT_EQ(order("ab", "abc"), RpaOrder::kLess);
  EXPECT_EQ(order("NaN", 1), RpaOrder::kEqual);
  Json null_value;
  EXPECT_EQ(rpa_order_values(nullptr, &null_value), RpaOrder::kEqual);
  EXPECT_EQ(order(Json(), "zzz"), RpaOrder::kGreater);

  auto less = [](const Json& a, const Json& b) { return order(a, b) == RpaOrder::kLess; };
  // All numbers, and all texts, sort as told; equal keys keep their order (stable).
  std::vector<Json> numbers = {Json(10), Json("2"), Json(Json()), Json(2.0), Json("1e1"), Json(-1)};
  rpa_stable_sort(numbers, less);
  EXPECT_EQ(Json(numbers).dump(), R"([-1,"2",2.0,10,"1e1",null])");

  // 2 < 10 < "1x" < 2: a cycle. Many copies in every arrangement: the sort ends and keeps
  // every element exactly once.
  std::vector<Json> cycle;
  for (int i = 0; i < 300; ++i) cycle.push_back(i % 3 == 0 ? Json(2) : i % 3 == 1 ? Json(10) : Json("1x"));
  for (int round = 0; round < 20; ++round) {
    std::vector<Json> items = cycle;
    std::rotate(items.begin(), items.begin() + round * 7 % items.size(), items.end());
    std::size_t comparisons = 0;
    rpa_stable_sort(items, [&](const Json& a, const Json& b) {
      ++comparisons;
      return less(a, b);
    });
    ASSERT_EQ(items.size(), cycle.size());
    EXPECT_EQ(std::count(items.begin(), items.end(), Json(2)), 100);
    EXPECT_EQ(std::count(items.begin(), items.end(), Json(10)), 100);
    EXPECT_EQ(std::count(items.begin(), items.end(), Json("1x")), 100);
    EXPECT_LE(comparisons, 300u * 9u);
  }
  // A comparison that answers at random is tolerated as well.
  std::vector<int> values(1000);
  std::iota(values.begin(), values.end(), 0);
  unsigned seed = 7;
  rpa_stable_sort(values, [&](int, int) { return (seed = seed * 1103515245 + 12345) >> 16 & 1; });
  std::sort(values.begin(), values.end());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(values[i], i);
}

TEST(TableRows, RowsAndRecords) {
  EXPECT_EQ(record_from_row(json::parse("[1,2,3,4]"), {"a", "", "a"}).dump(), R"({"a":3,"column2":2})");
  EXPECT_EQ(record_from_row(json::parse("[7]"), {"x", "y"}).dump(), R"({"x":7,"y":null})");
  EXPECT_EQ(record_from_row(json::parse("[1]"), {" "}).dump(), R"({" ":1})");
  EXPECT_EQ(record_from_row(json::parse("[1,2]"), {"column2", ""}).dump(), R"({"column2":2})");
  EXPECT_EQ(record_from_row(json::parse("[1]"), {}).dump(), "{}");
  EXPECT_EQ(rpa_values_to_texts(json::parse(R"([null,"a",1.5,true])")),
            (std::vector<std::string>{"", "a", "1.5", "true"}));
  EXPECT_EQ(rows_from_list_items(json::parse(R"([1,[2,3],[],{"k":"v"},[[1]]])")).dump(),
            R"([[1],[2,3],[],[{"k":"v"}],[[1]]])");
  EXPECT_EQ(records_from_rows(json::parse("[[1],[2,3]]"), {"a"}).dump(), R"([{"a":1},{"a":2}])");
  // Rows used up give the records that each row gives on its own: repeated and made-up names,
  // short and long rows, a row that is no list.
  const json::Json rows = json::parse(R"([[1,2,3,4],[7],[],"x",[1,[2],{"k":3},null,5]])");
  const std::vector<std::vector<std::string>> header_sets = {
      {"a", "", "a"}, {"x", "y"}, {" "}, {"column2", ""}, {}, {"", "", "column1", "b", "b"}};
  for (const auto& headers : header_sets) {
    json::Json expected = json::Json::array();
    for (const json::Json& row : rows) expected.push_back(record_from_row(row, headers));
    json::Json used = rows;
    EXPECT_EQ(records_from_rows(std::move(used), headers).dump(), expected.dump())
        << headers.size();
  }
  EXPECT_EQ(header_texts_to_values({"a", "b"}).dump(), R"(["a","b"])");
}

TEST_F(NodeLayer, BlockingOffloadKeepsBodyFailuresAndNamesFaults) {
  EXPECT_EQ(rpa_run_blocking(context_, [] { return 41 + 1; }), 42);
  EXPECT_EQ(failure_of([&] { rpa_run_blocking(context_, []() -> int { throw util::Error("读取失败"); }); }),
            "读取失败");
  std::string fault = failure_of(
      [&] { rpa_run_blocking(context_, []() -> int { throw std::logic_error("index out of range"); }); });
  EXPECT_TRUE(fault.starts_with("后台任务异常：task ")) << fault;
  EXPECT_NE(fault.find("index out of range"), std::string::npos) << fault;
}

// A node whose time limit reads as NaN runs under the shortest limit instead of an undefined one.
TEST_F(NodeLayer, ANanTimeLimitReadsAsTheShortest) {
  RpaWorkflow wf;
  wf.id = "wf-layer01";
  wf.name = "NaN limit";
  wf.nodes = {testing::node("s", "start"),
              testing::node("l", "log", {{"message", "ok"}, {"timeoutMs", "nan"}})};
  wf.edges = {testing::edge("s", "l")};
  EXPECT_EQ(failure_of([&] { rpa_run_execution({}, std::string("s"), context_, wf); }),
            "(no failure)");
}

}  // namespace
}  // namespace halcyra::rpa
