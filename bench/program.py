"""Runs the release program as a user has it, for bench/run.sh: under a private Xvfb and D-Bus
session, driven through its page's bridge by WebKitWebDriver, and answers the shell's commands
one line each on standard input:

    pss               memory of the program and all its helper processes, summed as PSS, and
                      the same with each page counted once (see unique_kib)
    rss               the program's own resident memory, KiB
    start | stop      starts or stops the service on --local-port
    cycles N          N starts and stops of that service, one after the other
    empty             shows an empty page in the same window, for the floor of memory
    screenshot PATH   the screen as PNG
    quit

At start it adds three records (the benched one first), ends that run and starts the program
again, so that the page shows three services none of them running, then prints "ready PID".

    python3 bench/program.py --program build/release/src/app/CVNTools --local-port 9104 \\
        --target-port 9000
"""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import webdriver  # noqa: E402

ADD, DELETE, LIST, START, STOP = 0, 1, 2, 3, 4
CALL = """
const [index, args, done] = arguments;
window.ObfuscatedCall(index, args).then(r => done({ok: r}), e => done({error: String(e)}));
"""
# Starts and stops one service n times in the page itself, so that the driver's own round trips
# do not set the pace.
CYCLES = """
const [id, n, done] = arguments;
(async () => {
  for (let i = 0; i < n; i++) {
    const a = await window.ObfuscatedCall(3, [id]);
    if (a !== 'success') return done('start ' + i + ': ' + a);
    const b = await window.ObfuscatedCall(4, [id]);
    if (b !== 'success') return done('stop ' + i + ': ' + b);
  }
  done('success');
})().catch(e => done(String(e)));
"""
PRIVATE_DIRS = ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


