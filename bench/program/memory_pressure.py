#!/usr/bin/env python3
"""The back end under a 4 GiB address-space limit, as on a machine short of memory.

Starts the built `ferrowind serve` under RLIMIT_AS (what `ulimit -v` sets) on a fresh data folder
and drives it over its bridge, the way a user's front end does:

  streams   A SQLite file with a 1,000,000-row table, a connection to it and one to another
            file. Every database-client command is called on both connections (with the
            connection list, the history, saved queries, `library_list_books`,
            `library_list_groups`, `plugin_get_installed` and `greet`) to learn what each answers.
            Then 250 streamed queries of the whole table are sent whose readers stall (nothing
            read, or a few bytes), while saved queries (of 1 MiB texts) and history are written
            through their commands and three reads of a 1 GiB file run beside (the streams alone
            are held within the kept answers' budget and no longer run the serve out of memory:
            `--pressure-reads 0 --save-kib 0`); once the stalled readers are closed, the same
            calls are made again and each must answer as it did before: no "poisoned lock", no
            out-of-memory text, no failure it did not have.
  listing   `zulkFsGetFiles` of a 300,000-file folder, repeated (six at a time) while reads of a
            1 GiB file run: no listing may answer `[]`, no answer may hold a library's exception
            name (`std::bad_alloc`, `basic_string`, `vector`), none may go unanswered.

Each call's answer is counted by kind; the serve's peak resident size (VmHWM, reset when the
pressure starts), its address space before the second round of calls and whether it stayed up
are printed, one JSON report a run. Exit status 0 when every run of every scenario passed.

  bench/program/memory_pressure.py [--build DIR] [--scenario streams|listing|both] [--runs N]

Heavy (minutes, a few GiB of memory in the serve, 1.3 GiB of scratch files): not a test of the
suite. Scratch folders go under $TMPDIR (else /tmp) and are removed at the end.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import re
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

LIBRARY_NAMES = ("std::bad_alloc", "bad_alloc", "basic_string", "vector::", "std::length_error")


# ---------------------------------------------------------------- the served program


class Served:
    """`ferrowind serve` under an address-space limit, with its own HOME and data folder."""

    cores = None  # a folder for the serve's core file, should it abort (--cores)
    malloc_conf = None  # MALLOC_CONF for the serve (--malloc-conf): the allocator's options

    def __init__(self, exe, scratch, limit_bytes):
        self.data = os.path.join(scratch, "data")
        home = os.path.join(scratch, "home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "share"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        env.pop("DISPLAY", None)
        if Served.malloc_conf:
            env["MALLOC_CONF"] = Served.malloc_conf
        env.pop("WAYLAND_DISPLAY", None)

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
            if Served.cores:
                resource.setrlimit(resource.RLIMIT_CORE,
                                   (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        self.err_path = os.path.join(scratch, "serve.err")
        self.proc = subprocess.Popen([exe, "serve", "--data-dir", self.data, "--port", "0"],
                                     env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(self.err_path, "wb"), preexec_fn=limit,
                                     cwd=Served.cores or scratch)
        bridge = os.path.join(self.data, "bridge.json")
        for _ in range(300):
            if self.proc.poll() is not None:
                raise RuntimeError("the serve ended at start: " + self.stderr())
            try:
                with open(bridge) as f:
                    info = json.load(f)
                self.token = info["token"]
                self.port = int(re.search(r":(\d+)", info["url"].split("//", 1)[1]).group(1))
                return
            except (OSError, ValueError, KeyError):
                time.sleep(0.1)
        raise RuntimeError("the bridge did not start")

    def stderr(self):
        try:
            with open(self.err_path, "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def status_kib(self, key):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return -1

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Peak:
    """Samples the serve's resident size every 100 ms; `most` is the highest seen."""

    def __init__(self, served):
        self.served, self.most, self.done = served, 0, threading.Event()
        try:  # "5" resets the peak resident size (VmHWM) to the present one
            with open("/proc/%d/clear_refs" % served.proc.pid, "w") as f:
                f.write("5")
        except OSError:
            pass
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.most = max(self.most, self.served.status_kib("VmRSS"))
            self.done.wait(0.1)

    def finish(self):
        self.done.set()
        self.thread.join()
        return max(self.most, self.served.status_kib("VmHWM"))


