// Servers' replies bounded as they stream in. Small loopback peers send what a real server
// cannot be made to send (a Redis line without an end, an array of fifty million integers, a
// PostgreSQL row that claims two gigabytes and never comes); the real PostgreSQL server of
// scripts/test-services sends a text field of control bytes. Each is answered within its time
// limit, its memory bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "features/db_client/redis_rows.hpp"
#include "features/db_client/servers.hpp"
#include "features/db_client/transfer.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/stand_in_peer.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/resident_memory.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::db_client {
namespace {

using namespace std::chrono_literals;

using test::Peer;
using test::read_until;
using test::send_all;
using test::stream;

// The failure of one command through either reader: the reply tree's (redis_command) or the
// rows' (redis_command_rows, the query's).
std::string redis_error(std::uint16_t port, const std::vector<std::string>& words, bool rows) {
  RedisConnectParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.read_timeout = 5;
  RedisConnection c = redis_connect(p, false, 0);
  try {
    if (rows) {
      RowsWriter writer({"result"});
      redis_command_rows(c.get(), words, writer);
    } else {
      redis_command(c.get(), words);
    }
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(RedisReplyBudget, ALineWithoutAnEndAndAHugeArrayAreRefusedAtTheBudget) {
  const std::string over = "Redis reply larger than " + std::to_string(kRedisReplyBudget) + " bytes";
  auto command_read = [](const std::string& got) { return got.find("GET\r\n$1\r\nk\r\n") != std::string::npos; };
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
    bool rows_answer;  // the rows' reader answers it (as its text), the reply tree's cannot
    std::uint64_t rows_bound_mib;
    std::uint64_t reply_bound_mib;
  };
  const Case cases[] = {
      // A simple line that never ends: 1.2 GB offered. What is held unread is the budget;
      // the buffer's last growth may copy it once.
      {"line", "+", std::string(1u << 20, 'a'), false, 1150, 1150},
      // An array of one array of 50M integers (200 MB): the tree's 56 bytes a value pass the
      // budget; the rows hold its text, 2 bytes a value, and its row.
      {"nested array", "*1\r\n*50000000\r\n",
       [] {
         std::string s;
         for (int i = 0; i < 65536; ++i) s += ":1\r\n";
         return s;
       }(),
       true, 350, 700},
  };
  for (const Case& c : cases)
    for (bool rows : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rows ? ", as rows" : ", as a reply"));
      Peer peer([&](int fd, const std::atomic<bool>& done) {
        read_until(fd, command_read);
        stream(fd, c.head, c.piece, std::size_t{1200} << 20, done);
      });
      std::string error;
      const auto added = testing::added_peak_mib(
          [&] { error = redis_error(peer.port(), {"GET", "k"}, rows); });
      EXPECT_EQ(error, rows && c.rows_answer ? "(no failure)" : over);
      if (!halcyra::testing::running_under_sanitizer()) {  // its shadow memory and quarantine swamp a peak
        EXPECT_LT(added, rows ? c.rows_bound_mib : c.reply_bound_mib);
      }
    }
}

// A line's buffer is checked before it grows: the refusal comes at the budget, never after the
// buffer copied itself into twice its size. Ten runs, as a growth's moment varies with the
// pieces the socket hands over.
TEST(RedisReplyBudget, ALineWithoutAnEndPeaksWithinAQuarterAboveTheBudgetInEveryRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the reader";
#endif
  const std::string over =
      "Redis reply larger than " + std::to_string(kRedisReplyBudget) + " bytes";
  const std::uint64_t bound_mib = (kRedisReplyBudget >> 20) * 5 / 4;  // 640 MiB
  auto command_read = [](const std::string& got) {
    return got.find("GET\r\n$1\r\nk\r\n") != std::string::npos;
  };
  const std::string piece(1u << 20, 'a');
  // First a reply of many small values refused through the reply tree, as a back end that has
  // run a while holds: its heap then has no room to grow a large buffer in place, and a growth
  // copies it.
  {
    std::string integers;
    for (int i = 0; i < 65536; ++i) integers += ":1\r\n";
    Peer peer([&](int fd, const std::atomic<bool>& done) {
      read_until(fd, command_read);
      stream(fd, "*1\r\n*50000000\r\n", integers, std::size_t{1200} << 20, done);
    });
    EXPECT_EQ(redis_error(peer.port(), {"GET", "k"}, false), over);
  }
  // The query's reader (its rows), and the reply tree's, whose line is the client library's
  // buffer.
  for (bool rows : {true, false})
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(std::string(rows ? "rows" : "reply") + ", run " + std::to_string(run));
      Peer peer([&](int fd, const std::atomic<bool>& done) {
        read_until(fd, command_read);
        stream(fd, "+", piece, std::size_t{1536} << 20, done);  // 1.5 GiB, no line end
      });
      std::string error;
      const auto added =
          testing::added_peak_mib([&] { error = redis_error(peer.port(), {"GET", "k"}, rows); });
      EXPECT_EQ(error, over);
      EXPECT_LE(added, bound_mib);
    }
}

