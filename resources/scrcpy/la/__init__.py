"""Helpers for the device console's Python tasks.

A task runs with this package on its path and these variables set:
RARUVAZAROZ_ADB_PATH (the adb program), RARUVAZAROZ_TASK_ID, RARUVAZAROZ_TASK_NAME,
RARUVAZAROZ_DEVICE_ID (the first device), RARUVAZAROZ_DEVICE_IDS (all, comma-separated).
"""
import os
import subprocess

ADB = os.environ.get("RARUVAZAROZ_ADB_PATH", "adb")


def devices():
    """The serials the task runs on, in order."""
    return [s for s in os.environ.get("RARUVAZAROZ_DEVICE_IDS", "").split(",") if s]


def adb(*args, serial=None, timeout=60):
    """Runs adb (for serial, else the task's first device) and answers its standard output."""
    serial = serial or os.environ.get("RARUVAZAROZ_DEVICE_ID", "")
    argv = [ADB] + (["-s", serial] if serial else []) + list(args)
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, check=True).stdout


def shell(command, serial=None, timeout=60):
    return adb("shell", command, serial=serial, timeout=timeout)


def tap(x, y, serial=None):
    return shell("input tap %d %d" % (int(x), int(y)), serial=serial)


def swipe(x1, y1, x2, y2, ms=300, serial=None):
    return shell("input swipe %d %d %d %d %d" % (int(x1), int(y1), int(x2), int(y2), int(ms)), serial=serial)


def key(code, serial=None):
    return shell("input keyevent %d" % int(code), serial=serial)
