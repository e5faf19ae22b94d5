#!/usr/bin/env python3
"""Fails when a folder of the library includes a header of a floor above it.

Floors, bottom up (folders on one floor may include each other):
  include, platform, core,  the ground floor: public header, OS services,
  wire                      library state, settings, numeric formats,
                            device families, address syntax, and the wire
                            definitions (messages, kernel command codes)
  link, kernel              sessions, links, channel commands
  firmware                  firmware loading, configuration checks
  connection                the connection table and locks
  api                       the exports
The emulator (sim) shares only the public header, core and wire/: it links
the wire definitions and the numeric formats and nothing else of the library.
The C++ layer (cpp) and the ferrox command (cli) stand on the public
header alone: they include no header of a library folder but include/. They
reach the operating system only through cpp/portable/Os.h, whose one file per
system (Os_posix.cpp, ...) alone includes operating-system headers.
Tools, tests, benchmarks, fuzz targets and examples stand above everything.

platform/ is the library's only door to the operating system: no other
folder of the library includes an operating-system header (POSIX, Linux,
X11 or Windows); the standard C and C++ headers are not such headers.
"""
import os
import re
import sys

FLOORS = {"include": 0, "platform": 0, "core": 0, "wire": 0, "link": 1, "kernel": 1,
          "firmware": 2, "connection": 3, "api": 4}
SIM_MAY_INCLUDE = {"include", "core", "wire"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)
# Folders whose headers belong to the operating system, and single headers.
OS_HEADER_DIRS = ("sys/", "netinet/", "arpa/", "net/", "linux/", "asm/", "bits/", "x11/", "xcb/")
OS_HEADERS = {
    "unistd.h", "fcntl.h", "poll.h", "dlfcn.h", "pthread.h", "netdb.h", "signal.h", "csignal",
    "termios.h", "spawn.h", "time.h", "link.h", "dirent.h", "sched.h", "semaphore.h", "syslog.h", "pwd.h",
    "grp.h", "ifaddrs.h", "libgen.h", "glob.h", "mqueue.h", "aio.h", "utime.h", "elf.h",
    "windows.h", "winsock2.h", "ws2tcpip.h", "winsock.h", "mswsock.h", "iphlpapi.h", "io.h",
    "direct.h", "process.h", "shlwapi.h", "shlobj.h", "winbase.h", "windef.h", "winuser.h",
}
OS_FREE = ["api", "core", "connection", "link", "kernel", "firmware", "wire"]


def is_os_header(name):
    lower = name.strip().replace("\\", "/").lower()  # Windows headers come in any case
    return lower.startswith(OS_HEADER_DIRS) or lower in OS_HEADERS


# The one file per system of cpp/portable/ that may include them.
OS_FILE = re.compile(r'^Os_[a-z0-9]+\.cpp$')


def sources(root, folder):
    """Every C or C++ file under folder, subfolders included, in a fixed
    order: (path, path relative to root, text)."""
    for top, dirs, names in os.walk(os.path.join(root, folder)):
        dirs.sort()
        for name in sorted(names):
            if name.endswith((".h", ".hpp", ".cpp", ".c")):
                path = os.path.join(top, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    yield path, os.path.relpath(path, root), f.read()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    owner = {}
    for folder in list(FLOORS) + ["sim"]:
        for name in os.listdir(os.path.join(root, folder)):
            if name.endswith((".h", ".hpp")):
                owner[name] = folder
    faults = []
    for folder in list(FLOORS) + ["sim"]:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith((".h", ".hpp", ".cpp", ".c")):
                continue
            path = os.path.join(root, folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                base = os.path.basename(inc)
                target = owner.get(base)
                if target is None or target == folder:
                    continue
                if folder == "sim":
                    ok = target in SIM_MAY_INCLUDE
                else:
                    ok = target != "sim" and FLOORS[target] <= FLOORS[folder]
                if not ok:
                    faults.append(f"{folder}/{name} includes {target}/{base}")
    for folder in ("cpp", "cli"):
        for path, rel, text in sources(root, folder):
            for inc in INCLUDE.findall(text):
                target = owner.get(os.path.basename(inc))
                if target is not None and target != "include":
                    faults.append(f"{rel} includes {target}/{os.path.basename(inc)}")
            if os.path.basename(os.path.dirname(path)) == "portable" and \
                    OS_FILE.match(os.path.basename(path)):
                continue
            for inc in SYSTEM_INCLUDE.findall(text):
                if is_os_header(inc):
                    faults.append(f"{rel} includes the system header <{inc}>: the "
                                  "standard library or cpp/portable/Os.h offers what it is for")
    for folder in OS_FREE:
        for _, rel, text in sources(root, folder):
            for inc in SYSTEM_INCLUDE.findall(text):
                if is_os_header(inc):
                    faults.append(f"{rel} includes the OS header "
                                  f"<{inc}>: only platform/ reaches the operating system")
    for f in faults:
        print("layering: " + f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
