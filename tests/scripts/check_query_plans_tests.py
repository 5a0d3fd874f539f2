"""The query-plan check on planted records: plans SQLite itself gives for statements over
tables with and without the index they need, as the database layer records them."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT

SCHEMA = """
CREATE TABLE files (file_id INTEGER PRIMARY KEY, project_id TEXT, file_path TEXT);
CREATE TABLE file_history (history_id INTEGER PRIMARY KEY, file_id INTEGER, is_latest INTEGER,
                           file_content TEXT);
"""
INDEXES = """
CREATE INDEX idx_files_project_path ON files(project_id, file_path);
CREATE INDEX idx_file_history_file_latest ON file_history(file_id, is_latest);
"""

# The latest version of every file of a project, as the project store reads it.
PROJECT_FILES = (
    "SELECT f.file_id, f.project_id, f.file_path, h.file_content FROM files f LEFT JOIN "
    "(SELECT file_id, MAX(history_id) AS history_id FROM file_history WHERE is_latest = 1 AND "
    "file_id IN (SELECT file_id FROM files WHERE project_id = ?1) GROUP BY file_id) latest ON "
    "latest.file_id = f.file_id LEFT JOIN file_history h ON h.history_id = latest.history_id "
    "WHERE f.project_id = ?1 ORDER BY f.file_path")


def explain(db, sql):
    """The detail lines of the plan; the module wants a value for every parameter, which
    the plan does not look at."""
    for count in range(10):
        try:
            return [row[3] for row in db.execute("EXPLAIN QUERY PLAN " + sql, (None,) * count)]
        except sqlite3.ProgrammingError:
            continue
    raise AssertionError("cannot explain " + sql)


def plan(sql, indexed):
    db = sqlite3.connect(":memory:")
    db.executescript(SCHEMA + (INDEXES if indexed else ""))
    return explain(db, sql)


def record(sql, indexed=False, file="../src/features/project/project_store.cpp", line=212,
           database="Halcyra.db"):
    return {"sql": sql, "file": file, "line": line, "function": "f", "database": database,
            "plan": plan(sql, indexed), "process": "project_tests --gtest_filter=X.Y"}


def run_check(records, extra_lines=()):
    with tempfile.TemporaryDirectory() as folder:
        if records is not None:
            with open(os.path.join(folder, "plans-1-2.jsonl"), "w") as f:
                for r in records:
                    f.write(json.dumps(r) + "\n")
                for line in extra_lines:
                    f.write(line)
        done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check-query-plans"),
                               folder], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class QueryPlanCheck(unittest.TestCase):
    def test_a_planted_missing_index_is_refused_with_its_place(self):
        # Without the indexes the project's files and their history are read whole.
        code, out = run_check([record(PROJECT_FILES)])
        self.assertEqual(code, 1, out)
        lines = out.strip().splitlines()
        self.assertEqual(len(lines), 2, out)
        self.assertTrue(lines[0].startswith("src/features/project/project_store.cpp:212: SCAN TABLE "), out)
        self.assertIn("SCAN TABLE file_history", out)
        self.assertIn("SCAN TABLE files", out)  # "SCAN f": the alias is the table
        self.assertIn("[project_tests --gtest_filter=X.Y]", out)
        # With them every step searches.
        code, out = run_check([record(PROJECT_FILES, indexed=True)])
        self.assertEqual(code, 0, out)

    def test_what_is_not_refused(self):
        cases = [
            # A store's statement on a small table of the schema itself.
            ("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", {}),
            # A test's own statement, and a benchmark's.
            ("SELECT COUNT(*) FROM files", {"file": "../tests/features/project/project_tests.cpp"}),
            ("SELECT COUNT(*) FROM files", {"file": os.path.join(ROOT, "bench", "x.cpp")}),
            # A user's own database (a workflow's SQLite node).
            ("SELECT * FROM files", {"database": "mine.db", "file": "../src/features/rpa/nodes_sql.cpp"}),
            # A subquery's and a common table expression's rows, and a constant row.
            ("WITH x AS (SELECT file_id FROM files WHERE project_id = 'p') SELECT * FROM x",
             {"indexed": True}),
            ("SELECT * FROM (SELECT file_id, COUNT(*) FROM file_history WHERE file_id = 1 GROUP BY "
             "file_id) AS counted", {"indexed": True}),
            ("SELECT 1", {}),
            ("INSERT INTO files (project_id) VALUES ('a'), ('b'), ('c')", {}),
        ]
        for sql, how in cases:
            with self.subTest(sql=sql):
                code, out = run_check([record(sql, **how)])
                self.assertEqual(code, 0, out)

    def test_absolute_source_paths_and_names_that_hide_a_table(self):
        code, out = run_check([record("SELECT * FROM files WHERE project_id = 'p'",
                                      file=os.path.join(ROOT, "src", "features", "x.cpp"), line=7)])
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith("src/features/x.cpp:7: SCAN TABLE files"), out)
        # A scanned name the statement does not show is refused, not passed over, unless the
        # database has a table of that name (one a foreign key's check reads, which the
        # check of the schema's foreign keys covers).
        unknown = record("DELETE FROM files WHERE file_id = 1")
        unknown["plan"] = ["SEARCH files USING INTEGER PRIMARY KEY (rowid=?)", "SCAN mystery"]
        code, out = run_check([unknown])
        self.assertEqual(code, 1, out)
        self.assertIn("SCAN of mystery, which is no table or subquery of the statement", out)
        unknown["tables"] = ["mystery"]
        self.assertEqual(run_check([unknown])[0], 0)

    def test_a_reviewed_full_read_passes_only_where_it_was_reviewed(self):
        sql = ("SELECT id, category_id, tags, content, is_featured, is_active, created_at FROM "
               "prompt_contents ORDER BY id DESC")
        db = sqlite3.connect(":memory:")
        db.execute("CREATE TABLE prompt_contents (id INTEGER PRIMARY KEY, category_id INTEGER, "
                   "tags TEXT, content TEXT, is_featured INTEGER, is_active INTEGER, created_at TEXT)")
        steps = explain(db, sql)
        reviewed = {"sql": sql, "file": "../src/features/prompt/prompt_store.cpp", "line": 1,
                    "database": "Halcyra.db", "plan": steps, "process": "p"}
        self.assertEqual(run_check([reviewed])[0], 0)
        elsewhere = dict(reviewed, file="../src/features/other/store.cpp")
        code, out = run_check([elsewhere])
        self.assertEqual(code, 1, out)
        self.assertIn("SCAN TABLE prompt_contents", out)

    def test_no_records_is_a_skip_and_a_torn_line_is_passed_over(self):
        self.assertEqual(run_check(None)[0], 77)
        code, out = run_check([record(PROJECT_FILES, indexed=True)], extra_lines=['{"sql": "SELE'])
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
