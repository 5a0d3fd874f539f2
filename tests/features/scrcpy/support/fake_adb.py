#!/usr/bin/env python3
# A stand-in for adb with a simulated device behind it, for the mirroring tests. Every call
# appends its arguments (one line, tab-separated) to $FAKE_ADB_LOG. Settings, all optional:
#   FAKE_ADB_DEVICES   text printed for "devices" (default: one online device "SIM123")
#   FAKE_ADB_SDK       answer of "getprop ro.build.version.sdk" (default 34)
#   FAKE_ADB_FAIL      comma-separated sub-commands that fail (e.g. "reverse,push")
#   FAKE_ADB_STATE     folder where the tunnel set-up is kept between calls
#   FAKE_ADB_STREAM    Annex-B H.264 file the device sends as its video
#   FAKE_ADB_FRAME_MS  when set, the device sends the file's packets again and again, this many
#                      milliseconds apart, until the connection ends (else once, at once)
#   FAKE_ADB_CONTROL   file to which the device appends the control bytes it receives (hex)
#   FAKE_ADB_STDERR    text the server writes to standard error when it starts
#   FAKE_ADB_NAME      device name sent on the first connection (default "Sim Phone")
#   FAKE_ADB_SERVER_EXIT  the server exits with this code before connecting
#   FAKE_ADB_QUERY_EXIT   a list-mode run prints nothing and exits with this code
#   FAKE_ADB_WLAN, FAKE_ADB_ROUTE  output of "ip addr show wlan0" / "ip route get" on the device
#   FAKE_ADB_MDNS, FAKE_ADB_CONNECT  output of "mdns services" / "connect"
#   FAKE_ADB_SCREENCAP file whose bytes "exec-out screencap -p" prints
#   FAKE_ADB_SCREENCAP_EXIT  the exit code of "exec-out screencap -p" once it printed them
#   FAKE_ADB_ROOT      local folder that stands for the device's "/" in folder listings
#   FAKE_ADB_PULL_FILE file that "pull" copies to the local path (else a short text)
#   FAKE_ADB_PACKAGES  output of "pm list packages -3"
#   FAKE_ADB_WM_SIZE, FAKE_ADB_WM_DENSITY  output of "wm size" / "wm density"
#   FAKE_ADB_SHELL_FAIL  "|"-separated beginnings of device commands that fail (exit 1)
#   FAKE_ADB_FAIL_SERIAL  device commands for this serial print an error and exit 1
#   FAKE_ADB_HANG_SERIAL  device commands for this serial never end
#   FAKE_ADB_ABSENT_SERIAL  a device adb does not know, answered as adb answers it: every
#                      command for it prints "error: device 'X' not found" and exits 1 at once,
#                      save "uninstall", which then waits for the device ("- waiting for device -")
# "get-state" prints "device" for any other serial.
# "shell screenrecord ..." writes its process id to "screenrecord.pid" in FAKE_ADB_STATE and
# runs until it is ended.
# "shell ... app_process ... com.genymobile.scrcpy.Server" runs the simulated device in this
# process: it connects (reverse) or listens (forward), sends the name, codec id and framed
# packets, logs control bytes and sends device messages, then stays until it is killed.
import os, shlex, socket, struct, sys, threading, time, json

def log(args):
    path = os.environ.get("FAKE_ADB_LOG")
    if path:
        with open(path, "a") as f:
            f.write("\t".join(args) + "\n")

def state_path(name):
    return os.path.join(os.environ.get("FAKE_ADB_STATE", "/tmp"), name)

def fail(sub, text="error: simulated failure of " ):
    sys.stderr.write(text + sub + "\n")
    sys.exit(1)

def nal_units(data):
    # Splits an Annex-B stream at its start codes; each unit keeps its start code.
    starts = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        s = j - 1 if j > 0 and data[j - 1] == 0 else j
        starts.append(s)
        i = j + 3
    units = []
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(data)
        units.append(data[s:e])
    return units

def nal_type(unit):
    k = unit.find(b"\x00\x00\x01")
    return unit[k + 3] & 0x1F

def video_packets(path):
    units = nal_units(open(path, "rb").read())
    config = b"".join(u for u in units if nal_type(u) in (7, 8))
    packets = []
    if config:
        packets.append((1 << 62, config))
    pts = 0
    for u in units:
        t = nal_type(u)
        if t in (7, 8, 6, 9):
            continue
        flags = (1 << 61) if t == 5 else 0
        packets.append((flags | pts, u))
        pts += 200000
    return packets

