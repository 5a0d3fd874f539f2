// List nodes through the node executor: in-place edits, positions, slicing, the two equalities
// of the set kinds (loose for union/intersection/difference, exact for unique), sorting, and
// the bounded loose-equality index checked against a plain scan.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "features/rpa/nodes_list.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/values.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::node;

class ListNodes : public testing::RpaNodeTest {
 protected:
  ListNodes() : RpaNodeTest("exec-list", "wf-list001") {}

  static Json j(const char* text) { return Json::parse(text); }
};

TEST_F(ListNodes, InPlaceEdits) {
  EXPECT_EQ(run("listAppend", {{"variableName", "l"}, {"value", "x"}}), "l 现有 1 个元素");
  ctx_.variables["l"] = j(R"(["a","b","c"])");
  EXPECT_EQ(run("listInsert", {{"variableName", "l"}, {"value", "x"}, {"index", -1}}),
            "l 现有 4 个元素");
  EXPECT_EQ(ctx_.variables["l"], j(R"(["a","b","x","c"])"));
  EXPECT_EQ(run("listInsert", {{"variableName", "l"}, {"value", "y"}, {"index", 4}}),
            "l 现有 5 个元素");
  EXPECT_EQ(run("listInsert", {{"variableName", "l"}, {"value", "y"}, {"index", 9}}),
            "failed: 下标 9 超出列表范围（长度 5）");
  EXPECT_EQ(run("listSet", {{"variableName", "l"}, {"value", 0}, {"index", 1.5}}), "l 现有 5 个元素");
  EXPECT_EQ(run("listRemove", {{"variableName", "l"}, {"index", -0.5}}), "l 现有 4 个元素");
  EXPECT_EQ(ctx_.variables["l"], j(R"(["a","b",0,"c"])"));
  ctx_.variables["m"] = j(R"(["1",1,2])");
  EXPECT_EQ(run("listRemoveValue", {{"variableName", "m"}, {"value", 1}}), "m 现有 2 个元素");
  EXPECT_EQ(ctx_.variables["m"], j("[1,2]"));
  EXPECT_EQ(run("listRemoveValue", {{"variableName", "m"}, {"value", 7}}),
            "failed: 列表中没有要删除的值");
  EXPECT_EQ(run("listRemove", {{"variableName", "none"}}), "failed: 变量 none 不存在");
  ctx_.variables["s"] = "[1,2]";
  EXPECT_EQ(run("listClear", {{"variableName", "s"}}), "failed: 变量 s 不是列表");
}

TEST_F(ListNodes, ValueKinds) {
  Json abc = j(R"(["a","b","c"])");
  EXPECT_EQ(out("listGet", {{"list", abc}, {"index", -1}}), Json("c"));
  EXPECT_EQ(out("listGet", {{"list", abc}, {"index", -4}}), Json("failed: 下标 -4 超出列表范围（长度 3）"));
  EXPECT_EQ(out("listLength", Json::object()), Json(0));
  Json five = j(R"(["a","b","c","d","e"])");
  struct {
    Json config;
    const char* expected;
  } slices[] = {{Json::object(), R"(["a","b","c","d","e"])"},
                {{{"start", 1}, {"end", 3}}, R"(["b","c"])"},
                {{{"start", -2}}, R"(["d","e"])"},
                {{{"end", -2}}, R"(["a","b","c","d"])"},
                {{{"start", 4}, {"end", 2}}, "[]"},
                {{{"start", 10}}, "[]"},
                {{{"end", -9}}, "[]"}};
  for (auto& c : slices) {
    Json config = c.config;
    config["list"] = five;
    EXPECT_EQ(out("listSlice", config), j(c.expected)) << c.config.dump();
  }
  EXPECT_EQ(out("listFind", {{"list", abc}, {"value", "z"}}), Json(-1));
  EXPECT_EQ(out("listCount", {{"list", j(R"([1,"1",1.0,2])")}, {"value", "1"}}), Json(3));
  EXPECT_EQ(out("listFilter", {{"list", Json::array()}, {"operator", "???"}}), Json::array());
  EXPECT_EQ(out("listCreate", {{"items", "[1,2]"}}), j("[1,2]"));
  EXPECT_EQ(out("listCreate", {{"items", "a,b"}}), Json("failed: 「a,b」不是列表"));
  EXPECT_EQ(out("listCreate", {{"items", "5"}}), Json("failed: 5 不是列表"));
  EXPECT_EQ(out("listFill", {{"quantity", 2.5}}), j("[null,null,null]"));
  EXPECT_EQ(out("listFill", {{"quantity", 10001}}), Json("failed: 数量必须在 0 到 10000 之间"));
  EXPECT_EQ(out("listChunk", {{"list", "[1,2,3,4,5]"}, {"count", 2}}), j("[[1,2],[3,4],[5]]"));
  EXPECT_EQ(out("listChunk", {{"list", "[1,2]"}, {"count", -1}}), j("[[1],[2]]"));
  EXPECT_EQ(out("listFlatten", {{"list", "[1,[2,[3]],[]]"}}), j("[1,2,[3]]"));
  EXPECT_EQ(out("listTrim", {{"list", j(R"([" a ",[" b "],{"k":" c "},5])")}}),
            j(R"(["a",["b"],{"k":" c "},5])"));
  // Seven levels of lists inside the node's list pass, an eighth is refused.
  EXPECT_EQ(out("listTrim", {{"list", "[[[[[[[[1]]]]]]]]"}}), j("[[[[[[[[1]]]]]]]]"));
  EXPECT_EQ(out("listTrim", {{"list", "[[[[[[[[[1]]]]]]]]]"}}), Json("failed: 列表嵌套超过 8 层"));
  EXPECT_EQ(out("listTrim", {{"list", Json(Json::array_t(10001, "x"))}}),
            Json("failed: 列表超过 10000 项"));
  EXPECT_EQ(out("listRemoveEmpty", {{"list", j(R"([null,"","  ",0,false,[],{}])")}}),
            j("[0,false,[],{}]"));
  EXPECT_EQ(out("listSample", {{"list", abc}, {"count", 4}}), Json("failed: 采样数量 4 超过列表长度 3"));
  EXPECT_EQ(out("listSample", {{"list", abc}, {"count", -3}}), Json::array());
  Json shuffled = out("listShuffle", {{"list", five}});
  std::vector<std::string> items = shuffled.get<std::vector<std::string>>();
  std::sort(items.begin(), items.end());
  EXPECT_EQ(Json(items), five);
}