# ---------------------------------------------------------------- calls over the bridge


def request_bytes(served, command, args):
    body = json.dumps(args).encode()
    head = ("POST /invoke/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (command, served.token, len(body)))
    return head.encode() + body


def dechunk(raw):
    """The body of a chunked answer; (body, whole) where whole is False when it was cut."""
    out, at = bytearray(), 0
    while True:
        end = raw.find(b"\r\n", at)
        if end < 0:
            return bytes(out), False
        try:
            size = int(raw[at:end].split(b";")[0], 16)
        except ValueError:
            return bytes(out), False
        if size == 0:
            return bytes(out), True
        out += raw[end + 2:end + 2 + size]
        if end + 2 + size + 2 > len(raw):
            return bytes(out), False
        at = end + 2 + size + 2


class Answer:
    def __init__(self, status, body, whole=True, seconds=0.0, note=""):
        self.status, self.body, self.whole, self.seconds, self.note = status, body, whole, seconds, note

    def text(self):
        return self.body.decode("utf-8", "replace")


def call(served, command, args=None, timeout=120.0, keep=None):
    """One whole call; the answer's status and body. `keep` bounds what is kept of the body
    (the rest is read and dropped, its length in `note`)."""
    started = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", served.port), timeout=timeout)
    except OSError as e:
        return Answer(0, b"", False, 0.0, "connect: %s" % e)
    try:
        sock.sendall(request_bytes(served, command, args or {}))
        raw, total = bytearray(), 0
        deadline = started + timeout
        while time.monotonic() < deadline:
            try:
                piece = sock.recv(1 << 20)
            except socket.timeout:
                break
            except OSError as e:
                return Answer(0, bytes(raw), False, time.monotonic() - started, "recv: %s" % e)
            if not piece:
                break
            total += len(piece)
            if keep is None or len(raw) < keep:
                raw += piece
    finally:
        sock.close()
    seconds = time.monotonic() - started
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return Answer(0, bytes(raw), False, seconds, "no head (%d bytes)" % total)
    head, body = bytes(raw[:end]).decode("latin-1"), bytes(raw[end + 4:])
    status = int(head.split(" ", 2)[1])
    whole = True
    if "transfer-encoding: chunked" in head.lower():
        body, whole = dechunk(body)
    note = "" if keep is None else "%d bytes" % total
    return Answer(status, body, whole, seconds, note)


def library_names_in(text):
    return [n for n in LIBRARY_NAMES if n in text]


def kind_of(answer):
    """A short name for what a call answered, the same for the same answer whatever its ids."""
    text = answer.text()
    if answer.status == 0:
        return "no answer (%s)" % answer.note
    if "poisoned" in text:
        return "poisoned lock"
    if library_names_in(text):
        return "library exception name: " + ",".join(library_names_in(text))
    if "out of memory" in text:
        return "out of memory"
    if not answer.whole:
        return "cut short"
    if answer.status != 200:
        return "HTTP %d: %s" % (answer.status, normalised(text)[:160])
    try:
        value = json.loads(text)  # a repeated member keeps its last value, as JSON.parse does
    except ValueError:
        return "not JSON"
    if isinstance(value, dict) and "success" in value:
        if value["success"]:
            return "success"
        return "failure: " + normalised(str(value.get("error")))[:160]
    if value == [] or value == "" or value is None:
        return "empty (%s)" % json.dumps(value)
    return "value"


def normalised(text):
    text = re.sub(r"\d+", "N", text)
    return re.sub(r"/tmp/\S+", "PATH", text)


KEPT_LOGS = None  # a folder the serve's log of each run is copied to (--keep-logs)


def keep_log(scratch, report):
    if not KEPT_LOGS:
        return
    log = os.path.join(scratch, "data", "logs", "ferrowind.log")
    if os.path.exists(log):
        shutil.copy(log, os.path.join(KEPT_LOGS, "%s-%d.log" % (report["scenario"], report["run"])))


# ---------------------------------------------------------------- scenario: stalled streams


def make_rows_file(path, rows):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=OFF")
    con.execute("PRAGMA synchronous=OFF")
    con.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, pad TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?)",
                    ((i, "row-%d" % i, "%060d" % i) for i in range(1, rows + 1)))
    con.commit()
    con.close()


