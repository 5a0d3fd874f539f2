// The reader's index of an object's members: keys made to collide under a fixed, public hash
// cost what random keys cost, since the index's hash is keyed per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/last_value_wins.hpp"
#include "json/member_hash.hpp"
#include "tests/json/support/member_keys.hpp"

namespace halcyra::json {
namespace {

using testing::colliding_keys;
using testing::object_text;
using testing::random_keys;

// The slots a linear-probing table of 2^19 slots (the reader's index for these sizes) looks at
// to put every key in.
template <class Hash>
std::uint64_t probes(const std::vector<std::string>& keys, Hash hash) {
  std::vector<bool> taken(std::size_t{1} << 19);
  const std::size_t mask = taken.size() - 1;
  std::uint64_t looked = 0;
  for (const std::string& key : keys) {
    std::size_t i = static_cast<std::size_t>(hash(key)) & mask;
    for (++looked; taken[i]; ++looked) i = (i + 1) & mask;
    taken[i] = true;
  }
  return looked;
}

TEST(JsonMemberIndex, KeysMadeToCollideCostWhatRandomKeysCost) {
  const auto hostile = colliding_keys(100000);
  const auto plain = random_keys(100000);
  const auto keyed = [](const std::string& key) { return member_key_hash(key); };
  const std::uint64_t hostile_probes = probes(hostile, keyed);
  const std::uint64_t plain_probes = probes(plain, keyed);
  EXPECT_LE(hostile_probes, 3 * plain_probes) << hostile_probes << " against " << plain_probes;
  EXPECT_LE(plain_probes, 2 * plain.size());
  // The keys are what they claim: under the fixed hash a tenth of them already walks past
  // thousands of slots each.
  const std::vector<std::string> tenth(hostile.begin(), hostile.begin() + 10000);
  const std::vector<std::string> plain_tenth(plain.begin(), plain.begin() + 10000);
  const std::hash<std::string> fixed;
  EXPECT_GE(probes(tenth, fixed), 1000 * probes(plain_tenth, fixed));
}

// Both readers that look for a key given twice run over the one index: the plain one (stored
// documents, SQL cells read as JSON) and the one keeping the last value (a command's arguments).
TEST(JsonMemberIndex, EveryReaderReadsCollidingKeysInLinearTime) {
  const auto hostile = colliding_keys(100000);
  const auto plain = random_keys(100000);
  const std::string hostile_text = object_text(hostile);
  const std::string plain_text = object_text(plain);
  using Read = std::function<Json(const std::string&)>;
  const std::vector<std::pair<const char*, Read>> readers = {
      {"parse", [](const std::string& t) { return parse(t); }},
      {"parse_last_value_wins", [](const std::string& t) { return parse_last_value_wins(t); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    auto seconds = [&read](const std::string& text) {
      auto start = std::chrono::steady_clock::now();
      Json value = read(text);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(value.size(), 100000u);
      return std::chrono::duration<double>(took).count();
    };
    // The fastest of three for the random keys, and a run of the colliding keys within the
    // bound (of three at most): a busy machine slows a run, never speeds one.
    double plain_seconds = seconds(plain_text);
    for (int run = 1; run < 3; ++run) plain_seconds = std::min(plain_seconds, seconds(plain_text));
    // Under the fixed hash the colliding keys took over a hundred times as long (9.8 s
    // against 0.08 s); the bound leaves room for a loaded machine.
    const double bound = 3 * plain_seconds + 0.5;
    double hostile_seconds = seconds(hostile_text);
    for (int run = 1; run < 3 && hostile_seconds >= bound && hostile_seconds < 5; ++run)
      hostile_seconds = std::min(hostile_seconds, seconds(hostile_text));
    EXPECT_LT(hostile_seconds, bound) << hostile_seconds << " s against " << plain_seconds << " s";
  }
  // The index still finds a key given twice among them.
  std::string repeated = hostile_text;
  repeated.back() = ',';
  repeated += "\"" + hostile[4321] + "\":true}";
  EXPECT_THROW(parse(repeated), ParseError);
  const Json last = parse_last_value_wins(repeated);
  EXPECT_EQ(last.size(), 100000u);
  EXPECT_EQ(last[hostile[4321]], true);
  ParseOptions keep;
  keep.keep_duplicates = true;
  EXPECT_EQ(parse(repeated, keep).size(), 100001u);
}

}  // namespace
}  // namespace halcyra::json
