#!/usr/bin/env python3
"""The Wireshark dissector (tools/wireshark/ferrox.lua) against real traffic.

1. Its name tables equal the command codes of wire/UProtocol.h and
   wire/UKernelCodes.h.
2. tshark captures on the loopback interface while the library connects to
   the emulator, loads a CV, starts it and polls its data (connect_info and
   cv_run), once for a little-endian board of the newer message forms and once
   for a big-endian board of the older forms; the capture is decoded with the
   dissector and the decoded fields are checked.
3. The same real bytes, cut into other TCP segments (several messages in one
   segment, messages split across segments, stray bytes before an
   identifier), decode to the same messages.

Exit 77 (skip) when tshark is missing or cannot capture here; the reason is
printed.

Usage: test_dissector.py --source DIR --bin DIR --sim PATH --addresses A1 A2
"""
import argparse
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
PORTS = (23456, 23457, 23458)


class Failures:
    def __init__(self):
        self.items = []

    def check(self, cond, what):
        if not cond:
            self.items.append(what)
            print("FAIL:", what)
        return cond


# --------------------------------------------------------------------------
# Name tables
# --------------------------------------------------------------------------

def header_codes(path, prefix):
    text = open(path, encoding="utf-8").read()
    out = {}
    for name, value in re.findall(prefix + r"(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*[,;]", text):
        out[int(value, 0)] = name
    return out


def lua_table(lua_text, block):
    m = re.search(r"-- BEGIN %s\b.*?\n(.*?)-- END %s\b" % (block, block), lua_text, re.S)
    if not m:
        return None
    return {int(k, 0): v for k, v in re.findall(r'\[(0x[0-9A-Fa-f]+|\d+)\]\s*=\s*"(\w+)"', m.group(1))}


def check_tables(src, lua_path, fails):
    lua_text = open(lua_path, encoding="utf-8").read()
    proto = os.path.join(src, "wire", "UProtocol.h")
    kernel = os.path.join(src, "wire", "UKernelCodes.h")
    for block, path, prefix in (("CMDE_NAMES", proto, r"\bCMDE_"),
                                ("RESP_NAMES", proto, r"\bRESP_"),
                                ("KERNEL_NAMES", kernel, r"\bCMD_KERNEL_")):
        want = header_codes(path, prefix)
        got = lua_table(lua_text, block)
        fails.check(want, "%s: no codes found in %s" % (block, path))
        fails.check(got == want, "%s in ferrox.lua differs from %s: only in the header %s, "
                    "only in the dissector %s" % (
                        block, os.path.basename(path),
                        sorted(set(want.items()) - set((got or {}).items())),
                        sorted(set((got or {}).items()) - set(want.items()))))


# --------------------------------------------------------------------------
# Capture and decode
# --------------------------------------------------------------------------

def wait_for(path, text, proc, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path) and text in open(path, errors="replace").read():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def stop(proc, sig):
    if proc.poll() is None:
        os.kill(proc.pid, sig)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def programs(args, tmp, tag, addr, group):
    """The host programs run during a capture: connect_info, cv_run, and for
    the group start, the ferrox command running OCV on channels 1 and 3."""
    out = [[os.path.join(args.bin, "connect_info"), addr, "5"],
           [os.path.join(args.bin, "cv_run"), addr, os.path.join(tmp, tag + ".csv"), "0"]]
    if group:
        out.append([os.path.join(args.bin, "ferrox"), "run", addr, "-c", "1,3", "-t", "OCV",
                    "Rest_time_T=2", "-q", "-o", os.path.join(tmp, tag + "-ocv.csv")])
    return out