def data_of(answer):
    try:
        return json.loads(answer.text()).get("data")
    except (ValueError, AttributeError):
        return None


def create_connection(served, name, path):
    answer = call(served, "db_client_create_connection",
                  {"payload": {"name": name, "type": "sqlite", "host": path}})
    data = data_of(answer)
    if not isinstance(data, dict) or "id" not in data:
        raise RuntimeError("the connection was not made: " + answer.text()[:400])
    return data["id"]


def db_name_of(served, cid):
    data = data_of(call(served, "db_client_get_databases", {"connectionId": cid}))
    if isinstance(data, list) and data:
        first = data[0]
        return first if isinstance(first, str) else first.get("name", "main")
    return "main"


def command_pass(served, cid, path, scratch, tag):
    """Every database-client command on one connection, in an order that leaves the store as it
    found it (what a pass makes, it deletes). Returns [(label, kind)]."""
    out = []

    def run(label, command, args=None, keep=None):
        answer = call(served, command, args, keep=keep)
        out.append((label, kind_of(answer), answer))
        return answer

    db = db_name_of(served, cid)
    run("list_connections", "db_client_list_connections")
    run("get_connection_by_id", "db_client_get_connection_by_id", {"connectionId": cid})
    run("list_charsets", "db_client_list_charsets")
    run("test_connection", "db_client_test_connection", {"payload": {"type": "sqlite", "host": path}})
    run("update_connection", "db_client_update_connection",
        {"connectionId": cid, "payload": {"name": "conn-" + tag, "type": "sqlite", "host": path}})
    run("has_credential", "db_client_has_connection_credential", {"connectionId": cid})
    run("set_credential", "db_client_set_connection_credential",
        {"connectionId": cid, "password": "pw"})
    run("clear_credential", "db_client_clear_connection_credential", {"connectionId": cid})
    run("get_databases", "db_client_get_databases", {"connectionId": cid})
    run("get_tables", "db_client_get_tables", {"connectionId": cid, "dbName": db})
    run("get_db_objects", "db_client_get_db_objects", {"connectionId": cid, "dbName": db})
    run("get_table_columns", "db_client_get_table_columns",
        {"connectionId": cid, "dbName": db, "tableName": "t"})
    run("get_table_preview", "db_client_get_table_preview",
        {"connectionId": cid, "dbName": db, "tableName": "t", "limit": 50})
    run("run_query", "db_client_run_query",
        {"connectionId": cid, "dbName": db, "sqlText": "SELECT count(*) FROM t"})
    run("list_query_history", "db_client_list_query_history", {"connectionId": cid, "limit": 50})
    saved = run("save_query", "db_client_save_query",
                {"connectionId": cid, "dbName": db, "name": "check-" + tag, "sqlText": "SELECT 1"})
    run("list_saved_queries", "db_client_list_saved_queries", {"connectionId": cid, "dbName": db})
    saved_id = (data_of(saved) or {}).get("id") if isinstance(data_of(saved), dict) else None
    run("delete_saved_query", "db_client_delete_saved_query", {"id": saved_id or -1})
    run("list_db_users", "db_client_list_db_users", {"connectionId": cid})
    user = run("create_db_user", "db_client_create_db_user",
               {"connectionId": cid, "username": "u" + tag, "password": "pw", "isAdmin": False})
    user_id = (data_of(user) or {}).get("id") if isinstance(data_of(user), dict) else None
    run("update_db_user", "db_client_update_db_user",
        {"userId": user_id or -1, "username": "u" + tag, "password": "pw2", "isAdmin": False})
    run("delete_db_user", "db_client_delete_db_user", {"userId": user_id or -1})
    run("get_default_backup_dir", "db_client_get_default_backup_dir")
    dumps = os.path.join(scratch, "dumps-" + tag)
    os.makedirs(dumps, exist_ok=True)
    run("dump_database", "db_client_dump_database",
        {"connectionId": cid, "dbName": db, "outputDir": dumps, "mode": "structure_only"})
    script = os.path.join(scratch, "script-%s.sql" % tag)
    with open(script, "w") as f:
        f.write("CREATE TABLE IF NOT EXISTS side(x INTEGER);\nINSERT INTO side VALUES (1);\n"
                "DELETE FROM side;\n")
    run("execute_sql_file", "db_client_execute_sql_file",
        {"connectionId": cid, "dbName": db, "filePath": script})
    backup = run("create_backup", "db_client_create_backup",
                 {"connectionId": cid, "dbName": db, "backupName": "b-" + tag,
                  "outputDir": dumps, "comment": "check"})
    run("list_backups", "db_client_list_backups", {"connectionId": cid, "dbName": db})
    backup_id = (data_of(backup) or {}).get("id") if isinstance(data_of(backup), dict) else None
    run("restore_backup", "db_client_restore_backup", {"backupId": backup_id or -1})
    run("delete_backup", "db_client_delete_backup", {"backupId": backup_id or -1})
    # A connection of its own, made and deleted, and a history cleared on it.
    side_path = os.path.join(scratch, "side-%s.db" % tag)
    sqlite3.connect(side_path).close()
    side = call(served, "db_client_create_connection",
                {"payload": {"name": "side-" + tag, "type": "sqlite", "host": side_path}})
    out.append(("create_connection", kind_of(side), side))
    side_id = (data_of(side) or {}).get("id") if isinstance(data_of(side), dict) else None
    run("clear_query_history", "db_client_clear_query_history", {"connectionId": side_id or -1})
    run("delete_connection", "db_client_delete_connection", {"connectionId": side_id or -1})
    shutil.rmtree(dumps, ignore_errors=True)
    return out


