// The SQL servers' replies read within the reply budget Redis has: a row held at most its
// share, the columns counted, each refused "… reply larger than N bytes" with the connection
// ended, never by the client library's "Lost connection" after it grew toward what the server
// claimed. Stand-in MySQL servers on loopback send what a real one cannot (a value that claims
// 2^31 bytes, a million columns); the real PostgreSQL server of scripts/test-services sends a
// 300 MiB value.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "features/db_client/redis_rows.hpp"
#include "features/db_client/servers.hpp"
#include "tests/features/db_client/stand_in_peer.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/resident_memory.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {
namespace {

using test::mysql_column;
using test::mysql_packet;
using test::send_all;

// After the login and the query: a result of one column whose one row's value claims 2^31
// bytes, sent as packets of 16 MiB - 1 (the protocol's most) for as long as the client reads.
void mysql_claims_two_gigabytes(int fd, const std::atomic<bool>& done) {
  if (!test::mysql_login_and_query(fd)) return;
  if (!send_all(fd, mysql_packet(1, "\x01") + mysql_packet(2, mysql_column("a")) +
                        mysql_packet(3, test::kMysqlEof)))
    return;
  const std::size_t most = 0xffffff;
  std::string payload(most, 'x');
  payload[0] = '\xfe';  // a length of eight bytes follows: 2^31
  for (int i = 1; i <= 8; ++i) payload[i] = i == 4 ? '\x80' : '\0';
  std::uint8_t sequence = 4;
  for (std::size_t sent = 0; sent < (std::size_t{1} << 31) + 9 && !done; sent += most) {
    std::string header = mysql_packet(sequence++, "");
    header[0] = header[1] = header[2] = '\xff';
    if (!send_all(fd, header) || !send_all(fd, payload)) return;
    payload.assign(most, 'x');
  }
}

// After the login and the query: a result of a million columns, their definitions sent a
// thousand at a time (the stand-in holds little of its own beside the client).
void mysql_million_columns(int fd, const std::atomic<bool>& done) {
  if (!test::mysql_login_and_query(fd)) return;
  const std::uint32_t columns = 1000000;
  std::string count("\xfd", 1);
  for (int i = 0; i < 3; ++i) count.push_back(static_cast<char>((columns >> (8 * i)) & 0xff));
  if (!send_all(fd, mysql_packet(1, count))) return;
  std::uint8_t sequence = 2;
  std::string batch;
  for (std::uint32_t i = 0; i < columns && !done; ++i) {
    batch += mysql_packet(sequence++, mysql_column("c" + std::to_string(i)));
    if (batch.size() > 64 * 1024 || i + 1 == columns) {
      if (!send_all(fd, batch)) return;
      batch.clear();
    }
  }
  if (!send_all(fd, mysql_packet(sequence++, test::kMysqlEof))) return;
  std::string row;
  for (std::uint32_t i = 0; i < columns; ++i) row += "\x01x";
  const std::uint8_t row_sequence = sequence++;
  send_all(fd, mysql_packet(row_sequence, row) + mysql_packet(sequence, test::kMysqlEof));
}

std::string mysql_failure(std::uint16_t port) {
  auto connection = test::mysql_stand_in(port);
  try {
    mysql_rows_to_json(connection.get(), "SELECT a");
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(SqlReplyBudget, HostileMysqlRepliesAreRefusedAsTooLargeWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the reader";
#endif
  struct Case {
    const char* name;
    std::function<void(int, const std::atomic<bool>&)> serve;
  };
  const Case cases[] = {
      {"a value that claims 2^31 bytes", mysql_claims_two_gigabytes},
      {"a million columns", mysql_million_columns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Peer peer(c.serve);
    std::string error;
    const auto added = halcyra::testing::added_peak_mib([&] { error = mysql_failure(peer.port()); });
    EXPECT_EQ(error, "MySQL reply larger than 536870912 bytes");
    EXPECT_LT(added, 640u);
    std::printf("%s: peak %llu MiB above the start\n", c.name,
                static_cast<unsigned long long>(added));
  }
}

// A first result set of one row, then (as a CALL answers) a second of 600 rows of 1 MiB:
// the second is read and dropped a row at a time, never held whole.
void mysql_large_second_result(int fd, const std::atomic<bool>& done) {
  if (!test::mysql_login_and_query(fd)) return;
  const std::string more_results("\xfe\x00\x00\x0a\x00", 5);  // EOF, more results exist
  std::uint8_t sequence = 1;
  std::string first = mysql_packet(sequence++, "\x01");
  first += mysql_packet(sequence++, mysql_column("a"));
  first += mysql_packet(sequence++, test::kMysqlEof);
  first += mysql_packet(sequence++, "\x01x");
  first += mysql_packet(sequence++, more_results);
  if (!send_all(fd, first)) return;
  sequence = 1;
  std::string second = mysql_packet(sequence++, "\x01");
  second += mysql_packet(sequence++, mysql_column("b"));
  second += mysql_packet(sequence++, test::kMysqlEof);
  if (!send_all(fd, second)) return;
  std::string value("\xfd\x00\x00\x10", 4);  // a length of three bytes: 1 MiB
  value += std::string(std::size_t{1} << 20, 'y');
  for (int i = 0; i < 600 && !done; ++i)
    if (!send_all(fd, mysql_packet(sequence++, value))) return;
  send_all(fd, mysql_packet(sequence, test::kMysqlEof));
}

TEST(SqlReplyBudget, AMysqlLaterResultSetIsDroppedARowAtATime) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the reader";
#endif
  test::Peer peer(mysql_large_second_result);
  auto connection = test::mysql_stand_in(peer.port());
  RowSet set;
  const auto added = halcyra::testing::added_peak_mib(
      [&] { set = mysql_rows_to_json(connection.get(), "CALL p()"); });
  EXPECT_EQ(set.row_count, 1u);
  EXPECT_TRUE(set.rows_text.joined() == R"([{"a":"x"}])");
  EXPECT_LT(added, 100u);
}

TEST(SqlReplyBudget, APostgresValueOf300MiBIsRefusedAsTooLargeWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the reader";
#endif
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  const PostgresConnectParams p = test::postgres_server_params();
  PostgresConnection c = postgres_connect(p, std::nullopt);
  std::string error = "(no failure)";
  const auto added = halcyra::testing::added_peak_mib([&] {
    try {
      postgres_rows_to_json(c.get(), "SELECT repeat('x', 314572800) AS v");
    } catch (const util::Error& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(error, "PostgreSQL reply larger than 536870912 bytes");
  EXPECT_LT(added, 640u);
  std::printf("300 MiB value: peak %llu MiB above the start\n",
              static_cast<unsigned long long>(added));
  // A value within its share is read as before, over a new connection (the refused one is
  // ended).
  c = postgres_connect(p, std::nullopt);
  RowSet set = postgres_rows_to_json(c.get(), "SELECT repeat('y', 104857600) AS v");
  EXPECT_EQ(set.rows_text.size(), 104857600u + 10u);
}

// A PostgreSQL stand-in's RowDescription of 60,000 columns fits the protocol's count (16 bits)
// and the budget; counted as columns it is read, as a real server's table of 1,600 is.
TEST(SqlReplyBudget, ColumnsWithinTheBudgetAreRead) {
  test::Peer peer([](int fd, const std::atomic<bool>&) {
    test::postgres_login_and_query(fd);
    std::string row;
    test::put16(row, 60000);
    for (int i = 0; i < 60000; ++i) {
      test::put32(row, 1);
      row += 'v';
    }
    std::string complete = "SELECT 1";
    complete += '\0';
    send_all(fd, test::postgres_row_description(60000) + test::message('D', row) +
                     test::message('C', complete) + test::message('Z', "I"));
  });
  PostgresConnection c = test::postgres_stand_in(peer.port());
  RowSet set = postgres_rows_to_json(c.get(), "SELECT a", std::chrono::seconds(5));
  EXPECT_EQ(set.row_count, 1u);
  EXPECT_EQ(set.columns.size(), 60000u);
}

// A length past the budget declared on each server's wire is refused with the budget's own
// text on its head, never the client library's ("cannot allocate memory for input buffer",
// "Bulk string length out of range", or a wait for 512 MiB): a PostgreSQL row that claims
// 2^31 - 1 bytes, a Redis bulk string and an array that claim 2^31, a bulk string just past what
// its reply has left (MySQL's value of 2^31 above).
TEST(SqlReplyBudget, ADeclaredLengthPastTheBudgetIsRefusedWithTheBudgetsText) {
  auto failure = [](const std::function<void()>& read) {
    try {
      read();
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
    return std::string("(no failure)");
  };
  {
    SCOPED_TRACE("PostgreSQL");
    test::Peer peer([](int fd, const std::atomic<bool>&) {
      test::postgres_login_and_query(fd);
      std::string row("D");
      test::put32(row, 0x7fffffffu);
      test::put16(row, 1);
      test::put32(row, 0x7ffffff0u);
      send_all(fd, test::postgres_row_description(1) + row + std::string(4096, 'x'));
    });
    PostgresConnection c = test::postgres_stand_in(peer.port());
    EXPECT_EQ(failure([&] { postgres_rows_to_json(c.get(), "SELECT a", std::chrono::seconds(5)); }),
              "PostgreSQL reply larger than 536870912 bytes");
  }
  // Both Redis readers: the query console's rows and the reply tree of the catalogue, the dumps
  // and the workflow nodes.
  for (const char* reply : {"$2147483648\r\nxx", "*2147483648\r\n", "*1\r\n$9999999999\r\n",
                            "*2\r\n$3\r\nabc\r\n$536870000\r\n"}) {
    for (bool as_rows : {true, false}) {
      SCOPED_TRACE(std::string(reply) + (as_rows ? " as rows" : " as a reply"));
      test::Peer peer([reply](int fd, const std::atomic<bool>&) {
        test::read_until(fd,
                         [](const std::string& got) { return got.find("GET") != std::string::npos; });
        send_all(fd, reply);
      });
      RedisConnectParams p;
      p.host = "127.0.0.1";
      p.port = peer.port();
      p.read_timeout = 5;
      RedisConnection c = redis_connect(p, false, 0);
      RowsWriter rows({"result"});
      EXPECT_EQ(failure([&] {
                  if (as_rows)
                    redis_command_rows(c.get(), {"GET", "k"}, rows);
                  else
                    redis_command(c.get(), {"GET", "k"});
                }),
                "Redis reply larger than 536870912 bytes");
    }
  }
}

}  // namespace
}  // namespace halcyra::db_client
