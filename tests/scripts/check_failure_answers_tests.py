"""The check that a failure stays a failure (no store guard poisoned by a failed allocation, no
failed task answered as an empty value) on the real tree, and on small trees with the rule
broken on purpose (refused) or kept (passed)."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support

NAME = "check-failure-answers"


class FailureAnswersCheck(unittest.TestCase):
    def test_the_tree_answers_every_failure(self):
        code, out = check_support.run_check(NAME, ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_places(self):
        work_on = "runs the caller's work on guard"
        own_rule = "lets chosen failures pass the lock of held"
        dropped = "answers a failed task without its failure"
        broad = "turns every failure, a failed allocation too, into an empty answer"
        store = "src/features/x/store.cpp"
        commands = "src/features/x/commands.cpp"
        cases = [
            # A store wrapper over a raw guard, and a rule of its own for what passes it.
            (store, "template <class F>\nauto with(F&& fn) {\n  auto guard = map_.lock();\n"
                    "  return fn(*guard);\n}\n", (4, work_on)),
            (store, "void f() {\n  auto held = list_.lock_or_reject(\"broken\");\n  try {\n"
                    "    load(*held);\n  } catch (const util::Error& e) {\n"
                    "    failure = e.what();\n  }\n}\n", (5, own_rule)),
            ("src/db/other.hpp", "auto g(F&& work) {\n  auto guard = lock_database();\n"
                                 "  return work(*guard);\n}\n", (3, "runs the caller's work")),
            # A failed task answered as nothing, in any file; a broad catch in a command file.
            (commands, "Json f(Call& call) {\n  return Json(app::run_blocking_or(\n"
                       "      call.app, [] { return list(); },\n"
                       "      [](const std::string&) { return std::vector<int>{}; }));\n}\n",
             (4, dropped)),
            ("src/features/x/listing.cpp", "auto v = app::run_blocking_or(app, work, "
                                           "[&](const std::string&) { return 0; });\n",
             (1, dropped)),
            (commands, "Json f() {\n  try {\n    return read();\n  } catch (...) {\n"
                       "    return Json::array();\n  }\n}\n", (4, broad)),
            ("src/program/window_commands.cpp", "std::string f() {\n  try {\n    return g();\n"
                                                "  } catch (const std::exception&) {\n"
                                                "    return \"\";\n  }\n}\n", (4, broad)),
            # The one rule, the failure answered, narrow catches, and what only looks alike.
            (store, "auto f() { return map_.with([](Map& m) { return m.size(); }); }\n", None),
            (store, "void f() {\n  auto guard = registry.lock();\n  try {\n"
                    "    wait(*guard);\n  } catch (const std::system_error& e) {\n"
                    "    log(e);\n  }\n}\n", None),
            ("src/app/poison_mutex.hpp", "auto g(F&& work) {\n  auto guard = lock();\n"
                                         "  return work(*guard);\n}\n", None),
            ("src/platform/desktop/w.cpp", "void f() {\n  auto self = host.lock();\n"
                                           "  fn(*self);\n}\n", None),
            (commands, "Json f(Call& call) {\n  return app::run_blocking_or(call.app, work,\n"
                       "      [](const std::string& e) { return Reply{false, {}, e}; });\n}\n",
             None),
            (commands, "Json f() {\n  try {\n    return read();\n  } catch (const util::FileError&) {\n"
                       "    return {};\n  }\n}\n", None),
            ("src/features/x/parse.cpp", "std::optional<int> f() {\n  try {\n    return g();\n"
                                         "  } catch (...) {\n    return std::nullopt;\n  }\n}\n",
             (4, broad)),
            (commands, "// [](const std::string&) { return 0; } in run_blocking_or(\n"
                       "const char* t = \"catch (...) { return {}; }\";\n", None),
        ]
        check_support.assert_planted_files(self, NAME, cases)

    def test_a_store_guard_that_poisons_on_a_failed_allocation(self):
        unwinding = "marks a lock broken on any unwinding, a failed allocation too"
        handler = "replaces the new handler that counts failed allocations"
        uncounted = "throws a std::bad_alloc the allocator never counted"
        every = "marks a store broken on every failure, a failed allocation too"
        store = "src/features/x/store.cpp"
        cases = [
            # A lock of its own that breaks on any unwinding.
            (store, "struct Held {\n  ~Held() {\n"
                    "    if (std::uncaught_exceptions() > count_) owner_->broken = true;\n"
                    "  }\n};\n", (3, unwinding)),
            # Below src/app too: the count is dropped for every store.
            ("src/platform/system/allocator.cpp",
             "void tune() {\n  std::set_new_handler(&on_no_memory);\n}\n", (2, handler)),
            ("src/json/reader.cpp", "void* take(size_t n) {\n  void* p = std::malloc(n);\n"
                                    "  if (!p) throw std::bad_alloc();\n  return p;\n}\n",
             (3, uncounted)),
            # A catch of every failure that breaks the store.
            (store, "void f() {\n  auto guard = map_.lock();\n  try {\n    grow(*guard);\n"
                    "  } catch (...) {\n    guard.poison();\n    throw;\n  }\n}\n",
             (6, every)),
            (store, "void f() {\n  try {\n    grow();\n  } catch (const std::exception& e) {\n"
                    "    log(e);\n    table_broken_ = true;\n  }\n}\n", (6, every)),
            (store, "void f() {\n  try {\n    grow();\n  } catch (const std::bad_alloc&) {\n"
                    "    state->poisoned = true;\n  }\n}\n", (5, every)),
            # The rule itself, the counted throw, a narrow catch that poisons, a broken flag
            # cleared, and what only looks alike.
            ("src/app/poison_mutex.hpp", "~Guard() {\n  if (std::uncaught_exceptions() > e_)"
                                         " owner_->poisoned_ = true;\n}\n", None),
            ("src/app/out_of_memory.hpp", "void w() { std::set_new_handler(&count); }\n"
                                          "void t() { throw std::bad_alloc(); }\n", None),
            ("src/json/reader.cpp", "void* take(size_t n) {\n  void* p = std::malloc(n);\n"
                                    "  if (!p) app::throw_out_of_memory();\n  return p;\n}\n",
             None),
            (store, "void f() {\n  try {\n    grow();\n  } catch (const TornTable&) {\n"
                    "    guard.poison();\n  }\n}\n", None),
            (store, "void f() {\n  try {\n    grow();\n  } catch (...) {\n"
                    "    broken = false;\n  }\n  if (torn) guard.poison();\n}\n", None),
            (store, "// std::set_new_handler( and throw std::bad_alloc in a comment\n"
                    "const char* t = \"std::uncaught_exceptions()\";\n"
                    "catch (const std::bad_alloc&) { throw util::Error(\"x\"); }\n", None),
        ]
        check_support.assert_planted_files(self, NAME, cases)

    def test_a_refusal_thrown_while_a_guard_holds_the_lock(self):
        held = "throws a refusal while {} holds the lock, which poisons it"
        store = "src/features/x/registry.cpp"
        cases = [
            (store, "Item f(const std::string& k) {\n  auto guard = m_.try_lock_value();\n"
                    "  if (!guard) throw util::Error(\"broken\");\n"
                    "  auto it = (**guard).find(k);\n"
                    "  if (it == (**guard).end()) throw util::Error(\"missing\");\n"
                    "  return it->second;\n}\n", (5, held.format("guard"))),
            (store, "void f() {\n  if (auto list = l_.try_lock_value()) {\n"
                    "    if (full(**list)) throw app::CommandError(\"full\");\n  }\n}\n",
             (3, held.format("list"))),
            (store, "void f() {\n  auto held = m_.lock_or_reject(\"broken\");\n"
                    "  if (held->busy) throw app::AppError::conflict(\"busy\");\n}\n",
             (3, held.format("held"))),
            # Thrown once the guard ended, released or empty; a lambda run later; a guard
            # held by one statement only.
            (store, "Item f(const std::string& k) {\n  {\n    auto guard = m_.try_lock_value();\n"
                    "    if (!guard) {\n      undo();\n      throw util::Error(\"broken\");\n"
                    "    }\n    if (auto it = (**guard).find(k); it != (**guard).end())\n"
                    "      return it->second;\n  }\n  throw util::Error(\"missing\");\n}\n",
             None),
            (store, "void f() {\n  auto guard = m_.try_lock_value();\n  if (done(**guard)) "
                    "return;\n  guard.reset();\n  throw util::Error(\"not running\");\n}\n",
             None),
            (store, "void f() {\n  auto guard = m_.lock_or_reject(\"broken\");\n"
                    "  guard->on_end = [](int code) {\n"
                    "    if (code) throw util::Error(\"ended\");\n  };\n}\n", None),
            (store, "void f() {\n  if (auto g = m_.try_lock_value()) (*g)->add(1);\n"
                    "  throw util::Error(\"later\");\n}\n", None),
        ]
        check_support.assert_planted_files(self, NAME, cases)

    def test_a_reviewed_place_that_is_gone_is_reported(self):
        with check_support.tempfile.TemporaryDirectory() as work:
            path = "src/features/system_utils/commands.cpp"
            check_support.os.makedirs(check_support.os.path.join(work, "src/features/system_utils"))
            with open(check_support.os.path.join(work, path), "w") as f:
                f.write("int f() { return 0; }\n")
            code, out = check_support.run_check(NAME, work)
            self.assertEqual(code, 1, out)
            self.assertIn(f"{path}:1: listed in REVIEWED for dropped failure, but has none", out)

    def test_a_helper_that_empties_every_failure(self):
        broad = "turns every failure, a failed allocation too, into an empty answer"
        cases = [
            # A helper anywhere whose empty value a command answers: a listing, a read, a probe.
            ("src/features/x/listing.cpp", "std::vector<std::string> names() {\n  try {\n"
                                           "    return list_folder();\n"
                                           "  } catch (const std::exception& e) {\n"
                                           "    return {};\n  }\n}\n", (4, broad)),
            ("src/platform/desktop/clip.cpp", "std::string read_text() {\n  try {\n"
                                              "    return run_reader();\n  } catch (...) {\n"
                                              "    return std::string();\n  }\n}\n",
             (4, broad)),
            ("src/util/settings.hpp", "inline bool enabled() {\n  try { return load().on; }\n"
                                      "  catch (const std::exception&) { return false; }\n}\n",
             (3, broad)),
            ("src/features/x/store.cpp", "Json load() {\n  try {\n    return parse(read());\n"
                                         "  } catch (const std::exception&) {\n"
                                         "    return Json::object();\n  }\n}\n", (4, broad)),
            # A failed allocation let through first, the catch narrowed to the absence it means,
            # or the failure answered: each passes.
            ("src/features/x/listing.cpp", "std::optional<Json> parsed(const std::string& t) {\n"
                                           "  try {\n    return parse(t);\n"
                                           "  } catch (const std::exception& failure) {\n"
                                           "    if (app::is_out_of_memory(failure)) throw;\n"
                                           "    return std::nullopt;\n  }\n}\n", None),
            ("src/features/x/config.cpp", "Config read_config() {\n  try {\n"
                                          "    return parse(util::read_file(path()));\n"
                                          "  } catch (const util::FileError&) {\n"
                                          "    return {};\n  }\n}\n", None),
            ("src/features/x/port.cpp", "bool port_of(const std::string& t, int& port) {\n"
                                        "  try {\n    port = std::stoi(t);\n"
                                        "  } catch (const std::invalid_argument&) {\n"
                                        "    return false;\n  }\n  return true;\n}\n", None),
            ("src/features/x/listing.cpp", "std::vector<int> f() {\n  try {\n    return g();\n"
                                           "  } catch (const std::exception& e) {\n"
                                           "    throw util::Error(text_of(e));\n  }\n}\n", None),
        ]
        check_support.assert_planted_files(self, NAME, cases)

    def test_a_reviewed_helper_passes_and_its_neighbour_does_not(self):
        # REVIEWED names the file and the rule: the listed file passes, another file with the
        # same catch is still reported.
        body = ("std::optional<Bridge> read() {\n  try {\n    return read_or_throw();\n"
                "  } catch (const std::exception&) {\n    return std::nullopt;\n  }\n}\n")
        with check_support.tempfile.TemporaryDirectory() as work:
            check_support.os.makedirs(check_support.os.path.join(work, "src/program"))
            for path in ("src/program/bridge.cpp", "src/program/bridge_reader.cpp"):
                with open(check_support.os.path.join(work, path), "w") as f:
                    f.write(body)
            code, out = check_support.run_check(NAME, work)
            self.assertEqual(code, 1, out)
            self.assertEqual(out.strip().splitlines(),
                             ["src/program/bridge_reader.cpp:4: turns every failure, a failed "
                              "allocation too, into an empty answer: answer the failure (catch "
                              "only the failure that means a missing thing, or let a failed "
                              "allocation through: app::is_out_of_memory)"], out)

    def test_a_failure_quoted_by_the_library_s_words(self):
        quoted = "quotes a failure's what(), for a failed allocation the library's own name"
        cases = [
            ("src/features/x/files.cpp", "std::string read(const Path& p) {\n  try {\n"
                                         "    return util::read_file(p);\n"
                                         "  } catch (const std::exception& e) {\n"
                                         "    throw util::Error(std::string(\"读取失败: \") + "
                                         "e.what());\n  }\n}\n", (5, quoted)),
            ("src/program/cli.cpp", "void f() {\n  try {\n    g();\n"
                                    "  } catch (std::exception& failure) {\n"
                                    "    if (quiet) {\n      return;\n    }\n"
                                    "    reply[\"error\"] = failure.what();\n  }\n}\n",
             (8, quoted)),
            ("src/app/setup.cpp", "void f() {\n  try {\n    g();\n"
                                  "  } catch (const std::logic_error& e) {\n"
                                  "    fatal(std::string(\"failed: \") + e.what());\n  }\n}\n",
             (5, quoted)),
            # Through the one text, a failed allocation let through first, a narrow catch, a
            # what() outside the catch, and the layers below src/app, which cannot have it.
            ("src/features/x/files.cpp", "void f() {\n  try {\n    g();\n"
                                         "  } catch (const std::exception& e) {\n"
                                         "    fail(app::failure_text(e));\n  }\n}\n", None),
            ("src/features/x/files.cpp", "void f() {\n  try {\n    g();\n"
                                         "  } catch (const std::exception& e) {\n"
                                         "    if (app::is_out_of_memory(e)) throw;\n"
                                         "    fail(e.what());\n  }\n}\n", None),
            ("src/features/x/files.cpp", "void f() {\n  try {\n    g();\n"
                                         "  } catch (const util::Error& e) {\n"
                                         "    fail(e.what());\n  }\n  h(e.what());\n}\n", None),
            ("src/platform/desktop/d.cpp", "void f() {\n  try {\n    g();\n"
                                           "  } catch (const std::exception& e) {\n"
                                           "    fail(e.what());\n  }\n}\n", None),
        ]
        check_support.assert_planted_files(self, NAME, cases)


if __name__ == "__main__":
    unittest.main()