def capture(tmp, tag, addr, config, cmds, args, fails):
    """Captures one session of the host programs `cmds`; returns the pcap path,
    or None after printing why capture is impossible (skip)."""
    pcap = os.path.join(tmp, tag + ".pcapng")
    tlog = os.path.join(tmp, tag + ".tshark.log")
    with open(tlog, "w") as log:
        tsh = subprocess.Popen(["tshark", "-i", "lo", "-f", "host " + addr, "-w", pcap],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    if not wait_for(tlog, "Capture started", tsh, 30):
        stop(tsh, signal.SIGTERM)
        print("SKIP: tshark cannot capture on lo here:", open(tlog, errors="replace").read().strip())
        return None
    cfg = os.path.join(tmp, tag + ".json")
    with open(cfg, "w") as f:
        json.dump(config, f)
    slog = os.path.join(tmp, tag + ".sim.log")
    with open(slog, "w") as log:
        sim = subprocess.Popen([args.sim, "--address", addr, "--config", cfg],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        if fails.check(wait_for(slog, "ready", sim, 30), "%s: the emulator did not start: %s" %
                       (tag, open(slog, errors="replace").read())):
            for cmd in cmds:
                r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=240)
                fails.check(r.returncode == 0, "%s: %s failed (%d): %s%s" % (
                    tag, os.path.basename(cmd[0]), r.returncode, r.stdout, r.stderr))
    finally:
        stop(sim, signal.SIGTERM)
        time.sleep(0.5)  # the last segments reach the capture
        stop(tsh, signal.SIGINT)
    return pcap


def decode(pcap, lua):
    """Every Ferrox message in the capture, in order: a dict of its fields
    plus frame number and TCP ports."""
    r = subprocess.run(["tshark", "-r", pcap, "-X", "lua_script:" + lua, "-Y", "ferrox",
                        "-T", "json", "--no-duplicate-keys", "-j", "frame tcp ferrox"],
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError("tshark -r failed: " + r.stderr)
    if "Lua" in r.stderr and "rror" in r.stderr:
        raise RuntimeError("the dissector failed to load: " + r.stderr)
    msgs = []
    for pkt in json.loads(r.stdout or "[]"):
        layers = pkt["_source"]["layers"]
        items = layers.get("ferrox")
        if isinstance(items, dict):
            items = [items]
        for it in items or []:
            m = dict(it)
            m["frame"] = int(layers["frame"]["frame.number"])
            msgs.append(m)
    return msgs


def raw_streams(pcap):
    """(stream, srcport, dstport, payload bytes) of every TCP segment carrying data."""
    r = subprocess.run(["tshark", "-r", pcap, "-Y", "tcp.len > 0", "-T", "fields",
                        "-e", "tcp.stream", "-e", "tcp.srcport", "-e", "tcp.dstport",
                        "-e", "tcp.payload"], capture_output=True, text=True, timeout=300)
    out = []
    for line in r.stdout.splitlines():
        s, sp, dp, payload = line.split("\t")
        out.append((int(s), int(sp), int(dp), bytes.fromhex(payload.replace(":", ""))))
    return out


def ints(m, field):
    v = m.get(field)
    if v is None:
        return []
    if isinstance(v, list):
        return [int(x, 0) for x in v]
    return [int(v, 0)]


def one(m, field):
    v = m.get(field)
    return v[0] if isinstance(v, list) else v


# --------------------------------------------------------------------------
# Checks on a captured session
# --------------------------------------------------------------------------

def check_session(tag, msgs, raw, little, n_programs, group, fails):
    fails.check(msgs, "%s: the dissector found no message" % tag)
    if not msgs:
        return
    # Every identifier in the captured bytes is one decoded message, and the
    # decoded sizes add up to the bytes carried.
    ids = sum(p.count(b"ORC Cmde") for _, _, _, p in raw)
    carried = sum(len(p) for _, _, _, p in raw)
    fails.check(ids == len(msgs), "%s: %d identifiers on the wire, %d messages decoded" %
                (tag, ids, len(msgs)))
    fails.check(sum(int(one(m, "ferrox.size")) for m in msgs) == carried,
                "%s: decoded sizes do not add up to the %d bytes carried" % (tag, carried))

    order = "little-endian" if little else "big-endian"
    reqs = [m for m in msgs if one(m, "ferrox.cmde_name") == "CONTROLER_TYPE"
            and one(m, "ferrox.direction") == "host to board"]
    answers = [m for m in msgs if one(m, "ferrox.cmde_name") == "CONTROLER_TYPE"
               and one(m, "ferrox.direction") == "board to host"]
    fails.check(len(reqs) == n_programs and len(answers) == n_programs,
                "%s: %d identifications expected (one per program), got %d requests, %d answers"
                % (tag, n_programs, len(reqs), len(answers)))
    for m in reqs:
        fails.check(one(m, "ferrox.size") == "14" and one(m, "ferrox.link") == "1" and
                    one(m, "ferrox.order").startswith("big-endian (before"),
                    "%s: controller-type request read as %s" % (tag, m))
    for m in answers:
        fails.check(one(m, "ferrox.size") == "260" and
                    one(m, "ferrox.ct.cpu") == ("9200" if little else "360") and
                    one(m, "ferrox.order") == order + " (from the controller-type record)",
                    "%s: controller-type answer read as %s" % (tag, {k: v for k, v in m.items()
                                                                    if k.startswith("ferrox.ct") or
                                                                    k == "ferrox.order"}))
        fails.check(one(m, "ferrox.ct.rcvt_version") == ("920" if little else "850"),
                    "%s: board version %s" % (tag, one(m, "ferrox.ct.rcvt_version")))

    # Everything after the first answer is read in the board's order.
    first = msgs.index(answers[0]) if answers else 0
    wrong = [m["frame"] for m in msgs[first + 1:] if one(m, "ferrox.cmde_name") != "CONTROLER_TYPE"
             and not one(m, "ferrox.order").startswith(order + " (from the controller-type")]
    fails.check(not wrong, "%s: frames %s not read in the board's order" % (tag, wrong[:10]))

    # Channel messages: form, sizes, channel, kernel commands.
    header = 24 if little else 22
    dll = [m for m in msgs if one(m, "ferrox.cmde_name") == "DLL_MSG"]
    fails.check(dll, "%s: no channel message" % tag)
    bad = [m["frame"] for m in dll if int(one(m, "ferrox.size")) !=
           header + 4 * int(one(m, "ferrox.dll.count"))]
    fails.check(not bad, "%s: channel messages whose word count does not fit the size: %s" %
                (tag, bad[:10]))
    form = "TDllMsg (24" if little else "TDllMsgv8xx (22"
    fails.check(all(one(m, "ferrox.dll.form").startswith(form) for m in dll),
                "%s: channel messages not read in the %s form" % (tag, form))
    sent = [one(m, "ferrox.kernel.name") for m in dll if one(m, "ferrox.direction") == "host to board"]
    # connect_info reads every channel's descriptor; cv_run loads, makes,
    # starts, polls and stops channel 0.
    expected = ["GET_CH_INFOS", "LOAD_PROTOCOL", "MAKE_PROTOCOL", "START_PROTOCOL", "GET_DATA",
                "STOP_PROTOCOL"]
    pos = []
    for name in expected:
        pos.append(sent.index(name) if name in sent else -1)
    fails.check(-1 not in pos and pos == sorted(pos),
                "%s: kernel commands sent %s, expected in the order %s" %
                (tag, sorted(set(s for s in sent if s)), expected))
    # cv_run's commands (before the third program connects) go to channel 0.
    cv_end = msgs.index(reqs[2]) if len(reqs) > 2 else len(msgs)
    cv_dll = [m for m in dll if m in msgs[:cv_end]]
    for name in ("LOAD_PROTOCOL", "START_PROTOCOL", "GET_DATA"):
        reqs = [m for m in cv_dll if one(m, "ferrox.kernel.name") == name and
                one(m, "ferrox.direction") == "host to board"]
        fails.check(reqs and all(one(m, "ferrox.dll.channel") == "0" for m in reqs) and
                    all(ints(m, "ferrox.kernel.cmd") and ints(m, "ferrox.word")[0] ==
                        ints(m, "ferrox.kernel.cmd")[0] for m in reqs),
                    "%s: %s requests not on channel 0 with the code in word 0" % (tag, name))
    # Each answer follows its request and names it.
    for i, m in enumerate(dll):
        if one(m, "ferrox.direction") != "board to host":
            continue
        prev = [p for p in dll[:i] if one(p, "ferrox.direction") == "host to board"]
        if not fails.check(prev and one(m, "ferrox.kernel.name") == one(prev[-1], "ferrox.kernel.name")
                           and one(m, "ferrox.dll.channel") == one(prev[-1], "ferrox.dll.channel"),
                           "%s: answer in frame %d not matched to its request" % (tag, m["frame"])):
            break
    polls = [m for m in dll if one(m, "ferrox.direction") == "board to host" and
             ints(m, "ferrox.kernel.answer_to") == [18]]
    fails.check(len(polls) > 5 and any(int(one(m, "ferrox.dll.count")) > 100 for m in polls),
                "%s: %d GET_DATA answers, none with points" % (tag, len(polls)))

    # Group start of channels 1 and 3 (0-based 0 and 2) and its answer.
    if group:
        grp = [m for m in msgs if one(m, "ferrox.cmde_name") == "DLL_MSG_GROUP"]
        fails.check([(one(m, "ferrox.direction"), one(m, "ferrox.grp.selected"),
                      one(m, "ferrox.kernel.name")) for m in grp if
                     one(m, "ferrox.kernel.name") == "START_PROTOCOL"] ==
                    [("host to board", "0,2", "START_PROTOCOL"), ("board to host", "0,2", "START_PROTOCOL")],
                    "%s: group start decoded as %s" % (tag, [(one(m, "ferrox.direction"),
                                                              one(m, "ferrox.grp.selected"),
                                                              one(m, "ferrox.kernel.name")) for m in grp]))
        fails.check(all(int(one(m, "ferrox.size")) == 144 + 4 * int(one(m, "ferrox.grp.count"))
                        for m in grp), "%s: group word counts do not fit the sizes" % tag)

    # Acknowledgements.
    acks = [(one(m, "ferrox.cmde_name"), one(m, "ferrox.resp_name")) for m in msgs
            if "ferrox.resp" in m]
    fails.check(("HT_DISPLAY_ON", "OK") in acks and ("STOPPING_CONN", "OK") in acks,
                "%s: acknowledgements decoded: %s" % (tag, sorted(set(acks))))
    fails.check(not any(one(m, "ferrox.direction") == "host to board" for m in msgs
                        if "ferrox.resp" in m), "%s: a host request read as an acknowledgement" % tag)
    links = set(one(m, "ferrox.link") for m in msgs)
    fails.check(links == {"1", "2", "3"}, "%s: messages seen on links %s" % (tag, sorted(links)))


# --------------------------------------------------------------------------
# The same bytes in other segments
# --------------------------------------------------------------------------

def ip_checksum(h):
    s = sum(struct.unpack("!10H", h))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return (~s) & 0xFFFF


def write_pcap(path, segments, host, board, hport, bport):
    """segments: (from_board, payload). Classic pcap of raw IPv4 packets, with
    the handshake, sequence numbers following the bytes."""
    seq = {False: 1000, True: 5000}
    pkts = []

    def packet(from_board, flags, payload):
        src, dst = (board, host) if from_board else (host, board)
        sp, dp = (bport, hport) if from_board else (hport, bport)
        tcp = struct.pack("!HHIIBBHHH", sp, dp, seq[from_board], seq[not from_board],
                          5 << 4, flags, 65535, 0, 0)
        total = 20 + len(tcp) + len(payload)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 1, 0, 64, 6, 0, bytes(src), bytes(dst))
        ip = ip[:10] + struct.pack("!H", ip_checksum(ip)) + ip[12:]
        pkts.append(ip + tcp + payload)

    packet(False, 0x02, b"")
    seq[False] += 1
    packet(True, 0x12, b"")
    seq[True] += 1
    packet(False, 0x10, b"")
    for from_board, payload in segments:
        packet(from_board, 0x18, payload)
        seq[from_board] += len(payload)
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))  # LINKTYPE_RAW
        for i, p in enumerate(pkts):
            f.write(struct.pack("<IIII", 1000 + i, 0, len(p), len(p)))
            f.write(p)