def wait_for(predicate, limit=30.0, what="a condition"):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.05)


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def tree(pid):
    """pid and every process below it."""
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += children(p)
    return seen


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def unique_kib(pids):
    """The pages the processes map, each physical page counted once, also when another program
    maps it too. PSS divides a shared page among everyone who maps it, so on a machine where
    other copies of the same libraries run it drifts with them; this does not."""
    frames = set()
    for pid in pids:
        ranges, start, end = [], 0, 0
        try:
            with open(f"/proc/{pid}/smaps") as f:
                for line in f:
                    head = line.split(maxsplit=1)[0]
                    if "-" in head and not head.endswith(":"):
                        start, end = (int(x, 16) for x in head.split("-"))
                    elif head == "Rss:" and int(line.split()[1]) > 0:
                        ranges.append((start, end))
            fd = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
        except OSError:
            continue
        try:
            for start, end in ranges:
                data = memoryview(os.pread(fd, (end - start) // 4096 * 8, start // 4096 * 8))
                for entry in data.cast("Q"):
                    if entry >> 63:
                        frames.add(entry & ((1 << 55) - 1))
        finally:
            os.close(fd)
    return len(frames) * 4


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def screenshot_png(display, path):
    """The whole screen of the private X server as PNG, read with XGetImage."""
    import ctypes.util
    import struct
    import zlib
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetImage.restype = ctypes.c_void_p
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class Image(ctypes.Structure):  # the leading fields of XImage
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                    ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                    ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                    ("bits_per_pixel", ctypes.c_int)]

    d = x.XOpenDisplay(display.encode())
    w, h = 1280, 800
    img = Image.from_address(x.XGetImage(d, x.XDefaultRootWindow(d), 0, 0, w, h, ~0, 2))
    raw = ctypes.string_at(img.data, img.bytes_per_line * h)
    rows = b""
    for y in range(h):
        line = raw[y * img.bytes_per_line:y * img.bytes_per_line + w * 4]
        rgb = bytearray(w * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows += b"\0" + bytes(rgb)
    x.XCloseDisplay(d)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Desktop:
    """A private Xvfb and home, as a new user's first start has them."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="cvn-bench-")
        r, w = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        os.close(w)
        with os.fdopen(r) as f:
            display = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", CVNTOOLS_AUTOMATION="1")
        for name in PRIVATE_DIRS:
            self.env[name] = os.path.join(self.root, name.lower())
            os.makedirs(self.env[name])

    def close(self):
        self._xvfb.terminate()
        self._xvfb.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    def __init__(self, desktop, binary):
        self.driver = webdriver.Driver(desktop.env, os.path.join(desktop.root, "driver.log"))
        self.session = self.driver.session(binary)
        self.session.set_script_timeout(3600 * 1000)
        real = os.path.realpath(binary)
        found = [p for p in children(self.driver._proc.pid)
                 if os.path.realpath(f"/proc/{p}/exe") == real]
        if len(found) != 1:
            raise RuntimeError(f"expected one program process, found {found}")
        self.pid = found[0]

    def call(self, index, args):
        reply = self.session.execute_async(CALL, index, args)
        if "error" in reply:
            raise RuntimeError(f"call {index}{args}: {reply['error']}")
        return reply["ok"]

    def quit(self):
        pid = self.pid
        self.session.execute("setTimeout(() => window.runtime.Quit(), 100);")
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") or comm(pid) == "?" or
                 open(f"/proc/{pid}/stat").read().split()[2] == "Z", what="the program to end")
        self.session.delete()
        self.driver.close()

    def close(self):
        self.session.delete()
        self.driver.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--local-port", type=int, required=True)
    parser.add_argument("--target-port", type=int, required=True)
    args = parser.parse_args()
    binary = os.path.abspath(args.program)
    password = os.environ["CVN_TESTBED_PASSWORD"]

    desktop = Desktop()
    try:
        first = Program(desktop, binary)
        names = ["bench", "notebook", "dashboard"]
        for i, name in enumerate(names):
            first.call(ADD, [dict(port=22, password=password, name=name, bindAddr="127.0.0.1",
                                  directPort=args.target_port if i == 0 else 7860 + i,
                                  localPort=args.local_port if i == 0 else args.local_port + i)])
        rid = [r for r in first.call(LIST, []) if r["name"] == "bench"][0]["id"]
        first.quit()

        run = Program(desktop, binary)
        wait_for(lambda: all(n in run.session.execute("return document.body.innerText;")
                             for n in names), what="the three services on the page")
        print(f"ready {run.pid}", flush=True)
        for line in sys.stdin:
            cmd = line.split()
            if not cmd:
                continue
            if cmd[0] == "pss":
                procs = tree(run.pid)
                parts = [(comm(p), pss_kib(p)) for p in procs]
                detail = ",".join(f"{n}:{k}" for n, k in parts)
                print(f"pss_kib {sum(k for _, k in parts)} own_kib {parts[0][1]} "
                      f"unique_kib {unique_kib(procs)} own_unique_kib {unique_kib(procs[:1])} "
                      f"procs {len(parts)} {detail}", flush=True)
            elif cmd[0] == "rss":
                print(f"rss_kib {status_kib(run.pid, 'VmRSS')}", flush=True)
            elif cmd[0] == "start":
                print(run.call(START, [rid]), flush=True)
            elif cmd[0] == "stop":
                print(run.call(STOP, [rid]), flush=True)
            elif cmd[0] == "cycles":
                print(run.session.execute_async(CYCLES, rid, int(cmd[1])), flush=True)
            elif cmd[0] == "empty":
                # Our own origin, so the window may go there; a path with no file is an empty page.
                run.session.execute("window.location.href = 'app://localhost/empty';")
                wait_for(lambda: run.session.url() == "app://localhost/empty", what="empty page")
                print("success", flush=True)
            elif cmd[0] == "screenshot":
                screenshot_png(desktop.env["DISPLAY"], cmd[1])
                print("success", flush=True)
            elif cmd[0] == "quit":
                break
            else:
                print(f"unknown command {cmd[0]}", flush=True)
        run.close()
    finally:
        desktop.close()


def run_privately():
    """Runs this file again inside a private D-Bus session. Services the bus starts print to
    their standard output, so the answers go out on a descriptor of their own."""
    answers = os.dup(1)
    env = dict(os.environ, CVN_BENCH_PRIVATE="1", CVN_BENCH_ANSWERS=str(answers))
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DISPLAY", None)
    return subprocess.call(
        ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
        env=env, stdout=sys.stderr, pass_fds=(answers,))


if __name__ == "__main__":
    if os.environ.get("CVN_BENCH_PRIVATE") != "1":
        sys.exit(run_privately())
    sys.stdout = os.fdopen(int(os.environ.pop("CVN_BENCH_ANSWERS")), "w")
    main()