def fill_library(served, scratch):
    """A group and a book on the shelf, so that a list answered empty by a failure shows."""
    book = os.path.join(scratch, "book.epub")
    with zipfile.ZipFile(book, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        z.writestr("META-INF/container.xml",
                   '<?xml version="1.0"?><container version="1.0" '
                   'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                   '<rootfile full-path="OEBPS/content.opf" '
                   'media-type="application/oebps-package+xml"/></rootfiles></container>')
        z.writestr("OEBPS/content.opf",
                   '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" '
                   'version="2.0" unique-identifier="id"><metadata '
                   'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Shelf</dc:title>'
                   '<dc:identifier id="id">shelf-1</dc:identifier><dc:language>en</dc:language>'
                   '</metadata><manifest><item id="c1" href="c1.xhtml" '
                   'media-type="application/xhtml+xml"/></manifest><spine>'
                   '<itemref idref="c1"/></spine></package>')
        z.writestr("OEBPS/c1.xhtml",
                   '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head>'
                   '<title>One</title></head><body><h1>One</h1><p>A line.</p></body></html>')
    kinds = [kind_of(call(served, "library_create_group", {"name": "shelf"}))]
    archive = call(served, "library_import_archive", {"sourcePath": book})
    kinds.append(kind_of(archive))
    value = data_of(archive) if isinstance(data_of(archive), dict) else None
    try:
        value = value or json.loads(archive.text())
    except ValueError:
        value = {}
    archive_id = value.get("id") if isinstance(value, dict) else None
    if archive_id is not None:
        kinds.append(kind_of(call(served, "library_add_archive_to_bookshelf", {"id": archive_id})))
    return kinds


def other_pass(served):
    out = []
    for label, command, args in (("library_list_books", "library_list_books", {}),
                                 ("library_list_groups", "library_list_groups", {}),
                                 ("plugin_get_installed", "plugin_get_installed", {}),
                                 ("greet", "greet", {"name": "Ann"})):
        answer = call(served, command, args)
        kind = kind_of(answer)
        if command == "greet" and kind == "value" and "Ann" not in answer.text():
            kind = "greet without the name"
        out.append((label, kind, answer))
    return out


def full_check(served, conns, scratch, tag):
    results = []
    for name, (cid, path) in conns.items():
        results += [("%s.%s" % (name, label), kind, a)
                    for label, kind, a in command_pass(served, cid, path, scratch, tag + name)]
    results += other_pass(served)
    return results


BAD_KINDS = ("poisoned lock", "out of memory", "library exception name", "no answer",
             "cut short", "empty (", "not JSON")


def stalled_reader(served, command, args, peek, hold, rcvbuf):
    """Sends one call and reads nothing of it (or `peek` bytes) for `hold` seconds, then takes
    what its socket holds of the answer's start: (status line, first bytes)."""
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", served.port))
        sock.sendall(request_bytes(served, command, args))
    except OSError as e:
        return "no answer (%s)" % e, None
    first = b""
    if peek:
        try:
            first = sock.recv(peek)
        except OSError:
            pass
    return None, (sock, first, time.monotonic() + hold)


def finish_stalled(sock, first):
    sock.setblocking(False)
    raw = bytearray(first)
    try:
        while len(raw) < 65536:
            piece = sock.recv(65536)
            if not piece:
                break
            raw += piece
    except OSError:
        pass
    sock.close()
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return "no head yet" if not raw else "head cut"
    head = bytes(raw[:end]).decode("latin-1")
    body = bytes(raw[end + 4:])
    status = int(head.split(" ", 2)[1])
    if "transfer-encoding: chunked" in head.lower():
        body, _ = dechunk(body)
    text = body.decode("utf-8", "replace")
    if "poisoned" in text:
        return "poisoned lock"
    if library_names_in(text):
        return "library exception name"
    if "out of memory" in text:
        return "out of memory (HTTP %d)" % status
    if status == 200 and text.startswith('{"success":true'):
        return "rows streaming"
    return "HTTP %d: %s" % (status, normalised(text)[:120])


def make_large_file(path, mib):
    with open(path, "wb") as f:
        block = b"a" * (1 << 20)
        for _ in range(mib):
            f.write(block)


def large_reader(served, path, stop, counts):
    """Reads of a large text file through `read_text_file`, one after another until `stop`: each
    holds the file and its answer at once, so a few of them take the serve to its limit."""
    while not stop.is_set():
        a = call(served, "read_text_file", {"path": path}, timeout=300, keep=4096)
        if a.status == 200 and a.text().startswith('"aaaa'):
            counts["whole read"] += 1
        else:
            counts[kind_of(a)] += 1


def scenario_streams(exe, limit, args, run_no):
    scratch = tempfile.mkdtemp(prefix="pressure-streams-")
    served = None
    report = {"scenario": "streams", "run": run_no}
    try:
        big = os.path.join(scratch, "rows.db")
        other = os.path.join(scratch, "other.db")
        make_rows_file(big, args.rows)
        make_rows_file(other, 1000)
        large = os.path.join(scratch, "large.txt")
        if args.pressure_reads:
            make_large_file(large, args.read_mib)
        served = Served(exe, scratch, limit)
        conns = {"A": (create_connection(served, "rows", big), big),
                 "B": (create_connection(served, "other", other), other)}
        report["library_setup"] = fill_library(served, scratch)
        baseline = full_check(served, conns, scratch, "before")
        report["baseline_bad"] = [(l, k) for l, k, _ in baseline if k.startswith(BAD_KINDS)]
        time.sleep(1)
        peak = Peak(served)
        rss_start = served.status_kib("VmRSS")
        cid_a = conns["A"][0]
        db_a = db_name_of(served, cid_a)
        query = {"connectionId": cid_a, "dbName": db_a, "sqlText": "SELECT * FROM t"}

        # The writers: saved queries and history through their commands, while the streams stall.
        writes = collections.Counter()
        greet_worst = [0.0]
        stop = threading.Event()

        saved_text = "SELECT '%s'" % ("x" * (args.save_kib * 1024)) if args.save_kib else "SELECT 2"

        def writer(i):
            n = 0
            while not stop.is_set():
                n += 1
                saved = call(served, "db_client_save_query",
                             {"connectionId": cid_a, "dbName": db_a, "name": "w%d-%d" % (i, n),
                              "sqlText": saved_text}, timeout=60)
                writes["db_client_save_query: " + kind_of(saved)] += 1
                for command, a in (
                        ("db_client_run_query", {"connectionId": cid_a, "dbName": db_a,
                                                 "sqlText": "SELECT %d" % n}),
                        ("db_client_list_saved_queries", {"connectionId": cid_a, "dbName": db_a}),
                        ("db_client_list_query_history", {"connectionId": cid_a, "limit": 20}),
                        ("db_client_list_connections", {})):
                    writes[command + ": " + kind_of(call(served, command, a, timeout=60))] += 1
                saved_id = data_of(saved).get("id") if isinstance(data_of(saved), dict) else None
                if args.save_kib and saved_id is not None:  # large texts are not left to pile up
                    a = call(served, "db_client_delete_saved_query", {"id": saved_id}, timeout=60)
                    writes["db_client_delete_saved_query: " + kind_of(a)] += 1

        def greeter():
            while not stop.is_set():
                a = call(served, "greet", {"name": "Ann"}, timeout=30)
                greet_worst[0] = max(greet_worst[0], a.seconds)
                writes["greet: " + kind_of(a)] += 1
                stop.wait(0.25)

        helpers = [threading.Thread(target=writer, args=(i,)) for i in range(args.writers)]
        helpers.append(threading.Thread(target=greeter))
        reads = collections.Counter()
        helpers += [threading.Thread(target=large_reader, args=(served, large, stop, reads))
                    for _ in range(args.pressure_reads)]
        for t in helpers:
            t.start()
        stalled, openings = [], collections.Counter()
        for i in range(args.streams):
            failed, held = stalled_reader(served, "db_client_run_query", query,
                                          peek=16 if i % 2 else 0, hold=args.hold, rcvbuf=65536)
            if failed:
                openings[failed] += 1
            else:
                stalled.append(held)
        time.sleep(args.hold)
        stop.set()
        for t in helpers:
            t.join()
        stream_kinds = collections.Counter(openings)
        for sock, first, _ in stalled:
            stream_kinds[finish_stalled(sock, first)] += 1
        report["rss_start_mib"] = round(rss_start / 1024)
        time.sleep(2)
        report["before_check_vm_mib"] = {k: round(served.status_kib(k) / 1024)
                                         for k in ("VmSize", "VmRSS")}
        listed = data_of(call(served, "db_client_list_saved_queries",
                              {"connectionId": cid_a, "dbName": db_a}, keep=1 << 31))
        report["saved_queries_left"] = len(listed) if isinstance(listed, list) else repr(listed)[:80]
        after = full_check(served, conns, scratch, "after")
        report["peak_rss_mib"] = round(peak.finish() / 1024)
        report["streams"] = dict(stream_kinds)
        report["writes"] = dict(writes)
        report["pressure_reads"] = dict(reads)
        report["greet_worst_s"] = round(greet_worst[0], 3)
        before_kinds = {l: k for l, k, _ in baseline}
        report["after"] = dict(collections.Counter(k for _, k, _ in after))
        report["changed"] = [(l, before_kinds.get(l), k, a.text()[:300])
                             for l, k, a in after if k != before_kinds.get(l) or k.startswith(BAD_KINDS)]
        report["alive"] = served.alive()
        report["oom_answers"] = sum(v for k, v in stream_kinds.items() if "out of memory" in k) + \
            sum(v for k, v in writes.items() if "out of memory" in k) + \
            sum(v for k, v in reads.items() if "out of memory" in k)
        report["ok"] = (report["alive"] and not report["changed"] and not report["baseline_bad"]
                        and not any("poisoned" in k or "library" in k
                                    for k in list(stream_kinds) + list(writes) + list(reads)))
    finally:
        if served:
            report["exit"] = served.stop()
            report["stderr_tail"] = served.stderr()[-600:]
        keep_log(scratch, report)
        shutil.rmtree(scratch, ignore_errors=True)
    return report


# ---------------------------------------------------------------- scenario: a large listing


def scenario_listing(exe, limit, args, run_no):
    scratch = tempfile.mkdtemp(prefix="pressure-listing-")
    served = None
    report = {"scenario": "listing", "run": run_no}
    try:
        folder = os.path.join(scratch, "files")
        os.makedirs(folder)
        for i in range(args.files):
            os.close(os.open(os.path.join(folder, "file-%06d.txt" % i),
                             os.O_CREAT | os.O_WRONLY, 0o644))
        large = os.path.join(scratch, "large.txt")
        make_large_file(large, args.read_mib)
        served = Served(exe, scratch, limit)
        peak = Peak(served)
        rss_start = served.status_kib("VmRSS")
        listing, reads = collections.Counter(), collections.Counter()
        stop = threading.Event()

        def one_listing(_):
            a = call(served, "zulkFsGetFiles", {"dirPath": folder}, timeout=300, keep=1 << 30)
            kind = kind_of(a)
            if kind == "value":
                n = a.body.count(b'"name"')
                kind = "listing of %d" % n if n != args.files else "whole listing"
            return kind

        readers = [threading.Thread(target=large_reader, args=(served, large, stop, reads))
                   for _ in range(args.parallel_reads)]
        for t in readers:
            t.start()
        with concurrent.futures.ThreadPoolExecutor(args.parallel_listings) as pool:
            for kind in pool.map(one_listing, range(args.listings)):
                listing[kind] += 1
        stop.set()
        for t in readers:
            t.join()
        greet = call(served, "greet", {"name": "Ann"}, timeout=30)
        report["rss_start_mib"] = round(rss_start / 1024)
        report["peak_rss_mib"] = round(peak.finish() / 1024)
        report["listings"] = dict(listing)
        report["reads"] = dict(reads)
        report["greet"] = kind_of(greet) + (" %.3f s" % greet.seconds)
        report["alive"] = served.alive()
        report["empty"] = sum(v for k, v in listing.items() if k.startswith("empty"))
        report["library_names"] = sum(v for k, v in list(listing.items()) + list(reads.items())
                                      if k.startswith("library"))
        report["ok"] = (report["alive"] and report["empty"] == 0 and report["library_names"] == 0
                        and "Ann" in greet.text()
                        and not any(k.startswith(("poisoned", "no answer", "not JSON", "cut"))
                                    for k in list(listing) + list(reads)))
    finally:
        if served:
            report["exit"] = served.stop()
            report["stderr_tail"] = served.stderr()[-600:]
        keep_log(scratch, report)
        shutil.rmtree(scratch, ignore_errors=True)
    return report


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    p.add_argument("--scenario", choices=("streams", "listing", "both"), default="both")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--limit-kib", type=int, default=4194304, help="RLIMIT_AS, as ulimit -v takes it")
    p.add_argument("--rows", type=int, default=1000000)
    p.add_argument("--streams", type=int, default=250)
    p.add_argument("--hold", type=float, default=8.0, help="seconds the stalled readers wait")
    p.add_argument("--writers", type=int, default=4)
    p.add_argument("--pressure-reads", type=int, default=3,
                   help="streams: this many 1 GiB reads run beside the stalled streams")
    p.add_argument("--save-kib", type=int, default=1024,
                   help="streams: the size of each saved query's text the writers save")
    p.add_argument("--files", type=int, default=300000)
    p.add_argument("--listings", type=int, default=150)
    p.add_argument("--parallel-listings", type=int, default=6)
    p.add_argument("--parallel-reads", type=int, default=3)
    p.add_argument("--read-mib", type=int, default=1024)
    p.add_argument("--cores", help="a folder where an aborting serve leaves its core file "
                   "(the serve starts there; the system's core pattern decides the name)")
    p.add_argument("--malloc-conf", help="MALLOC_CONF for the serve (jemalloc's options, read "
                   "after the program's own), to compare allocator settings")
    p.add_argument("--keep-logs", help="a folder the serve's log of each run is copied to")
    args = p.parse_args()
    global KEPT_LOGS
    KEPT_LOGS = os.path.abspath(args.keep_logs) if args.keep_logs else None
    Served.cores = os.path.abspath(args.cores) if args.cores else None
    Served.malloc_conf = args.malloc_conf
    exe = os.path.join(args.build, "ferrowind")
    if not os.access(exe, os.X_OK):
        sys.exit("no program at %s (build it first)" % exe)
    limit = args.limit_kib * 1024
    scenarios = ["streams", "listing"] if args.scenario == "both" else [args.scenario]
    all_ok = True
    for scenario in scenarios:
        for run_no in range(1, args.runs + 1):
            fn = scenario_streams if scenario == "streams" else scenario_listing
            try:
                report = fn(exe, limit, args, run_no)
            except Exception as e:  # a run that could not be made says why and counts as failed
                report = {"scenario": scenario, "run": run_no, "ok": False, "error": repr(e)}
            all_ok = all_ok and report.get("ok", False)
            print(json.dumps(report, ensure_ascii=False, indent=1), flush=True)
    print("all runs passed" if all_ok else "SOME RUNS FAILED")
    sys.exit(0 if all_ok else 1)


if __name__ == "__main__":
    main()
