"""The node settings page (docs/areas/rpa_nodes.md) against the node readers: the tree's page is
what scripts/rpa-node-settings makes of the sources, names every kind, and a copy of the tree
with a reader changed fails the check with the lines that differ."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT

PAGE = os.path.join(ROOT, "docs", "areas", "rpa_nodes.md")
WORD = os.path.join("src", "features", "rpa", "nodes_word.cpp")


def _run(root):
    """The page's check on root: its exit code and what it printed."""
    done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "rpa-node-settings"),
                           "--root", root, "--check"], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout


class NodeSettingsPage(unittest.TestCase):
    def test_the_page_is_what_the_readers_read(self):
        code, out = _run(ROOT)
        self.assertEqual(code, 0, out)

    def test_the_page_names_every_kind(self):
        with open(os.path.join(ROOT, "src", "features", "rpa", "node_kinds.cpp"), encoding="utf-8") as f:
            source = f.read()
        kinds = [kind for body in re.findall(r'\{\s*\d+\s*,\s*"[^"]+"\s*,\s*\{([^}]*)\}', source)
                 for kind in re.findall(r'"(\w+)"', body)]
        self.assertGreater(len(kinds), 400)
        with open(PAGE, encoding="utf-8") as f:
            page = f.read()
        missing = [k for k in kinds if f"| `{k}` |" not in page]
        self.assertEqual(missing, [])

    def test_the_word_kinds_say_each_setting_and_which_are_required(self):
        with open(PAGE, encoding="utf-8") as f:
            page = f.read()
        expected = "\n".join([
            '| `wordReplace` | `path` | path | yes ("路径不能为空") |  |',
            '|  | `search` | text | yes ("查找文本不能为空") |  |',
            "|  | `replace` | text | no | empty |",
            '| `wordAddHyperlink` | `path` | path | yes ("路径不能为空") |  |',
            '|  | `text` | text | yes ("链接文字不能为空") |  |',
            '|  | `url` | text | yes ("链接地址不能为空") |  |',
            '| `wordConvert` | `path` | path | yes ("路径不能为空") |  |',
            '|  | `outputPath` | path | yes ("输出路径不能为空") |  |',
        ])
        self.assertIn(expected, page)

    def test_each_kind_lists_what_its_reader_reads_as_it_reads_it(self):
        with open(PAGE, encoding="utf-8") as f:
            page = f.read()

        def rows(kind):
            lines = page.splitlines()
            at = lines.index(next(l for l in lines if l.startswith("| `%s` |" % kind)))
            found = [lines[at]]
            for line in lines[at + 1:]:
                if not line.startswith("|  |"):
                    break
                found.append(line)
            return [l.split("|")[2].strip() + " " + l.split("|")[3].strip() + " " + l.split("|")[4].strip()
                    for l in found]

        cases = {
            # through the readers table: the entry's function, for its kind only
            "tableGroup": ['`keys` text yes ("请填写分组列")', '`column` text yes ("请填写聚合列")', "`operator` text no",
                           "`data` any value no", "`outputVariable` text no"],
            "tableSort": ["`data` any value no", '`column` text yes ("列名不能为空")',
                          "`descending` true/false no", "`outputVariable` text no"],
            "tableSize": ["`data` any value no", "`outputVariable` text no"],
            # a blank path is refused once it is expanded
            "watchFile": ['`path` path yes ("路径不能为空")', "`timeoutMs` number no"],
            # what a local lambda reads is read where it is called only
            "dictDelete": ['`variableName` variable name yes ("变量名「」不合法，只能包含字母、数字和下划线且不能以数字开头")',
                           '`key` text yes ("键不能为空")'],
            # a setting declared trimmed and tested blank, and a method refused in the work
            "httpRequest": ['`method` text yes ("请求方法不合法")', "`headers` dictionary no", "`body` text no",
                            '`url` text yes ("地址不能为空")', "`timeoutMs` number no", "`outputVariable` text no"],
            # a shared reader that refuses a blank selector; a kind that returns before that test may go
            # without one
            "rightClick": ["`timeoutMs` number no", '`selector` text yes ("CSS 选择器不能为空")'],
            # a cell address is text, not a path
            "tableCopyRange": ['`range` text yes ("区域不能为空")', '`destination` text yes ("目标单元格不能为空")',
                               '`variableName` variable name yes ("变量名「」不合法，只能包含字母、数字和下划线且不能以数字开头")'],
        }
        for kind, expected in cases.items():
            with self.subTest(kind=kind):
                self.assertEqual(rows(kind), expected)

    def test_a_changed_reader_fails_the_check_with_its_lines(self):
        # (what the copy's word nodes read instead, lines the check must print)
        cases = [
            # a setting read that the page does not name
            (('std::string url = rpa_required_text_param(context, node, "url", "链接地址");',
              'std::string url = rpa_required_text_param(context, node, "url", "链接地址");\n'
              '    std::string title = rpa_text_param(context, node, "title");'),
             ["missing: |  | `title` | text | no | empty |"]),
            # a setting no longer required
            (('rpa_required_text_param(context, node, "text", "链接文字")',
              'rpa_text_param(context, node, "text")'),
             ["missing: |  | `text` | text | no | empty |",
              'extra: |  | `text` | text | yes ("链接文字不能为空") |  |']),
            # a path no longer expanded (so no longer refused blank)
            (('std::string path = rpa_expand_home_path(rpa_path_param(context, node, "path"));',
              'std::string path = rpa_path_param(context, node, "path");'),
             ["missing: | `wordReplace` | `path` | path | no | empty |",
              'extra: | `wordReplace` | `path` | path | yes ("路径不能为空") |  |']),
            # a blank setting refused by a test of the node's own
            (('std::string replace = rpa_text_param(context, node, "replace");',
              'std::string replace = rpa_text_param(context, node, "replace");\n'
              '    if (util::trim_unicode(replace).empty()) throw util::Error("请填写替换文本");'),
             ['missing: |  | `replace` | text | yes ("请填写替换文本") |  |',
              "extra: |  | `replace` | text | no | empty |"]),
            # a setting renamed: the page's name is no longer read
            (('rpa_text_param(context, node, "replace")', 'rpa_text_param(context, node, "replacement")'),
             ["missing: |  | `replacement` | text | no | empty |",
              "extra: |  | `replace` | text | no | empty |"]),
        ]
        for (old, new), said in cases:
            with self.subTest(new=new), tempfile.TemporaryDirectory() as work:
                for part in (os.path.join("src", "features", "rpa"), os.path.join("src", "features", "rpa_triggers")):
                    shutil.copytree(os.path.join(ROOT, part), os.path.join(work, part))
                os.makedirs(os.path.join(work, "docs", "areas"))
                shutil.copy(PAGE, os.path.join(work, "docs", "areas"))
                with open(os.path.join(work, WORD), encoding="utf-8") as f:
                    source = f.read()
                self.assertIn(old, source)
                with open(os.path.join(work, WORD), "w", encoding="utf-8") as f:
                    f.write(source.replace(old, new, 1))
                code, out = _run(work)
                self.assertEqual(code, 1, out)
                for line in said:
                    self.assertIn(line, out.splitlines())


if __name__ == "__main__":
    unittest.main()