// Hostile replies, each counted as the text it would be held as (a control byte is six bytes
// of text, an array's count promises at least a digit and a comma an element), through the
// reply tree and the query's rows: refused with the budget's text, or told by an error's head,
// within 700 MiB, never by an allocation failure.
TEST(RedisReplyBudget, HostileRepliesAreRefusedAsTheTextTheyWouldHold) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the reader";
#endif
  const std::string over = "Redis reply larger than " + std::to_string(kRedisReplyBudget) + " bytes";
  auto command_read = [](const std::string& got) { return got.find("GET\r\n$1\r\nk\r\n") != std::string::npos; };
  const std::string control(1u << 20, '\x01');
  const std::string value = "$1048576\r\n" + control + "\r\n";
  std::string integers;
  for (int i = 0; i < 65536; ++i) integers += ":1\r\n";
  const std::size_t mib = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
    std::size_t total;
    std::string tail;
    std::string error;
    std::uint64_t bound_mib;
  };
  const Case cases[] = {
      // 600 MiB of bytes, 3.6 GiB of text.
      {"600 values of 1 MiB of control bytes in an array", "*1\r\n*600\r\n", value,
       600 * value.size(), "", over, 700},
      {"600 values of 1 MiB of control bytes", "*600\r\n", value, 600 * value.size(), "", over,
       700},
      {"a bulk string of 500 MiB of control bytes", "$524288000\r\n", control, 500 * mib, "\r\n",
       over, 700},
      // Refused on its count, before an element is read.
      {"a billion elements", "*1000000000\r\n", integers, 1200 * mib, "", over, 100},
      {"a billion elements in an array", "*1\r\n*1000000000\r\n", integers, 1200 * mib, "", over,
       100},
      // An error of 100 MiB: told by its head.
      {"a long error", "-ERR ", std::string(mib, 'e'), 100 * mib, "\r\n",
       "ERR " + std::string(1020, 'e') + "… (104857604 bytes)", 400},
  };
  for (const Case& c : cases)
    for (bool rows : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rows ? ", as rows" : ", as a reply"));
      Peer peer([&](int fd, const std::atomic<bool>& done) {
        read_until(fd, command_read);
        stream(fd, c.head, c.piece, c.total, done);
        if (!done) send_all(fd, c.tail);
      });
      std::string error;
      const auto added = testing::added_peak_mib(
          [&] { error = redis_error(peer.port(), {"GET", "k"}, rows); });
      EXPECT_EQ(error.substr(0, 2000), c.error);
      EXPECT_LT(added, c.bound_mib);
      std::printf("%s%s: peak %llu MiB above the start, budget %zu MiB\n", c.name,
                  rows ? " (rows)" : " (reply)", static_cast<unsigned long long>(added),
                  kRedisReplyBudget >> 20);
    }
}