def send_paced(sock, packets, pause):
    # The clip over and over, its presentation times running on from round to round.
    span = 200000 * len(packets)
    offset = 0
    try:
        while True:
            for header, payload in packets:
                flags = header & (7 << 61)
                pts = (header & ((1 << 61) - 1)) + offset
                sock.sendall(struct.pack(">QI", flags | (0 if flags >> 62 else pts), len(payload)) + payload)
                time.sleep(pause)
            offset += span
    except OSError:
        pass

def run_device(items):
    if any(i.startswith("list_") for i in items):
        # List mode: the server prints its list and ends. FAKE_ADB_QUERY_EXIT makes it print
        # nothing and exit with that code.
        if "FAKE_ADB_QUERY_EXIT" in os.environ:
            sys.exit(int(os.environ["FAKE_ADB_QUERY_EXIT"]))
        print("\n  listed: " + " ".join(items) + "\n")
        sys.exit(0)
    args = dict(i.split("=", 1) for i in items if "=" in i)
    if "FAKE_ADB_STDERR" in os.environ:
        sys.stderr.write(os.environ["FAKE_ADB_STDERR"])
        sys.stderr.flush()
    if "FAKE_ADB_SERVER_EXIT" in os.environ:
        sys.exit(int(os.environ["FAKE_ADB_SERVER_EXIT"]))
    scid = args["scid"]
    streams = [s for s in ("video", "audio", "control") if args.get(s) == "true"]
    forward = args.get("tunnel_forward") == "true"
    tunnel = json.load(open(state_path("tunnel_" + scid)))
    conns = []
    if forward:
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", tunnel["port"]))
        server.listen(8)
        for k in range(len(streams)):
            c, _a = server.accept()
            if k == 0:
                c.sendall(b"\x00")  # the handshake byte of a forward tunnel
            conns.append(c)
    else:
        for _ in streams:
            conns.append(socket.create_connection(("127.0.0.1", tunnel["port"])))
    name = os.environ.get("FAKE_ADB_NAME", "Sim Phone").encode()
    conns[0].sendall(name[:64].ljust(64, b"\x00"))
    by_stream = dict(zip(streams, conns))
    if "video" in by_stream:
        v = by_stream["video"]
        v.sendall(b"h264")
        stream = os.environ.get("FAKE_ADB_STREAM")
        if stream:
            packets = video_packets(stream)
            pause = os.environ.get("FAKE_ADB_FRAME_MS")
            if pause:
                threading.Thread(target=send_paced, args=(v, packets, int(pause) / 1000.0),
                                 daemon=True).start()
            else:
                for header, payload in packets:
                    v.sendall(struct.pack(">QI", header, len(payload)) + payload)
    if "audio" in by_stream:
        by_stream["audio"].sendall(b"raw\x00")
    if "control" in by_stream:
        c = by_stream["control"]
        c.sendall(b"\x00" + struct.pack(">I", 5) + b"hello")
        c.sendall(b"\x01" + struct.pack(">Q", 1))
        c.sendall(b"\x02" + struct.pack(">HH", 7, 3) + b"\x01\x02\x03")
        out = os.environ.get("FAKE_ADB_CONTROL")
        while True:
            data = c.recv(4096)
            if not data:
                break
            if out:
                with open(out, "a") as f:
                    f.write(data.hex() + "\n")
    while True:
        time.sleep(1)

