#!/usr/bin/env python3
"""Makes the kept seed inputs of the fuzz targets vee_params, firmware_image,
usb_pipe and sim_config (fuzz/corpus/NAME), from our own tools and emulator:

- vee_params: VEE parameter string arrays (strings separated by zero bytes)
  as hosts write them for our techniques, and near misses;
- firmware_image: small images of every kind made by ferrox-fw, behind the
  target/extension bytes of the target, and damaged copies;
- usb_pipe: what an emulated board sends on links 1 and 2 while
  connect_info and cv_run drive it (recorded by a relay between them), cut
  into pipe reads by a few control patterns;
- sim_config: the emulator's configuration forms from docs/emulator.md,
  and near misses.

Usage: make_seeds.py BUILD_DIR [ADDRESS_SIM ADDRESS_RELAY]
BUILD_DIR is a 64-bit build tree (bin/ferrox-fw, bin/ferrox-sim,
bin/connect_info, bin/cv_run). The emulator and the relay listen on two
loopback addresses (default 127.0.6.40 and 127.0.6.41). Existing seeds of
the same name are overwritten; nothing else is removed."""
import os
import socket
import subprocess
import sys
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --------------------------------------------------------------------------
def vee_seeds():
    def arr(*strings):
        return b"\0".join(s.encode("latin-1") for s in strings)
    cases = {
        "ocv": arr("4", "Rest_time_T;2;10;0", "Record_every_dE;2;0.01;0",
                   "Record_every_dT;2;0.5;0", "E_Range;0;3;0"),
        "cv_indexes": arr("6", "Ei;2;0;0", "E1;2;0.6;0", "E2;2;-0.2;0", "Scan_rate;2;0.1;0",
                          "N_Cycles;0;2;0", "Average_over_dE;1;0;0"),
        "ca_steps": arr("4", "Voltage_step;2;0.5;0", "Voltage_step;2;-0.5;1",
                        "Duration_step;2;1;0", "vs_initial;1;1;1"),
        "hex_and_blanks": arr("2", " \r\nA;0;$FF;0", "B;0;0x10;0x2"),
        "quoted": arr("1", "'a;b';0;1;0"),
        "double_quoted": arr("1", "\"x;y\";2;1.5e-3;0"),
        "signs": arr("2", "N;0;-2147483648;0", "P;0;+7;-1"),
        "miss_empty_field": arr("1", "label;;0.5;0"),
        "miss_three_fields": arr("1", "A;0;1"),
        "miss_not_a_number": arr("1", "A;0;abc;0"),
        "miss_count_zero": arr("0"),
        "miss_count_beyond": arr("2147483647", "A;0;1;0"),
        "miss_label_65": arr("1", "L" * 65 + ";0;1;0"),
        "miss_beyond_255": arr("1", "A;0;1;" + " " * 249 + "7"),
        "miss_out_of_range": arr("1", "A;0;2147483648;0"),
        "miss_decimal_comma": arr("1", "E;2;0,25;0"),
    }
    for name, data in cases.items():
        put("vee_params", name, data)


# --------------------------------------------------------------------------
EXT = {".bin": 0, ".xlx": 1, ".txt": 2, ".bit": 3, ".flash": 4, ".BIN": 5, "": 6, ".x": 7}
TARGET = {"dsp": 0, "xilinx": 1, "flash": 2, "other": 3, "lattice": 4, "zynq": 5}


