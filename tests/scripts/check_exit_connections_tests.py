"""The exit-connections check on the real tree, and on copies of it with a client connection
planted where the back end's end would not know it."""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_allowed_pass, assert_planted_fails
import check_support


def run_check(root):
    return check_support.run_check("check-exit-connections", root)


class ExitConnectionsCheck(unittest.TestCase):
    def test_the_tree_connects_where_the_end_knows_it(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_a_planted_connection_fails_naming_its_file_and_line(self):
        # (file, text added at its end, what the report must say after "FILE:LINE: ")
        cases = [
            ("src/features/crawler/site_http.cpp", "int planted(CURL* h) { return curl_easy_perform(h); }",
             "calls curl_easy_perform"),
            ("src/features/lan_transfer/peer_client.cpp",
             "void planted(CURL* h) { curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, nullptr); }",
             "calls CURLOPT_CLOSESOCKETFUNCTION"),
            ("src/features/agent_tools/web_fetch.cpp", "void planted(CURLM* m) { curl_multi_perform(m, nullptr); }",
             "calls curl_multi_perform"),
            ("src/features/rpa/nodes_sql.cpp",
             "void planted() { mysql_real_connect(nullptr, \"h\", \"u\", \"p\", nullptr, 0, nullptr, 0); }",
             "calls mysql_real_connect"),
            ("src/features/db_client/query.cpp", "void planted() { PQconnectdb(\"host=x\"); }",
             "calls PQconnectdb"),
            ("src/features/rpa/nodes_sql.cpp", "void planted() { redisConnect(\"h\", 1); }",
             "calls redisConnect"),
            ("src/features/db_client/query.cpp", "void planted() { mongoc_client_new(\"mongodb://x\"); }",
             "calls mongoc_client_new"),
            ("src/features/crawler/browser.cpp", "using Planted = websocket::stream<tcp::socket>;",
             "calls websocket::stream"),
        ]
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            for path, text, said in cases:
                with self.subTest(path=path, text=text):
                    assert_planted_fails(self, "check-exit-connections", work, path, text, said)

    def test_the_facilities_their_loading_and_comments_pass(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            assert_allowed_pass(self, "check-exit-connections", work, [
                ("src/net/http/curl_transfer.cpp", "int planted(CURL* h) { return curl_easy_perform(h); }"),
                ("src/features/db_client/servers.cpp", "void planted() { redisConnect(\"h\", 1); }"),
                ("src/platform/libraries/lazy_curl.cpp", "int planted(CURL* h) { return curl_easy_perform(h); }"),
                ("src/features/rpa/nodes_mongo.cpp", "void planted() { mongoc_client_new(\"mongodb://x\"); }"),
                ("src/features/crawler/site_http.cpp", "// curl_easy_perform( is the client's alone"),
            ])


if __name__ == "__main__":
    unittest.main()
