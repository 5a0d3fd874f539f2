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
            "| `wordReplace` | `path` | path | no | empty |",
            "|  | `search` | text | yes |  |",
            "|  | `replace` | text | no | empty |",
            "| `wordAddHyperlink` | `path` | path | no | empty |",
            "|  | `text` | text | yes |  |",
            "|  | `url` | text | yes |  |",
            "| `wordConvert` | `path` | path | no | empty |",
            "|  | `outputPath` | path | yes |  |",
        ])
        self.assertIn(expected, page)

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
             ["missing: |  | `text` | text | no | empty |", "extra: |  | `text` | text | yes |  |"]),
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
