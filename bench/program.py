"""Runs the release program as a user has it, for bench/run.sh: under a private Xvfb and D-Bus
session, driven through its page's bridge by WebKitWebDriver, and answers the shell's commands
one line each on standard input:

    pss               memory of the program and all its helper processes, summed as PSS, and
                      the same with each page counted once (see unique_kib)
    rss               the program's own resident memory, KiB
    start | stop      starts or stops the service on --local-port
    cycles N          N starts and stops of that service, one after the other
    empty             shows an empty page in the same window, for the floor of memory
    screenshot PATH   the program's window as PNG
    quit

At start it adds three records (the benched one first), ends that run and starts the program
again, so that the page shows three services none of them running, then prints "ready PID".
The desktop, the program's run and the private session are the end-to-end suite's (tests/e2e).

    python3 bench/program.py --program build/release/src/app/CVNTools --local-port 9104 \\
        --target-port 9000
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import bed  # noqa: E402
import xwatch  # noqa: E402
from e2e_test import ADD, LIST, START, STOP, PrivateDesktop, ProgramRun, run_privately  # noqa: E402
from page import wait_for  # noqa: E402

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


def tree(pid):
    """pid and every process below it."""
    return [pid] + bed.descendants(pid)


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


def call(run, index, args):
    reply = run.call(index, args)
    if "error" in reply:
        raise RuntimeError(f"call {index}{args}: {reply['error']}")
    return reply["ok"]


def start(desktop, binary):
    run = ProgramRun(desktop, binary)
    # A thousand starts and stops in one script take a while.
    run.session.set_script_timeout(3600 * 1000)
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--local-port", type=int, required=True)
    parser.add_argument("--target-port", type=int, required=True)
    args = parser.parse_args()
    binary = os.path.abspath(args.program)

    desktop = PrivateDesktop()
    try:
        first = start(desktop, binary)
        names = ["bench", "notebook", "dashboard"]
        for i, name in enumerate(names):
            call(first, ADD, [dict(port=22, password=bed.password(), name=name,
                                   bindAddr="127.0.0.1",
                                   directPort=args.target_port if i == 0 else 7860 + i,
                                   localPort=args.local_port if i == 0 else args.local_port + i)])
        rid = [r for r in call(first, LIST, []) if r["name"] == "bench"][0]["id"]
        first.quit()

        run = start(desktop, binary)
        pid = run.pid()
        wait_for(lambda: all(n in run.session.execute("return document.body.innerText;")
                             for n in names), what="the three services on the page")
        print(f"ready {pid}", flush=True)
        for line in sys.stdin:
            cmd = line.split()
            if not cmd:
                continue
            if cmd[0] == "pss":
                procs = tree(pid)
                parts = [(comm(p), pss_kib(p)) for p in procs]
                detail = ",".join(f"{n}:{k}" for n, k in parts)
                print(f"pss_kib {sum(k for _, k in parts)} own_kib {parts[0][1]} "
                      f"unique_kib {unique_kib(procs)} own_unique_kib {unique_kib(procs[:1])} "
                      f"procs {len(parts)} {detail}", flush=True)
            elif cmd[0] == "rss":
                print(f"rss_kib {status_kib(pid, 'VmRSS')}", flush=True)
            elif cmd[0] == "start":
                print(call(run, START, [rid]), flush=True)
            elif cmd[0] == "stop":
                print(call(run, STOP, [rid]), flush=True)
            elif cmd[0] == "cycles":
                print(run.session.execute_async(CYCLES, rid, int(cmd[1])), flush=True)
            elif cmd[0] == "empty":
                # Our own origin, so the window may go there; a path with no file is an empty page.
                run.session.execute("window.location.href = 'app://localhost/empty';")
                wait_for(lambda: run.session.url() == "app://localhost/empty", what="empty page")
                print("success", flush=True)
            elif cmd[0] == "screenshot":
                saved = xwatch.save_png(desktop.display, run.window(), cmd[1])
                print("success" if saved else "no window to take", flush=True)
            elif cmd[0] == "quit":
                break
            else:
                print(f"unknown command {cmd[0]}", flush=True)
        run.close()
    finally:
        desktop.close()


if __name__ == "__main__":
    if os.environ.get("CVN_E2E_PRIVATE") != "1":
        sys.exit(run_privately(__file__, answers=True))
    sys.stdout = os.fdopen(int(os.environ.pop("CVN_E2E_ANSWERS")), "w")
    main()