TEST_F(ListNodes, SetKindsKeepTheirEqualities) {
  EXPECT_EQ(out("listUnique", {{"list", j(R"([1,1.0,"1",1,{"a":1,"b":2},{"b":2,"a":1}])")}}),
            j(R"([1,1.0,"1",{"a":1,"b":2}])"));
  EXPECT_EQ(out("listUnion", {{"list", "[1,1,2]"}, {"list2", "[2,3,3]"}}), j("[1,1,2,3]"));
  EXPECT_EQ(out("listIntersection", {{"list", "[1,2,2,3]"}, {"list2", R"(["2"])"}}), j("[2,2]"));
  EXPECT_EQ(out("listDifference", {{"list", "[1,2,2,3]"}, {"list2", R"(["2"])"}}), j("[1,3]"));
  // true reads as 1 and equals the text "true" by its text form.
  EXPECT_EQ(out("listIntersection", {{"list", j(R"([true,"x"])")}, {"list2", j(R"(["true"])")}}),
            j("[true]"));
  Json hundred = Json::array(), hundred_one = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(i);
  for (int i = 0; i < 101; ++i) hundred_one.push_back(i);
  EXPECT_EQ(out("listCartesian", {{"list", hundred}, {"list2", hundred}}).size(), 10000u);
  EXPECT_EQ(out("listCartesian", {{"list", hundred}, {"list2", hundred_one}}),
            Json("failed: 笛卡尔积超过 10000 项"));
  EXPECT_EQ(out("listCartesian", {{"list", "[1,2]"}, {"list2", R"(["a"])"}}), j(R"([[1,"a"],[2,"a"]])"));
}

TEST_F(ListNodes, Statistics) {
  EXPECT_EQ(out("listSum", {{"list", R"([1,"2",true])"}}), Json(4));
  EXPECT_EQ(out("listSum", {{"list", "[]"}}), Json(0));
  EXPECT_EQ(out("listAverage", {{"list", "[1,2]"}}), Json(1.5));
  EXPECT_EQ(out("listMax", {{"list", R"([-3," -1 ",-2])"}}), Json(-1));
  EXPECT_EQ(out("listMin", {{"list", "[3,1,2]"}}), Json(1));
  EXPECT_EQ(out("listMax", {{"list", "[]"}}), Json("failed: 列表为空，无法计算"));
  EXPECT_EQ(out("listSum", {{"list", R"([1,"x"])"}}), Json("failed: 「x」不是数字"));
  EXPECT_EQ(out("listSum", {{"list", "[1e308,1e308]"}}), Json(nullptr));
  EXPECT_EQ(out("listCosine", {{"list", "[1,0]"}, {"list2", "[2,0]"}}), Json(1));
  EXPECT_EQ(out("listCosine", {{"list", "[1,0]"}, {"list2", "[0,3]"}}), Json(0));
  EXPECT_EQ(out("listCosine", {{"list", "[1,2]"}, {"list2", "[1]"}}), Json(0));
  EXPECT_EQ(out("listCosine", {{"list", "[0,0]"}, {"list2", "[1,1]"}}), Json(0));
}