def image_seeds(build):
    fw = os.path.join(build, "bin", "ferrox-fw")
    tmp = os.path.join(build, "fuzz-seed-images")
    os.makedirs(tmp, exist_ok=True)
    made = [
        # name, kind, extra options, file extension, target byte
        ("dsp", "dsp", ["--code", "5", "--version", "524", "--size", "200"], ".bin", 0),
        ("zynq", "zynq", ["--code", "15", "--version", "1410", "--size", "160"], ".bin", 5),
        ("xilinx", "xilinx", ["--version", "0x02A6", "--size", "330"], ".xlx", 1),
        ("lattice", "lattice", ["--version", "0x02A4", "--size", "160"], ".bit", 4),
        ("flash_elf", "flash", ["--flash-format", "elf", "--version", "980", "--size", "200"],
         ".flash", 2 | 8),
        ("flash_os9", "flash", ["--flash-format", "os9", "--version", "850", "--size", "200"],
         ".flash", 2),
    ]
    for name, kind, opts, ext, target in made:
        out = os.path.join(tmp, name + ext)
        subprocess.run([fw, "make", "--kind", kind] + opts + ["-o", out], check=True,
                       stdout=subprocess.DEVNULL)
        data = open(out, "rb").read()
        put("firmware_image", name, bytes([target, EXT[ext]]) + data)
        # Near misses: one byte changed in the descriptor, the file cut short.
        bad = bytearray(data)
        bad[min(len(bad) - 1, 40)] ^= 0x01
        put("firmware_image", name + "_damaged", bytes([target, EXT[ext]]) + bytes(bad))
        put("firmware_image", name + "_cut", bytes([target, EXT[ext]]) + data[:len(data) // 2])
    xlx = open(os.path.join(tmp, "xilinx.xlx"), "rb").read()
    put("firmware_image", "xilinx_odd_size", bytes([1, EXT[".xlx"]]) + xlx[:-1])
    put("firmware_image", "xilinx_not_hex", bytes([1, EXT[".xlx"]]) + xlx[:20] + b"g" + xlx[21:])
    put("firmware_image", "xilinx_as_txt", bytes([1, EXT[".txt"]]) + xlx)
    put("firmware_image", "dsp_upper_case_ext",
        bytes([0, EXT[".BIN"]]) + open(os.path.join(tmp, "dsp.bin"), "rb").read())
    put("firmware_image", "header_only", bytes([1, EXT[".xlx"]]) + b"ffffffffaa9955")
    # Regression: a whole descriptor with a good CRC that claims a payload of
    # nearly 4 GiB (the sum with its offset wrapped on 32-bit builds).
    dsp = bytearray(open(os.path.join(tmp, "dsp.bin"), "rb").read())
    dsp[12 + 24:12 + 28] = (0xFFFFFFF0).to_bytes(4, "little")
    dsp[12 + 60:12 + 64] = zlib.crc32(bytes(dsp[12:12 + 60])).to_bytes(4, "little")
    put("firmware_image", "regress_payload_near_4gib", bytes([0, EXT[".bin"]]) + bytes(dsp))


# --------------------------------------------------------------------------
PORTS = (23456, 23457, 23458)


class Relay:
    """Listens on the relay address and passes every link through to the
    emulator, keeping what the board sent on each link."""

    def __init__(self, listen, upstream):
        self.upstream = upstream
        self.board = {p: bytearray() for p in PORTS}
        self.lock = threading.Lock()
        self.servers = []
        for p in PORTS:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((listen, p))
            s.listen(4)
            self.servers.append(s)
            threading.Thread(target=self.accept, args=(s, p), daemon=True).start()

    def accept(self, s, port):
        while True:
            try:
                host, _ = s.accept()
            except OSError:
                return
            up = socket.create_connection((self.upstream, port))
            threading.Thread(target=self.pump, args=(host, up, None), daemon=True).start()
            threading.Thread(target=self.pump, args=(up, host, port), daemon=True).start()

    def pump(self, src, dst, record):
        while True:
            try:
                b = src.recv(65536)
            except OSError:
                b = b""
            if not b:
                for x in (src, dst):
                    try:
                        x.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            if record is not None:
                with self.lock:
                    self.board[record] += b
            try:
                dst.sendall(b)
            except OSError:
                return

    def close(self):
        for s in self.servers:
            s.close()


def wait_ready(proc, log, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if "ready" in open(log).read():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def usb_seeds(build, sim_addr, relay_addr):
    log = os.path.join(build, "fuzz-seed-sim.log")
    sim = subprocess.Popen([os.path.join(build, "bin", "ferrox-sim"), "--address", sim_addr,
                            "--time-scale", "100"], stdout=open(log, "w"),
                           stderr=subprocess.STDOUT)
    try:
        if not wait_ready(sim, log):
            raise RuntimeError("the emulator did not start: " + open(log).read())
        relay = Relay(relay_addr, sim_addr)
        csv = os.path.join(build, "fuzz-seed-cv.csv")
        for cmd in ([os.path.join(build, "bin", "connect_info"), relay_addr, "5"],
                    [os.path.join(build, "bin", "cv_run"), relay_addr, csv, "0", "2"]):
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, timeout=120)
        time.sleep(0.3)
        relay.close()
    finally:
        sim.terminate()
        sim.wait(timeout=30)
    with relay.lock:
        streams = {p: bytes(b) for p, b in relay.board.items()}
    # Input: byte 0 (link 2 when odd; 0x80 little-endian board), byte 1 the
    # engine's read size, then a quarter of control bytes, then the stream.
    patterns = {"full": b"\xff", "short": bytes([9, 17, 201, 0xFE, 33]), "empty": bytes([8, 3])}
    n = 0
    for port, link in ((23456, 1), (23457, 2)):
        data = streams[port]
        if len(data) < 3000:
            # Link 2 carries little in so short a session: link 1's messages
            # are of the same form.
            data = streams[23456][:6000]
        for start in range(0, min(len(data), 12000), 3000):
            chunk = data[start:start + 3000]
            if len(chunk) < 16:
                continue
            for pname, pat in patterns.items():
                nctrl = len(chunk) // 3
                ctrl = (pat * (nctrl // len(pat) + 1))[:nctrl]
                while (len(ctrl) + len(chunk)) // 4 > len(ctrl):
                    ctrl += pat[:1]
                while (len(ctrl) + len(chunk)) // 4 < len(ctrl):
                    ctrl = ctrl[:-1]
                head = bytes([(0x80 | (link - 1)), 7 if pname == "short" else 250])
                body = head + ctrl + chunk
                name = "link%d_%s_%05d" % (link, pname, start)
                put("usb_pipe", name, body)
                n += 1
    if n == 0:
        raise RuntimeError("nothing was recorded")


# --------------------------------------------------------------------------
def config_seeds():
    cases = {
        "instruments": """{"preset": "orca3",
  "instruments": [
    {"address": "127.0.0.5"},
    {"address": "127.0.0.6", "timeScale": 100, "cell": {"k0": 0.005, "Cdl": 40e-6}},
    {"address": "127.0.0.7", "preset": "orca4",
     "slots": [{"slot": 3, "progCode": 0, "progVersion": 0, "fpgaLoaded": false}]}]}""",
        "board": """{"board": {"firmware": "none",
  "slots": [{"slot": 2, "progCode": 5, "progVersion": 524, "zynq": true}]}}""",
        "faults": """{"board": {"faults": {"ackCmde": "0x44", "ackDelayMs": 50, "splitWrites": true,
  "garbageBytes": 12, "closeLink": 1, "closeAfterMessages": 3, "refuseImage": [1, 4]}}}""",
        "registers": """{"board": {"registers": [{"channel": 0, "address": 4, "value": "0xA910"}],
  "plugged": [1, 2, 3], "nbCh": 3, "rcvtDate": "2021-04-20", "cpu": 360,
  "deviceCode": 1, "rcvtVersion": 850}}""",
        "channel": """{"board": {"slots": [{"channel": {"boardVersion": 12, "serial": 77,
  "descriptorWords": 20, "floatFormat": 1, "message": "hello", "optErr": -1, "optPos": 3}}]}}""",
        "run": """{"preset": "gale2", "board": {"numberPoints": true, "noise": 0.01, "seed": 7,
  "currentValuesBk": true, "restartMs": 100,
  "cell": {"Rs": 25, "E0": 0.1, "n": 2, "alpha": 0.4, "T": 310, "ohmicDrop": true}}}""",
        "cella": """{"preset": "cella", "instruments": [{"address": "127.0.0.9", "extraHosts": 2}]}""",
        "miss_unknown_key": """{"board": {"colour": "red"}}""",
        "miss_out_of_range": """{"board": {"deviceCode": 300}}""",
        "miss_wrong_type": """{"board": {"timeScale": "fast"}}""",
        "miss_descriptor": """{"board": {"slots": [{"channel": {"descriptorWords": 34}}]}}""",
        "miss_alpha": """{"board": {"cell": {"alpha": 1}}}""",
        "miss_not_json": """{"board": {"nbCh": 4,}""",
        "miss_nesting": "[" * 200 + "]" * 200,
        "miss_date": """{"board": {"rcvtDate": "2021-13"}}""",
        "miss_address": """{"instruments": [{"address": "10.0.0.1"}]}""",
        # Regressions: integers that used to be cut down to a value that fits.
        "regress_slot_beyond_int": """{"board": {"plugged": [4294967297]}}""",
        "regress_beyond_int64": """{"board": {"faults": {"ackCmde": 18446744073709551615}}}""",
    }
    for name, text in cases.items():
        put("sim_config", name, text.encode())


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    sim_addr = sys.argv[2] if len(sys.argv) > 2 else "127.0.6.40"
    relay_addr = sys.argv[3] if len(sys.argv) > 3 else "127.0.6.41"
    vee_seeds()
    image_seeds(build)
    usb_seeds(build, sim_addr, relay_addr)
    config_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