def main():
    argv = sys.argv[1:]
    log(argv)
    failing = set(filter(None, os.environ.get("FAKE_ADB_FAIL", "").split(",")))
    i = 0
    while i < len(argv) and argv[i] in ("-H", "-P", "-s"):
        i += 2
    rest = argv[i:]
    if not rest:
        fail("nothing")
    sub = rest[0]
    serial = argv[argv.index("-s") + 1] if "-s" in argv[:i] else ""
    if serial and serial == os.environ.get("FAKE_ADB_ABSENT_SERIAL"):
        sys.stderr.write("error: device '" + serial + "' not found\n")
        if sub == "uninstall":
            sys.stderr.write("- waiting for device -\n")
            sys.stderr.flush()
            time.sleep(3600)
        sys.exit(1)
    if sub == "shell" and len(rest) == 2:
        command = rest[1]
        if serial and serial == os.environ.get("FAKE_ADB_HANG_SERIAL"):
            time.sleep(3600)
        if serial and serial == os.environ.get("FAKE_ADB_FAIL_SERIAL"):
            fail(serial, "error: device refused on ")
        for prefix in filter(None, os.environ.get("FAKE_ADB_SHELL_FAIL", "").split("|")):
            if command.startswith(prefix):
                fail(command, "error: simulated device failure of ")
        if command.startswith("p="):
            # The folder listing script, run by a real shell under the stand-in root.
            os.environ.setdefault("FAKE_ADB_ROOT", "/nonexistent")
            os.execvp("sh", ["sh", "-c", 'p="$FAKE_ADB_ROOT"' + command[2:]])
    if sub == "shell":
        # adb joins the arguments into one line that the device's shell splits again.
        rest = ["shell"] + shlex.split(" ".join(rest[1:]))
    if sub in failing:
        fail(sub)
    if sub == "devices":
        sys.stdout.write(os.environ.get("FAKE_ADB_DEVICES", "List of devices attached\nSIM123\tdevice\n\n"))
    elif sub == "shell" and rest[1:3] == ["getprop", "ro.build.version.sdk"]:
        print(os.environ.get("FAKE_ADB_SDK", "34"))
    elif sub == "shell" and "com.genymobile.scrcpy.Server" in rest:
        at = rest.index("com.genymobile.scrcpy.Server")
        run_device(rest[at + 2:])
    elif sub == "reverse" and rest[1] != "--remove":
        scid = rest[1].split("scrcpy_", 1)[1]
        json.dump({"port": int(rest[2].split(":", 1)[1])}, open(state_path("tunnel_" + scid), "w"))
    elif sub == "forward" and rest[1] != "--remove":
        port = int(rest[1].split(":", 1)[1])
        if port == 0:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            s.close()
            print(port)
        scid = rest[2].split("scrcpy_", 1)[1]
        json.dump({"port": port}, open(state_path("tunnel_" + scid), "w"))
    elif sub == "shell" and rest[1:3] == ["ip", "-f"]:
        sys.stdout.write(os.environ.get("FAKE_ADB_WLAN", ""))
    elif sub == "shell" and rest[1:3] == ["ip", "-4"]:
        sys.stdout.write(os.environ.get("FAKE_ADB_ROUTE", ""))
    elif sub == "mdns":
        sys.stdout.write(os.environ.get("FAKE_ADB_MDNS", "List of discovered mdns services\n"))
    elif sub == "connect":
        print(os.environ.get("FAKE_ADB_CONNECT", "connected to " + rest[1]))
    elif sub == "exec-out" and rest[1:3] == ["screencap", "-p"]:
        sys.stdout.buffer.write(open(os.environ["FAKE_ADB_SCREENCAP"], "rb").read())
        sys.stdout.flush()
        sys.exit(int(os.environ.get("FAKE_ADB_SCREENCAP_EXIT", "0")))
    elif sub == "shell" and rest[1:2] == ["screenrecord"]:
        # Written whole under another name and renamed, so a reader never sees it empty.
        with open(state_path("screenrecord.pid.part"), "w") as f:
            f.write(str(os.getpid()))
        os.replace(state_path("screenrecord.pid.part"), state_path("screenrecord.pid"))
        while True:
            time.sleep(1)
    elif sub == "shell" and rest[1:] == ["wm", "size"]:
        sys.stdout.write(os.environ.get("FAKE_ADB_WM_SIZE", "Physical size: 1080x2400\n"))
    elif sub == "shell" and rest[1:] == ["wm", "density"]:
        sys.stdout.write(os.environ.get("FAKE_ADB_WM_DENSITY", "Physical density: 440\n"))
    elif sub == "shell" and rest[1:4] == ["pm", "list", "packages"]:
        sys.stdout.write(os.environ.get("FAKE_ADB_PACKAGES", "package:com.example.one\npackage:org.demo_two\n"))
    elif sub == "pull":
        source = os.environ.get("FAKE_ADB_PULL_FILE")
        data = open(source, "rb").read() if source else ("pulled " + rest[1]).encode()
        open(rest[2], "wb").write(data)
        print(rest[1] + ": 1 file pulled.")
    elif sub in ("install", "uninstall"):
        print("Success")
    elif sub == "get-state":
        print("device")
    elif sub == "version":
        print("Android Debug Bridge version 1.0.41")
    # push, --remove, kill-server, tcpip, disconnect and other device commands: accepted quietly.

main()