TEST_F(ListNodes, GestureScore) {
  EXPECT_EQ(out("gestureScore", {{"list", "[[0,0],[1,1,1]]"}, {"list2", "[[0,0],[1,1,1]]"}}), Json(1));
  Json score = out("gestureScore", {{"list", "[[0,0],[0,0]]"}, {"list2", "[[0.1,0],[0,0]]"}});
  EXPECT_NEAR(score.get<double>(), std::exp(-0.5), 1e-12);
  struct {
    const char* list;
    const char* list2;
    const char* failure;
  } cases[] = {{"[]", "[[0,0]]", "failed: 关键点不能为空"},
               {"[[0,0]]", "[[0,0],[1,1]]", "failed: 两组关键点数量不一致"},
               {"[5]", "[[0,0]]", "failed: 关键点必须是坐标数组"},
               {"[[1]]", "[[0,0]]", "failed: 每个关键点只能有 2 或 3 个坐标"},
               {"[[0,0]]", "[[0,0,0]]", "failed: 坐标维度不一致"},
               {R"([["x",0]])", "[[0,0]]", "failed: 「x」不是数字"}};
  for (const auto& c : cases)
    EXPECT_EQ(out("gestureScore", {{"list", c.list}, {"list2", c.list2}}), Json(c.failure)) << c.list;
  EXPECT_EQ(out("gestureScore", {{"list", Json(Json::array_t(1001, Json::array({0, 0})))},
                                 {"list2", "[[0,0]]"}}),
            Json("failed: 关键点超过 1000 个"));
}

TEST_F(ListNodes, Format) {
  EXPECT_EQ(out("listFormat", {{"list", R"(["a","{index}",null])"}, {"template", "{index1}.{item}/{index}"},
                               {"separator", "; "}, {"prefix", "["}, {"suffix", "]"}}),
            Json("[1.a/0; 2.{index}/1; 3./2]"));
  EXPECT_EQ(out("listFormat", {{"list", "[1,2]"}, {"template", "  "}, {"separator", ","}}), Json("1,2"));
  EXPECT_EQ(out("listFormat", {{"list", Json(Json::array_t(10001, 1))}}), Json("failed: 列表超过 10000 项"));
}

TEST(RpaLooseIndex, AgreesWithAPlainScan) {
  std::mt19937 random(7);
  std::vector<Json> pool = {Json(nullptr), Json(true), Json(false), Json("true"), Json(""),
                            Json(" 1 "), Json("1e0"), Json(1), Json(1.0), Json(0), Json(1e-17),
                            Json(-1e-17), Json(3e-16), Json(1e300), Json("1e300"), Json("nan"),
                            Json("inf"), Json("x"), Json::array({1}), Json("[1]"), Json(0.1),
                            Json(0.30000000000000004), Json(0.3), Json("0.3")};
  for (int round = 0; round < 200; ++round) {
    RpaLooseIndex index;
    std::vector<Json> added;
    for (int i = 0; i < 6; ++i) {
      added.push_back(pool[random() % pool.size()]);
      index.add(added.back());
    }
    for (const Json& probe : pool) {
      bool scanned = std::any_of(added.begin(), added.end(),
                                 [&](const Json& v) { return rpa_values_equal(v, probe); });
      ASSERT_EQ(index.contains_equal(probe), scanned) << probe.dump() << " in " << Json(added).dump();
    }
  }
}

TEST_F(ListNodes, SortKinds) {
  EXPECT_EQ(out("listSort", {{"list", j(R"([1,"1",2])")}, {"descending", true}}), j(R"([2,"1",1])"));
  EXPECT_EQ(out("listSort", {{"list", j(R"([10,"9",true,3])")}}), j(R"([true,3,"9",10])"));
  Json mixed = out("listSort", {{"list", j(R"([10,9,"1x","8","a",true,null])")}});
  EXPECT_EQ(mixed.size(), 7u);
  EXPECT_EQ(out("listSortBy", {{"list", j(R"([{"n":10},{"n":9},{"m":1}])")}, {"key", "n"}}),
            j(R"([{"m":1},{"n":9},{"n":10}])"));
  EXPECT_EQ(out("listSortBy", {{"list", j(R"([{"n":"6"},{"n":" 5"}])")}, {"key", "n"}}),
            j(R"([{"n":" 5"},{"n":"6"}])"));
  EXPECT_EQ(out("listSortBy", {{"list", "[]"}, {"key", " "}}), Json("failed: 键不能为空"));
}

}  // namespace
}  // namespace halcyra::rpa