def check_resegmented(tmp, tag, pcap, msgs, raw, lua, little, fails):
    # The first session's link 1 (connect_info).
    first = min(r[0] for r in raw if 23456 in (r[1], r[2]))
    link1 = [r for r in raw if r[0] == first]
    host_bytes = [p for _, sp, _, p in link1 if sp != 23456]
    board_bytes = [p for _, sp, _, p in link1 if sp == 23456]
    if not fails.check(len(host_bytes) > 3 and len(board_bytes) > 3,
                       "%s: too little traffic on link 1 to cut" % tag):
        return
    # The identification alone, the answer split inside its header; then all
    # other requests in one stream with stray bytes inserted, cut every 1000
    # bytes; then all other answers, cut every 777 bytes.
    rest_host = b"".join(host_bytes[1:])
    stray = b"\x01\x02junk"
    cut = rest_host.index(b"ORC Cmde", 40)
    rest_host = rest_host[:cut] + stray + rest_host[cut:]
    rest_board = b"".join(board_bytes[1:])
    segments = [(False, host_bytes[0]), (True, board_bytes[0][:5]), (True, board_bytes[0][5:])]
    segments += [(False, rest_host[i:i + 1000]) for i in range(0, len(rest_host), 1000)]
    segments += [(True, rest_board[i:i + 777]) for i in range(0, len(rest_board), 777)]
    out = os.path.join(tmp, tag + ".resegmented.pcap")
    write_pcap(out, segments, [127, 0, 0, 1], [127, 0, 5, 60], 40000, 23456)
    got = decode(out, lua)
    n_host = sum(p.count(b"ORC Cmde") for _, sp, _, p in link1 if sp != 23456)
    n_board = sum(p.count(b"ORC Cmde") for _, sp, _, p in link1 if sp == 23456)
    skipped = [m for m in got if "ferrox.skipped" in m]
    real = [m for m in got if "ferrox.skipped" not in m]
    fails.check(len(skipped) == 1 and bytes.fromhex(one(skipped[0], "ferrox.skipped").replace(":", ""))
                == stray, "%s resegmented: stray bytes shown as %s" % (tag, [one(m, "ferrox.skipped")
                                                                             for m in skipped]))
    fails.check(len(real) == n_host + n_board, "%s resegmented: %d messages decoded, %d on the wire" %
                (tag, len(real), n_host + n_board))
    want_host = [(one(m, "ferrox.cmde_name"), one(m, "ferrox.size"), one(m, "ferrox.kernel.name"))
                 for m in msgs if one(m, "ferrox.link") == "1" and
                 one(m, "ferrox.direction") == "host to board"][:n_host]
    got_host = [(one(m, "ferrox.cmde_name"), one(m, "ferrox.size"), one(m, "ferrox.kernel.name"))
                for m in real if one(m, "ferrox.direction") == "host to board"]
    fails.check(got_host == want_host, "%s resegmented: requests decode differently" % tag)
    want_board = [(one(m, "ferrox.cmde_name"), one(m, "ferrox.size"), one(m, "ferrox.dll.count"))
                  for m in msgs if one(m, "ferrox.link") == "1" and
                  one(m, "ferrox.direction") == "board to host"][:n_board]
    got_board = [(one(m, "ferrox.cmde_name"), one(m, "ferrox.size"), one(m, "ferrox.dll.count"))
                 for m in real if one(m, "ferrox.direction") == "board to host"]
    fails.check(got_board == want_board, "%s resegmented: answers decode differently" % tag)

    # A capture that starts after the identification: the order is guessed.
    late = os.path.join(tmp, tag + ".late.pcap")
    write_pcap(late, segments[3:], [127, 0, 0, 1], [127, 0, 5, 60], 40000, 23456)
    got = [m for m in decode(late, lua) if "ferrox.skipped" not in m]
    fails.check(len(got) == n_host + n_board - 2, "%s late start: %d messages decoded, %d sent" %
                (tag, len(got), n_host + n_board - 2))
    fails.check([(one(m, "ferrox.cmde_name"), one(m, "ferrox.size"), one(m, "ferrox.kernel.name"))
                 for m in got if one(m, "ferrox.direction") == "host to board"] == want_host[1:],
                "%s late start: requests decode differently" % tag)
    want = "little-endian (guessed" if little else "big-endian (before"
    fails.check(all(one(m, "ferrox.order").startswith(want) for m in got),
                "%s late start: orders %s" % (tag, sorted(set(one(m, "ferrox.order") for m in got))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--addresses", nargs=2, required=True)
    args = ap.parse_args()
    lua = os.path.join(args.source, "tools", "wireshark", "ferrox.lua")
    fails = Failures()

    check_tables(args.source, lua, fails)
    if not shutil.which("tshark"):
        if fails.items:
            return 1
        print("SKIP: tshark is not installed (tools/deps.sh installs it)")
        return SKIP

    # A little-endian board of the newer message forms, also starting two
    # channels at once; a big-endian board of the older forms.
    sessions = (("little-endian", args.addresses[0], {"board": {"timeScale": 50}}, True, True),
                ("big-endian", args.addresses[1],
                 {"preset": "bigendian-old", "board": {"timeScale": 50}}, False, False))
    with tempfile.TemporaryDirectory(prefix="ferrox-wireshark-") as tmp:
        for tag, addr, config, little, group in sessions:
            cmds = programs(args, tmp, tag, addr, group)
            pcap = capture(tmp, tag, addr, config, cmds, args, fails)
            if pcap is None:
                return 1 if fails.items else SKIP
            msgs = decode(pcap, lua)
            raw = raw_streams(pcap)
            print("%s: %d messages decoded from %d segments" % (tag, len(msgs), len(raw)))
            check_session(tag, msgs, raw, little, len(cmds), group, fails)
            check_resegmented(tmp, tag, pcap, msgs, raw, lua, little, fails)
            if fails.items and os.environ.get("FERROX_KEEP_CAPTURE"):
                shutil.copy(pcap, os.environ["FERROX_KEEP_CAPTURE"])

    if fails.items:
        print("%d failed" % len(fails.items))
        return 1
    print("dissector: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