// The connection test's PING answered with 500 MiB: refused at the budget, and an answer that
// is merely wrong is quoted by its head.
TEST(RedisReplyBudget, AConnectionTestAnsweredWithAHugePingReplyIsToldInALine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the reader";
#endif
  const std::string over = "Redis reply larger than " + std::to_string(kRedisReplyBudget) + " bytes";
  const std::size_t mib = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
    std::size_t total;
    std::string tail;
    std::string error;
  };
  const Case cases[] = {
      {"500 MiB of text", "$524288000\r\n", std::string(mib, 'P'), 500 * mib, "\r\n", over},
      {"500 MiB of control bytes", "$524288000\r\n", std::string(mib, '\x02'), 500 * mib, "\r\n",
       over},
      {"a status line of 500 MiB", "+", std::string(mib, 'P'), 500 * mib, "\r\n", over},
      {"a wrong answer of 100 KiB", "+", std::string(1024, 'P'), 100 * 1024, "\r\n",
       "Redis PING 返回异常：" + std::string(1024, 'P') + "… (102400 bytes)"},
  };
  test::DbClientApp t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](int fd, const std::atomic<bool>& done) {
      read_until(fd, [](const std::string& got) { return got.find("PING\r\n") != std::string::npos; });
      stream(fd, c.head, c.piece, c.total, done);
      if (!done) send_all(fd, c.tail);
    });
    json::Json reply;
    const auto added = testing::added_peak_mib([&] {
      reply = t.call("db_client_test_connection",
                     {{"payload", {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", peer.port()}}}});
    });
    EXPECT_EQ(reply.value("success", true), false);
    EXPECT_EQ(reply.value("error", std::string()), c.error);
    EXPECT_LT(added, 700u);
    std::printf("%s: peak %llu MiB above the start\n", c.name,
                static_cast<unsigned long long>(added));
  }
}

// The real server's replies of escaped text read as before, byte for byte: a value of control
// bytes, through the rows and the reply tree, and an array of them.
TEST(RedisReplyBudget, ARealServersControlBytesReadAsTheirEscapedText) {
  ASSERT_TRUE(test::services_ready("REDIS")) << "Redis test server not running";
  const std::string k = "HALCYRA_TEST_REDIS_";
  RedisConnectParams p;
  p.host = test::service(k + "HOST");
  p.port = static_cast<std::uint16_t>(std::stoi(test::service(k + "PORT")));
  p.password = test::service(k + "PASSWORD");
  RedisConnection c = redis_connect(p, true, 4);
  const std::string control = std::string(3u << 20, '\x01') + "\"\n";
  redis_command(c.get(), {"DEL", "escaped", "escaped-list"});
  redis_command(c.get(), {"SET", "escaped", control});
  redis_command(c.get(), {"RPUSH", "escaped-list", control, "plain", control});
  std::string escaped;
  for (std::size_t i = 0; i < (3u << 20); ++i) escaped += "\\u0001";
  escaped = "\"" + escaped + "\\\"\\n\"";
  struct Case {
    std::vector<std::string> words;
    std::string value;  // the JSON of the reply's value
  };
  const Case cases[] = {
      {{"GET", "escaped"}, escaped},
      {{"LRANGE", "escaped-list", "0", "-1"}, "[" + escaped + ",\"plain\"," + escaped + "]"},
      {{"EVAL", "return {redis.call('LRANGE', KEYS[1], 0, -1)}", "1", "escaped-list"},
       "[[" + escaped + ",\"plain\"," + escaped + "]]"},
  };
  for (const Case& e : cases) {
    SCOPED_TRACE(e.words[0]);
    EXPECT_EQ(json::dump(redis_value_to_json(redis_command(c.get(), e.words).get())), e.value);
    RowsWriter writer({"result"});
    redis_command_rows(c.get(), e.words, writer);
    // The rows: one per element of an array reply, else one.
    json::Json value = json::parse(e.value);
    std::string expected = "[";
    for (const json::Json& row : value.is_array() ? value : json::Json::array({value})) {
      if (expected.size() > 1) expected += ',';
      expected += "{\"result\":" + json::dump(row) + "}";
    }
    expected += "]";
    EXPECT_TRUE(writer.finish().joined() == expected);
  }
  redis_command(c.get(), {"DEL", "escaped", "escaped-list"});
}

TEST(RedisReplyBudget, ASilentServerFailsTheReadAtTheReadTimeLimit) {
  Peer peer([](int fd, const std::atomic<bool>&) {
    read_until(fd, [](const std::string& got) { return got.find("PING\r\n") != std::string::npos; });
  });
  RedisConnectParams p;
  p.host = "127.0.0.1";
  p.port = peer.port();
  p.read_timeout = 1;
  RedisConnection c = redis_connect(p, false, 0);
  EXPECT_THROW(redis_command(c.get(), {"PING"}), util::Error);
}

// ---- PostgreSQL ----------------------------------------------------------------------------

using test::message;
using test::put16;
using test::put32;

// A server that logs in anyone, then answers a query with a DataRow that claims 2,147,000,000
// bytes, of which a few come, and then stays silent.
void stalling_postgres(int fd, const std::atomic<bool>&) {
  test::postgres_login_and_query(fd);
  std::string row(1, 'D');
  put32(row, 2147000000u);
  put16(row, 1);
  put32(row, 2146999990u);
  send_all(fd, test::postgres_row_description(1) + row + "abc");
}

TEST(PostgresReadLimit, ARowThatClaimsGigabytesAndStallsFailsTheRead) {
  Peer peer(stalling_postgres);
  PostgresConnection c = test::postgres_stand_in(peer.port());
  std::string error;
  const auto added = testing::added_peak_mib([&] {
    try {
      postgres_rows_to_json(c.get(), "SELECT a", std::chrono::milliseconds(1500));
    } catch (const util::Error& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(error, "PostgreSQL server sent nothing for 1 s");
  if (!halcyra::testing::running_under_sanitizer()) { EXPECT_LT(added, 100u); }  // its shadow swamps a peak
}

// The query console's reads keep the connection record's read time-out.
TEST(PostgresReadLimit, TheQueryKeepsTheRecordsReadTimeOut) {
  Peer peer(stalling_postgres);
  test::DbClientApp t;
  const std::int64_t id = t.create({{"name", "stalls"},
                                    {"type", "postgresql"},
                                    {"host", "127.0.0.1"},
                                    {"port", peer.port()},
                                    {"username", "u"},
                                    {"password", "pw"},
                                    {"save_password", true},
                                    {"read_timeout", 1}});
  json::Json reply = t.run(id, "SELECT a", "db");
  EXPECT_EQ(reply["success"], false) << json::dump(reply);
  EXPECT_NE(json::dump(reply).find("PostgreSQL server sent nothing for 1 s"), std::string::npos)
      << json::dump(reply);
}

TEST(PostgresRows, ATextFieldOfControlBytesCostsItsEscapedTextOnce) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  const PostgresConnectParams p = test::postgres_server_params();
  PostgresConnection c = postgres_connect(p, std::nullopt);
  RowSet set;
  const auto added = testing::added_peak_mib(
      [&] { set = postgres_rows_to_json(c.get(), "SELECT repeat(chr(1), 104857600) AS v"); });
  ASSERT_EQ(set.row_count, 1u);
  // The reply's text: 6 bytes for each of 100 MiB, once; libpq's row and buffer beside it.
  EXPECT_EQ(set.rows_text.size(), 6u * 104857600u + 10u);
  EXPECT_LT(added, 1000u) << "a text of " << set.rows_text.size() / (1u << 20) << " MiB";
  const std::string text = set.rows_text.joined();
  EXPECT_EQ(text.substr(0, 19), R"([{"v":"\u0001\u0001)");
  EXPECT_EQ(text.substr(text.size() - 9), R"(\u0001"}])");
}

// A bitmap of 100 MiB of zero bytes is 600 MiB of JSON text: read as a value it is refused at
// the budget; the dump, which keeps its bytes, still writes it.
TEST(RedisReplyBudget, ZeroBytesCountAsTheirTextForAValueAndAsBytesForADump) {
  ASSERT_TRUE(test::services_ready("REDIS")) << "Redis test server not running";
  const std::string k = "HALCYRA_TEST_REDIS_";
  RedisConnectParams p;
  p.host = test::service(k + "HOST");
  p.port = static_cast<std::uint16_t>(std::stoi(test::service(k + "PORT")));
  p.password = test::service(k + "PASSWORD");
  RedisConnection c = redis_connect(p, true, 5);
  redis_command(c.get(), {"SETRANGE", "bitmap", std::to_string((100u << 20) - 1), std::string(1, '\0')});
  const std::string over = "Redis reply larger than " + std::to_string(kRedisReplyBudget) + " bytes";
  std::string error = "(no failure)";
  try {
    redis_command(c.get(), {"GET", "bitmap"});
  } catch (const util::Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, over);
  c = redis_connect(p, true, 5);  // the refused reply spent the connection
  testing::TempDir dir;
  const std::string path = (dir.path() / "dump.txt").string();
  {
    DumpOutput out(path);
    db_dump_redis(c.get(), "bitmap", out);
    out.close();
  }
  EXPECT_GT(std::filesystem::file_size(path), 100u << 20);
  redis_command(c.get(), {"DEL", "bitmap"});
}

// A server's message of a megabyte is quoted by its head: the real PostgreSQL server raising an
// exception of 1,000,000 bytes, and a short one as it was.
TEST(PostgresRows, AServersLongMessageIsQuotedByItsHead) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  const PostgresConnectParams p = test::postgres_server_params();
  PostgresConnection c = postgres_connect(p, std::nullopt);
  struct Case {
    int length;
    std::string error;
  };
  const Case cases[] = {
      {10, "ERROR:  xxxxxxxxxx\nCONTEXT:  PL/pgSQL function inline_code_block line 1 at RAISE"},
      {1000000, "ERROR:  " + std::string(1016, 'x') + "… (1000070 bytes)"},
  };
  for (const Case& e : cases) {
    SCOPED_TRACE(e.length);
    const std::string raise = "DO $$ BEGIN RAISE EXCEPTION '%', repeat('x', " +
                              std::to_string(e.length) + "); END $$";
    std::string error;
    try {
      postgres_rows_to_json(c.get(), raise);
    } catch (const util::Error& failure) {
      error = failure.what();
    }
    EXPECT_EQ(error, e.error);
  }
}

}  // namespace
}  // namespace halcyra::db_client
