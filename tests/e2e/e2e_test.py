"""End to end: the real program, driven by WebKitWebDriver under a private X server.

It runs itself again under a private D-Bus session (dbus-run-session) with a private home, so
that nothing, not even a service the bus starts, touches the user's own files. The cases that
start forwards need the test bed (CVN_TESTBED=1: sshd and the proxy host name inside a
namespace of their own).

    python3 e2e_test.py --program build/dev/src/app/CVNTools
"""

import argparse
import ctypes
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
import xwatch  # noqa: E402

PROGRAM = None
TITLE = "Corvane小工具"
ADD, DELETE, LIST, START, STOP = 0, 1, 2, 3, 4
# What a build of the service without tunnels answers to a start.
NO_TUNNELS = "forwarding is not available in this build"

# Calls a bound operation by index; the callback gets {"ok": reply} or {"error": text}.
CALL = """
const [index, args, done] = arguments;
window.ObfuscatedCall(index, args).then(r => done({ok: r}), e => done({error: String(e)}));
"""


def wait_for(predicate, limit=30.0, what="a condition"):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


PRIVATE_DIRS = ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")


def die_with_parent():
    # Xvfb ends with the test, also when the test is killed.
    ctypes.CDLL(None, use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


class PrivateDesktop:
    """A private Xvfb and a private home for one program run; nothing touches the real ones."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="cvn-e2e-")
        r, w = os.pipe()
        # -noreset: between two runs of the program the server has no client, and a reset then
        # refuses the next one for a moment.
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        self.env = dict(os.environ)
        for name in PRIVATE_DIRS:
            path = os.path.join(self.root, name.lower())
            os.makedirs(path)
            self.env[name] = path
        self.env.update(DISPLAY=self.display, NO_AT_BRIDGE="1", CVNTOOLS_AUTOMATION="1")
        self.config_dir = self.env["XDG_CONFIG_HOME"]

    def close(self):
        self._xvfb.terminate()
        self._xvfb.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class ProgramRun:
    """One run of the program under WebDriver, with the X server watched from before it starts."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.watcher = xwatch.Watcher(desktop.display)
        self.driver = webdriver.Driver(desktop.env, os.path.join(desktop.root, "driver.log"))
        self.session = self.driver.session(PROGRAM)
        self.session.set_script_timeout(120000)

    def call(self, index, args):
        return self.session.execute_async(CALL, index, args)

    def window(self):
        """Our window: the top-level window with the program's title."""
        for w in list(self.watcher.created):
            if xwatch.title(self.desktop.display, w) == TITLE:
                return w
        return None

    def close(self):
        self.session.delete()
        self.driver.close()
        self.watcher.close()


class OneRunTest(unittest.TestCase):
    """Its cases share one run of the program on one private desktop."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = PrivateDesktop()
        cls.run_ = ProgramRun(cls.desktop)

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()
        cls.desktop.close()


class WindowAndBridgeTest(OneRunTest):
    """One run with a new data directory; the cases build on each other in name order."""

    def test_1_window_hidden_until_document_ready_then_shown_with_title(self):
        wait_for(lambda: self.run_.window() is not None, what="the window")
        w = self.run_.window()
        wait_for(lambda: w in self.run_.watcher.mapped, what="the window to be shown")
        created, mapped = self.run_.watcher.created[w], self.run_.watcher.mapped[w]
        ready = self.run_.session.execute(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return (performance.timeOrigin + n.domContentLoadedEventStart) / 1000;")
        self.assertLess(created, mapped)
        # The page's clock is coarsened to the millisecond; a window shown at creation would be
        # mapped long before the document is ready.
        self.assertGreaterEqual(mapped, ready - 0.002, "shown before the document was ready")
        self.assertEqual(xwatch.title(self.desktop.display, w), TITLE)
        self.assertEqual(self.run_.session.title(), TITLE)

    def test_2_root_element_carries_dark(self):
        def classes():
            return self.run_.session.execute("return [...document.documentElement.classList];")
        wait_for(lambda: classes(), what="the theme on the root element")
        self.assertIn("dark", classes())

    def test_3_list_of_a_new_data_directory_is_empty(self):
        self.assertEqual(self.run_.call(LIST, []), {"ok": []})
        db = os.path.join(self.desktop.config_dir, "CVNTools", "forward.db")
        self.assertTrue(os.path.exists(db))

    def test_4_added_record_comes_back_with_id_and_creation_time(self):
        record = {"port": 22, "password": "pw-1", "name": "web", "bindAddr": "127.0.0.1",
                  "directPort": 7860}
        before = int(time.time())
        self.assertEqual(self.run_.call(ADD, [record]), {"ok": "success"})
        rows = self.run_.call(LIST, [])["ok"]
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual(len(row["id"]), 36)
        self.assertGreaterEqual(row["created_at"], before - 1)
        self.assertEqual(row["localPort"], 7860)
        for key, value in record.items():
            self.assertEqual(row[key], value, key)
        self.assertNotIn("isRunning", row)

    def test_5_malformed_record_is_rejected_before_the_service(self):
        before = self.run_.call(LIST, [])["ok"]
        for args in ([{"port": "22", "password": "pw"}], [{"localPort": 1.5}], ["a text"],
                     [], [{}, {}]):
            reply = self.run_.call(ADD, args)
            self.assertIn("error", reply, args)
            self.assertTrue(reply["error"], args)
        self.assertEqual(self.run_.call(LIST, [])["ok"], before)
        self.assertIn("error", self.run_.call(17, []))

    def test_6_navigation_to_another_origin_is_refused(self):
        requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"<title>elsewhere</title>")

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        other = f"http://127.0.0.1:{server.server_address[1]}/"
        try:
            s = self.run_.session
            s.execute("window.__stillHere = true;")
            s.execute("window.location.href = arguments[0];", other)
            s.execute("window.open(arguments[0]);", other + "popup")
            s.execute("const f = document.createElement('iframe'); f.src = arguments[0];"
                      "document.body.appendChild(f);", other + "frame")
            # A refused navigation leaves nothing to wait for: give an allowed one time to show.
            time.sleep(1.5)
            self.assertEqual(s.url(), "app://localhost/")
            self.assertTrue(s.execute("return window.__stillHere === true;"))
            self.assertEqual(requests, [])
            self.assertEqual(self.run_.call(LIST, [])["ok"][0]["name"], "web")
        finally:
            server.shutdown()
            server.server_close()


class PageDataTest(unittest.TestCase):
    """The page's local storage lives in the web view's data folder and outlasts a run."""

    def test_chosen_theme_survives_quit_and_restart(self):
        desktop = PrivateDesktop()
        try:
            first = ProgramRun(desktop)
            try:
                wait_for(lambda: first.window() is not None, what="the window")
                # Looked up once: a destroyed window no longer shows up by its title.
                w = first.window()
                first.session.execute("localStorage.setItem('theme', 'light');")
                # Quit once this script has answered: the session ends with the program.
                first.session.execute("setTimeout(() => window.runtime.Quit(), 100);")
                wait_for(lambda: xwatch.title(desktop.display, w) is None,
                         what="the program to end")
            finally:
                first.close()
            second = ProgramRun(desktop)
            try:
                def classes():
                    return second.session.execute(
                        "return [...document.documentElement.classList];")
                wait_for(lambda: classes(), what="the theme on the root element")
                self.assertIn("light", classes())
                self.assertNotIn("dark", classes())
            finally:
                second.close()
        finally:
            desktop.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SilentServer:
    """Accepts connections and never says a word; counts how many are open at once."""

    def __init__(self, want):
        self.want = want
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.open = []
        self.most = 0
        self.reached = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.1)
        deadline = time.monotonic() + 60
        while not self.reached.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.open.append(conn)
            self.most = max(self.most, len(self.open))
            if len(self.open) >= self.want:
                self.reached.set()
        # Closing ends every pending handshake at once.
        for conn in self.open:
            conn.close()
        self.sock.close()


@unittest.skipUnless(os.environ.get("CVN_TESTBED") == "1", "needs the test bed (sshd, proxy host)")
class ForwardsThroughTheBridgeTest(OneRunTest):

    def add(self, **record):
        self.assertEqual(self.run_.call(ADD, [record]), {"ok": "success"})
        rows = self.run_.call(LIST, [])["ok"]
        return [r for r in rows if r["localPort"] == record["localPort"]][0]["id"]

    def test_five_slow_calls_run_at_the_same_time(self):
        server = SilentServer(want=5)
        ids = [self.add(port=server.port, password="pw", bindAddr="127.0.0.1", directPort=8080,
                        localPort=free_port()) for _ in range(5)]
        # Each start waits for the server's first byte, which never comes; only calls that run
        # at the same time can hold five connections open at once.
        replies = self.run_.session.execute_async(
            """
            const [ids, done] = arguments;
            Promise.allSettled(ids.map(id => window.ObfuscatedCall(3, [id])))
              .then(r => done(r.map(x => x.status === 'fulfilled' ? x.value : String(x.reason))));
            """, ids)
        if replies == [NO_TUNNELS] * 5:
            self.skipTest("the service of this build has no tunnels")
        self.assertEqual(server.most, 5)
        self.assertEqual(len(replies), 5)
        for reply in replies:
            self.assertNotEqual(reply, "success")

    def test_quit_with_a_running_forward_ends_at_once_and_keeps_the_records(self):
        desktop = PrivateDesktop()
        try:
            first = ProgramRun(desktop)
            try:
                port = free_port()
                record = dict(port=22, password=os.environ["CVN_TESTBED_PASSWORD"], name="kept",
                              bindAddr="127.0.0.1", directPort=8080, localPort=port)
                self.assertEqual(first.call(ADD, [record]), {"ok": "success"})
                rid = first.call(LIST, [])["ok"][0]["id"]
                started = first.call(START, [rid])
                if started == {"ok": NO_TUNNELS}:
                    self.skipTest("the service of this build has no tunnels")
                self.assertEqual(started, {"ok": "success"})
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                window = first.window()
                first.session.execute("setTimeout(() => window.runtime.Quit(), 100);")
                wait_for(lambda: xwatch.title(desktop.display, window) is None, limit=10,
                         what="the program to end")
                # The listener went with the process.
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
            finally:
                first.close()
            second = ProgramRun(desktop)
            try:
                rows = second.call(LIST, [])["ok"]
                self.assertEqual([(r["id"], r["name"]) for r in rows], [(rid, "kept")])
                self.assertNotIn("isRunning", rows[0])
            finally:
                second.close()
        finally:
            desktop.close()

    def test_quit_while_a_start_waits_ends_at_once(self):
        server = SilentServer(want=2)  # stays silent: one connection never reaches the count
        desktop = PrivateDesktop()
        try:
            run = ProgramRun(desktop)
            try:
                record = dict(port=server.port, password="pw", bindAddr="127.0.0.1",
                              directPort=8080, localPort=free_port())
                self.assertEqual(run.call(ADD, [record]), {"ok": "success"})
                rid = run.call(LIST, [])["ok"][0]["id"]
                window = run.window()
                run.session.execute("window.ObfuscatedCall(3, [arguments[0]]);", rid)
                wait_for(lambda: len(server.open) == 1, limit=5, what="the start to connect")
                # The start waits for a first byte for 15 s; the program must not wait for it.
                run.session.execute("setTimeout(() => window.runtime.Quit(), 100);")
                wait_for(lambda: xwatch.title(desktop.display, window) is None, limit=8,
                         what="the program to end")
            finally:
                run.close()
        finally:
            server.reached.set()
            desktop.close()

    def test_event_reaches_a_listener_with_count_one_exactly_once(self):
        rid = self.add(port=22, password=os.environ["CVN_TESTBED_PASSWORD"], name="http",
                       bindAddr="127.0.0.1", directPort=8080, localPort=free_port())
        s = self.run_.session
        s.execute("""
            const name = 'forwardStop:' + arguments[0];
            window.__seen = {once: 0, always: 0};
            window.runtime.EventsOnMultiple(name, () => window.__seen.once++, 1);
            window.runtime.EventsOnMultiple(name, () => window.__seen.always++, -1);
            """, rid)
        for n in (1, 2):
            started = self.run_.call(START, [rid])
            if started == {"ok": NO_TUNNELS}:
                self.skipTest("the service of this build has no tunnels")
            self.assertEqual(started, {"ok": "success"})
            self.assertEqual(self.run_.call(STOP, [rid]), {"ok": "success"})
            wait_for(lambda: s.execute("return window.__seen.always;") >= n,
                     what=f"stop notice {n}")
        self.assertEqual(s.execute("return window.__seen;"), {"once": 1, "always": 2})


def run_privately():
    """Runs this file again inside a private D-Bus session with a private home."""
    root = tempfile.mkdtemp(prefix="cvn-e2e-session-")
    env = dict(os.environ, CVN_E2E_PRIVATE="1")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DISPLAY", None)
    for name in PRIVATE_DIRS:
        env[name] = os.path.join(root, name.lower())
        os.makedirs(env[name])
    try:
        return subprocess.call(
            ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
            env=env)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if os.environ.get("CVN_E2E_PRIVATE") != "1":
        sys.exit(run_privately())
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
