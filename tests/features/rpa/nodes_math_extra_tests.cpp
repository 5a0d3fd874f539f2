// The extra math kinds: trigonometry in degrees and radians, integer results and their
// ranges, mode ties, percentiles, scaling, and random series of every distribution within
// their bounds and decimals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/features/rpa/node_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;

class MathExtraNodes : public testing::RpaNodeTest {
 protected:
  MathExtraNodes() : RpaNodeTest("exec-mathx", "wf-mathx01") {}
};

TEST_F(MathExtraNodes, ExactResults) {
  struct Case {
    const char* kind;
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {"mathTrig", {{"input", 30}, {"function", "sin"}}, 0.49999999999999994},
      {"mathTrig", {{"input", 30}, {"function", "sin"}, {"unit", "radian"}}, std::sin(30.0)},
      {"mathTrig", {{"input", 1}, {"function", "asin"}}, 90},
      {"mathTrig", {{"input", 2}, {"function", "asin"}}, "failed: 三角函数结果不是有效数字"},
      {"mathTrig", {{"input", 1}, {"function", "sec"}}, "failed: 不支持的三角函数：sec"},
      {"mathExp", {{"input", 0}}, 1},
      {"mathExp", {{"input", -1000}}, 0},
      {"mathExp", {{"input", 710}}, "failed: 指数结果超出范围"},
      {"mathLcm", {{"left", 4}, {"right", 6}}, 12},
      {"mathLcm", {{"left", -4}, {"right", "6"}}, 12},
      {"mathLcm", {{"left", 0}, {"right", 5}}, 0},
      {"mathLcm", {{"left", 4.5}, {"right", 6}}, "failed: 该数值必须是整数"},
      {"mathLcm", {{"left", 4294967296.0}, {"right", 4294967297.0}}, "failed: 最小公倍数超出范围"},
      {"mathLcm", {{"left", 4294967296.0}, {"right", 2147483649.0}}, "failed: 结果超出整数范围"},
      {"mathFactorial", {{"input", 20}}, 2432902008176640000ull},
      {"mathFactorial", {{"input", 0}}, 1},
      {"mathFactorial", {{"input", 21}}, "failed: 阶乘只支持 0 到 20"},
      {"mathFactorial", {{"input", -1}}, "failed: 阶乘只支持 0 到 20"},
      {"mathPermutation", {{"n", 5}, {"k", 2}}, 20},
      {"mathPermutation", {{"n", 5}, {"k", 2}, {"mode", "combination"}}, 10},
      {"mathPermutation", {{"n", 5}, {"k", 0}}, 1},
      {"mathPermutation", {{"n", 20}, {"k", 20}, {"mode", "combination"}}, 1},
      {"mathPermutation", {{"n", 5}, {"k", 6}}, "failed: 排列组合要求 0 ≤ k ≤ n ≤ 20"},
      {"statMode", {{"list", Json{"a", "b", "b", "a"}}}, "a"},
      {"statMode", {{"list", Json{1, "1", 2}}}, 1},
      {"statMode", {{"list", Json{1.0, 1, 1}}}, 1},
      {"statMode", {{"list", Json::array()}}, "failed: 列表为空，无法统计"},
      {"statPercentile", {{"list", Json{1, 2, 3, 4}}}, 2.5},
      {"statPercentile", {{"list", Json{4, 3, 2, 1}}, {"percentile", 25}}, 1.75},
      {"statPercentile", {{"list", "[1,2,3,4]"}, {"percentile", 100}}, 4},
      {"statPercentile", {{"list", Json{7}}, {"percentile", 0}}, 7},
      {"statPercentile", {{"list", Json{7}}, {"percentile", 101}}, "failed: 百分位必须在 0 到 100 之间"},
      {"statNormalize", {{"list", Json{2, 4, 6}}}, Json{0, 0.5, 1}},
      {"statNormalize", {{"list", Json{3, 3}}}, "failed: 列表数值都相同，无法归一化"},
      {"statStandardize", {{"list", Json{1, 3}}}, Json{-1, 1}},
      {"statStandardize", {{"list", Json{5}}}, "failed: 标准差为 0，无法标准化"},
      {"statStandardize", {{"list", Json{1, "x"}}}, "failed: 「x」不是数字"},
  };
  for (const auto& c : cases) EXPECT_EQ(out(c.kind, c.config), c.expected) << c.kind << " " << c.config;
  EXPECT_EQ(out("mathNothing", {}), "failed: 不支持的节点类型：mathNothing");
}

TEST_F(MathExtraNodes, RandomSeries) {
  Json plain = out("randomSeries", {});
  ASSERT_EQ(plain.size(), 10u);
  for (const auto& v : plain) EXPECT_TRUE(v.get<double>() >= 0 && v.get<double>() < 100) << v;
  Json dice = out("randomSeries", {{"quantity", 200}, {"distribution", "integer"}, {"min", 1}, {"max", 6}});
  ASSERT_EQ(dice.size(), 200u);
  for (const auto& v : dice) {
    EXPECT_TRUE(v.is_number_integer()) << v;
    EXPECT_TRUE(v.get<int>() >= 1 && v.get<int>() <= 6) << v;
  }
  for (const auto& v : out("randomSeries", {{"decimals", 2}, {"quantity", 50}})) {
    double scaled = v.get<double>() * 100;
    EXPECT_NEAR(scaled, std::round(scaled), 1e-6) << v;
  }
  for (const auto& v : out("randomSeries", {{"decimals", 12}, {"quantity", 50}})) {
    double scaled = v.get<double>() * 1e8;
    EXPECT_NEAR(scaled, std::round(scaled), 1e-3) << v;
  }
  for (const auto& v : out("randomSeries", {{"distribution", "exponential"}, {"lambda", 2}, {"quantity", 50}}))
    EXPECT_GE(v.get<double>(), 0);
  EXPECT_EQ(out("randomSeries", {{"distribution", "normal"}, {"quantity", 100}}).size(), 100u);
  EXPECT_EQ(out("randomSeries", {{"min", 5}, {"max", 5}, {"quantity", 1}}), Json{5});
  struct Case {
    Json config;
    const char* failure;
  };
  const Case cases[] = {
      {{{"quantity", 0}}, "数量必须在 1 到 10000 之间"},
      {{{"quantity", 10001}}, "数量必须在 1 到 10000 之间"},
      {{{"distribution", "integer"}, {"min", 1.5}}, "整数随机的范围必须是整数"},
      {{{"distribution", "integer"}, {"min", 7}, {"max", 6}}, "最小值不能大于最大值"},
      {{{"distribution", "normal"}, {"stdev", 0}}, "标准差必须大于 0"},
      {{{"distribution", "exponential"}, {"lambda", -1}}, "速率必须大于 0"},
      {{{"min", 10}, {"max", 1}}, "最小值不能大于最大值"},
      {{{"min", "NaN"}}, "随机数范围不合法"},
      {{{"min", -1.7e308}, {"max", 1.7e308}}, "随机数范围不合法"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out("randomSeries", c.config), std::string("failed: ") + c.failure) << c.config;
}

}  // namespace
}  // namespace halcyra::rpa
