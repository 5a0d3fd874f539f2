"""The check that a write to an entry checked inside a folder goes through the walk beneath it,
on the real tree and on small trees with a write by path planted after such a check (refused,
or passed where the write goes beneath the held folder, follows no check, or is reviewed)."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-writes-beneath", root)


class WritesBeneathCheck(unittest.TestCase):
    def test_the_tree_writes_checked_entries_beneath_their_folders(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_writes(self):
        said = "a write by path after a check that it lies inside a folder"
        cases = [
            ("features/x/ops.cpp",
             "void resolve(const fs::path& root, std::string_view path) {\n"
             "  const std::string rel = validate_path_in_repo(root, path);\n"
             "  util::replace_file_atomically(root / rel, content);\n}\n", 3),
            ("features/x/ops.cpp",
             "Result f(const std::string& p) {\n"
             "  if (!path_within_project(root, p, true)) return outside();\n"
             "  std::ofstream out(p);\n  return ok();\n}\n", 3),
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  auto root = containing_root(p, true);\n"
             "  util::AtomicReplacement file{p};\n  file.commit(text);\n}\n", 3),
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  PathCheck c = check_inside_note_folder(p);\n"
             "  util::append_to_file(*c.path, text);\n}\n", 3),
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  if (!inside(p, false)) return;\n"
             "  util::rename_without_replacing(p, q);\n}\n", 3),
            ("features/x/ops.cpp",
             "int f(const std::string& p) {\n  auto rel = entry_in_dir(base, p);\n"
             "  return ::open((base / *rel).c_str(), O_WRONLY | O_CREAT, 0644);\n}\n", 3),
            ("features/x/ops.cpp",
             "void f(const fs::path& r) {\n  auto root = check_write_path_in_project(a, b, t);\n"
             "  util::copy_file_atomically(s, r / n);\n}\n", 3),
            # A folder made by path after the check, however it is made.
            ("features/x/ops.cpp",
             "Result f(const std::string& p) {\n  PathCheck c = check_inside_note_folder(p);\n"
             "  fs::create_directories(*c.path, ec);\n  return ok();\n}\n", 3),
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  if (!inside(p, false)) return;\n"
             "  std::filesystem::create_directory(p);\n}\n", 3),
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  auto root = containing_root(p, true);\n"
             "  ::mkdir(p.c_str(), 0777);\n}\n", 3),
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  auto root = containing_root(p, true);\n"
             "  if (auto error = ensure_folder(p)) fail(*error);\n}\n", 3),
            # A folder made beneath the held one, or one made with no check before it.
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  auto root = containing_root(p, true);\n"
             "  util::make_folder_beneath_root(*root, p);\n"
             "  ::mkdirat(fd, name.c_str(), 0777);\n}\n", None),
            ("features/x/ops.cpp",
             "void f(const fs::path& data) {\n  fs::create_directories(data / \"cache\");\n}\n",
             None),
            # Writes beneath the held folder, writes with no check before them, a read after a
            # check, a check in another function, a reviewed one, and what only looks like one.
            ("features/x/ops.cpp",
             "void f(const fs::path& root, std::string_view path) {\n"
             "  const std::string rel = validate_path_in_repo(root, path);\n"
             "  util::UniqueFd fd = util::open_folder(root);\n"
             "  util::PlaceBeneath place = util::place_beneath(fd.get(), root, rel);\n"
             "  util::write_file_beneath(place.folder.get(), place.name, content);\n"
             "  util::append_beneath(place.folder.get(), place.name, content);\n}\n", None),
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  auto root = containing_root(p, true);\n"
             "  util::copy_file_atomically(s, util::path_in_folder(fd, n),\n"
             "                             util::ReplaceOptions{.create_only = true});\n}\n",
             None),
            ("features/x/ops.cpp",
             "void f(const std::string& p) { util::replace_file_atomically(p, text); }\n", None),
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  if (!inside(p, true)) return;\n"
             "  util::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));\n"
             "  util::read_file(p);\n}\n", None),
            ("features/x/ops.cpp",
             "bool ok(const std::string& p) { return path_within_project(root, p, true); }\n"
             "void g(const std::string& p) { util::write_file(p, text); }\n", None),
            ("features/x/ops.cpp",
             "void f(const std::string& p) {\n  util::write_file(p, text);\n"
             "  if (!inside(p, true)) log();\n}\n", None),
            ("features/agent_tools/file_support.cpp",
             "util::UniqueFd write_file_atomic(const fs::path& p, std::string_view t) {\n"
             "  if (path_within_project(r, p, true)) log();\n"
             "  util::AtomicReplacement file(p);\n}\n", None),
            ("features/x/ops.cpp",
             "void f() {\n  // validate_path_in_repo(root, p); util::write_file(p, t);\n"
             "  const char* t = \"inside(p); write_file(p, x)\";\n}\n", None),
        ]
        check_support.assert_small_trees(self, "check-writes-beneath", cases, said)


if __name__ == "__main__":
    unittest.main()
