"""End to end: the real program, driven by WebKitWebDriver under a private X server.

It runs itself again under a private D-Bus session (dbus-run-session) with a private home, so
that nothing, not even a service the bus starts, touches the user's own files. The cases that
start forwards need the test bed (CVN_TESTBED=1: sshd and the proxy host name inside a
namespace of their own, tests/testbed/testbed.sh); without it they are skipped.

    python3 e2e_test.py --program build/dev/src/app/CVNTools [Class.test_case ...]

UiFlowTest.test_readme_screenshots writes the README's pictures (window.png, list.png,
dialog.png) to $CVN_E2E_SCREENSHOT_DIR, else to the working folder.
"""

import argparse
import ctypes
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed  # noqa: E402
import page  # noqa: E402
import webdriver  # noqa: E402
import xwatch  # noqa: E402
from page import IDLE_ACTIONS, RUNNING_ACTIONS, Row, wait_for  # noqa: E402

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
    """One run of the program under WebDriver, with the X server watched from before it starts.
    The program is --program's unless another build is given."""

    def __init__(self, desktop, program=None):
        self.desktop = desktop
        self.program = program or PROGRAM
        self.watcher = xwatch.Watcher(desktop.display)
        self.driver = webdriver.Driver(desktop.env, os.path.join(desktop.root, "driver.log"))
        self.session = self.driver.session(self.program)
        self.session.set_script_timeout(120000)

    def call(self, index, args):
        return self.session.execute_async(CALL, index, args)

    def pid(self):
        """The program's process: the one below the driver that runs the program's file."""
        real = os.path.realpath(self.program)
        found = [p for p in bed.descendants(self.driver.pid)
                 if os.path.realpath(f"/proc/{p}/exe") == real]
        if len(found) != 1:
            raise RuntimeError(f"expected one program process, found {found}")
        return found[0]

    def quit(self):
        """Quits through the page and returns once the program's process has ended."""
        pid = self.pid()

        def ended():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                return True
        # Quit once this script has answered: the session ends with the program.
        self.session.execute("setTimeout(() => window.runtime.Quit(), 100);")
        wait_for(ended, what="the program to end")
        self.close()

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


@unittest.skipUnless(bed.active(), "needs the test bed (sshd, proxy host)")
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
                record = dict(port=22, password=bed.password(), name="kept",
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
        rid = self.add(port=22, password=bed.password(), name="http",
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


SSH2, HTTP, ECHO = bed.SSH_PORT_2, bed.HTTP_PORT, bed.ECHO_PORT
ERROR_TEXT = ("//*[@role='dialog'][.//header[normalize-space(.)='出错了']]"
              "//*[local-name()='svg']/following-sibling::span")


def command(ssh_port, local_port, target_port):
    """The proxy command for a forward of local_port to target_port on the far side."""
    return (f"ssh -p {ssh_port} root@{bed.proxy_host()} -CNg -L "
            f"{local_port}:127.0.0.1:{target_port}")


def page_reachable(local_port):
    """The far side's page, fetched through the service's local port."""
    return page.fetch(local_port, "/small") == bed.SMALL_BODY


@unittest.skipUnless(bed.active(), "needs the test bed (sshd, proxy host)")
class UiFlowTest(unittest.TestCase):
    """The user's paths through the window. Each case has a fresh program, home and desktop;
    CMake runs each in a bed of its own, as some of them end the bed's servers."""

    def setUp(self):
        self.desktop = PrivateDesktop()
        self.addCleanup(self.desktop.close)
        self.run_ = ProgramRun(self.desktop)
        self.addCleanup(self.run_.close)
        self.page = page.Page(self.run_.session, self.desktop.env)
        self.addCleanup(self.page.close)
        self.addCleanup(self._report_failure)
        # The page is up once the header and the list (or its empty prompt) are drawn.
        wait_for(lambda: self.page.rows() is not None, 30, "the list")

    def _report_failure(self):
        result = self._outcome.result
        if not any(case is self for case, _ in result.failures + result.errors):
            return
        try:
            text = self.run_.session.execute("return document.body.innerText;")
        except webdriver.WebDriverError as e:
            text = f"(none: {e})"
        with open(os.path.join(self.desktop.root, "driver.log"), errors="replace") as f:
            log = f.read()
        print(f"---- the page's text ----\n{text}\n---- program and driver output ----\n{log}----",
              file=sys.stderr)

    def backend(self, index, args):
        """A bound operation called through the page's bridge, as the page calls it."""
        reply = self.run_.call(index, args)
        self.assertIn("ok", reply)
        return reply["ok"]

    def test_add_start_use_copy_stop_edit_delete(self):
        p = self.page
        # A new user sees the prompt instead of a list.
        self.assertIsNotNone(p.s.find(page.EMPTY_PROMPT))
        self.assertEqual(p.rows(), [])

        p.add_service("web", command(SSH2, 18080, HTTP), bed.password())
        self.assertEqual(p.rows(), [Row("web", ":8080 => 127.0.0.1:18080", "idle", IDLE_ACTIONS)])

        p.press_row_action("web", "启动服务")
        p.wait_for_status("web", "running")
        self.assertEqual(p.row("web").actions, RUNNING_ACTIONS)
        self.assertTrue(page_reachable(18080))

        p.press_row_action("web", "拷贝地址")
        wait_for(lambda: p.clipboard() == "http://127.0.0.1:18080/", 10,
                 f"the address on the clipboard (holds {p.clipboard()!r})")

        p.press_row_action("web", "停止服务")
        p.wait_for_status("web", "idle")
        self.assertEqual(p.row("web").actions, IDLE_ACTIONS)
        wait_for(lambda: page.port_closed(18080), 20, "the port to close after stop")

        # A second service below it, so that the edited row has a place to keep.
        p.add_service("echo", command(SSH2, 17777, ECHO), bed.password())

        p.press_row_action("web", "编辑自定义服务")
        p.wait_for_field("代理命令")
        self.assertIn("修改自定义服务", p.s.text(p.dialog()))
        self.assertEqual(p.value("标签"), "web")
        self.assertEqual(p.value("代理命令"), command(SSH2, 18080, HTTP))
        self.assertEqual(p.value("ssh密码"), bed.password())
        p.replace_text(p.field("标签"), "web2")
        p.replace_text(p.field("代理命令"), command(SSH2, 18081, HTTP))
        p.press_dialog_button("更新")
        p.wait_for_no_dialog()
        wait_for(lambda: p.row("web2") is not None, 10, "the row web2")
        self.assertEqual(p.rows(), [Row("web2", ":8080 => 127.0.0.1:18081", "idle", IDLE_ACTIONS),
                                    Row("echo", ":7777 => 127.0.0.1:17777", "idle", IDLE_ACTIONS)])

        # The new values reach the back end: the edited service forwards from its new port.
        p.press_row_action("web2", "启动服务")
        p.wait_for_status("web2", "running")
        self.assertTrue(page_reachable(18081))

        # Deleting a running service ends its forward, and nothing starts it again.
        p.press_row_action("web2", "删除自定义服务")
        wait_for(lambda: p.row("web2") is None, 10, "the row web2 to go")
        self.assertEqual(p.rows(), [Row("echo", ":7777 => 127.0.0.1:17777", "idle", IDLE_ACTIONS)])
        wait_for(lambda: page.port_closed(18081), 20, "the port to close after delete")
        p.press_row_action("echo", "删除自定义服务")
        wait_for(lambda: p.rows() == [], 10, "an empty list")
        self.assertIsNotNone(p.s.find(page.EMPTY_PROMPT))
        self.assertEqual(self.backend(LIST, []), [])

    def test_failed_start_shows_the_back_ends_text(self):
        p = self.page
        p.add_service("web", command(SSH2, 18080, HTTP), "not-the-password")
        p.press_row_action("web", "启动服务")
        wait_for(lambda: p.s.find(ERROR_TEXT) is not None, 60, "the error dialog")
        text = p.s.find(ERROR_TEXT)
        # The same start, asked of the back end directly, answers what the dialog shows.
        rows = self.backend(LIST, [])
        self.assertEqual(len(rows), 1)
        reply = self.backend(START, [rows[0]["id"]])
        self.assertIsInstance(reply, str)
        self.assertNotEqual(reply, "success")
        self.assertEqual(p.s.text(text), reply)

        # The spinner is gone, and the service is not running or retried.
        self.assertEqual(p.row("web").status, "idle")
        self.assertEqual(p.row("web").actions, IDLE_ACTIONS)
        self.assertTrue(page.port_closed(18080))

        p.s.press_keys(webdriver.KEY_ESCAPE)
        p.wait_for_no_dialog("Escape to close the error dialog")

    def test_restarts_by_itself_when_the_server_drops_the_tunnel(self):
        p = self.page
        p.add_service("web", command(SSH2, 18080, HTTP), bed.password())
        p.press_row_action("web", "启动服务")
        p.wait_for_status("web", "running")
        self.assertTrue(page_reachable(18080))

        # The first drop after the user's start is restarted at once, later ones after a delay.
        for drop in (1, 2):
            with self.subTest(drop=drop):
                before = bed.session_pids(SSH2)
                self.assertTrue(before)
                self.assertGreater(bed.signal_sessions(SSH2, signal.SIGKILL), 0)

                def back_through_a_new_connection():
                    now = bed.session_pids(SSH2)
                    fresh = now and not set(now) & set(before)
                    return fresh and page_reachable(18080)

                wait_for(back_through_a_new_connection, 60,
                         "the page to come back through a new connection")
                p.wait_for_status("web", "running")

    def test_stop_during_a_restart_leaves_the_service_stopped(self):
        p = self.page
        p.add_service("web", command(SSH2, 18080, HTTP), bed.password())
        p.press_row_action("web", "启动服务")
        p.wait_for_status("web", "running")

        # A frozen listener takes the restart's connection into its backlog and never greets
        # it, so the restart waits; the user stops the service meanwhile.
        listener = bed.sshd_pid(SSH2)
        os.kill(listener, signal.SIGSTOP)
        self.assertGreater(bed.signal_sessions(SSH2, signal.SIGKILL), 0)
        p.wait_for_status("web", "starting")
        p.press_row_action("web", "停止服务")
        p.wait_for_status("web", "idle")

        # Ending the listener resets the waiting connection: the restart fails. Any further
        # attempt would now reach a listener of ours on the same port, within the page's 5 s
        # retry delay.
        os.kill(listener, signal.SIGKILL)
        ours = None

        def listen_in_its_place():
            nonlocal ours
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind(("127.0.0.1", SSH2))
                sock.listen(16)
            except OSError:
                sock.close()
                return False
            ours = sock
            return True

        wait_for(listen_in_its_place, 10, "the port of the ended sshd")
        ours.setblocking(False)
        attempts, shown = 0, set()
        until = time.monotonic() + 8
        try:
            while time.monotonic() < until:
                try:
                    ours.accept()[0].close()
                    attempts += 1
                except BlockingIOError:
                    pass
                row = p.row("web")
                if row:
                    shown.add(row.status)
                time.sleep(0.1)
        finally:
            ours.close()
        self.assertEqual(attempts, 0, "the stopped service was started again")
        self.assertEqual(shown, {"idle"}, "the row showed another state")
        rows = self.backend(LIST, [])
        self.assertEqual(len(rows), 1)
        self.assertFalse(rows[0].get("isRunning", False))
        self.assertEqual(p.row("web").actions, IDLE_ACTIONS)

    def save_window(self, window, path):
        # What the page has drawn reaches the X window a frame or more later.
        self.page.wait_for_frames()
        return xwatch.save_png(self.desktop.display, window, path)

    def test_readme_screenshots(self):
        """The README's pictures: the window, the list with a running and a stopped service,
        and the add dialog."""
        p = self.page
        out = page.screenshot_dir()
        window = self.run_.window()
        self.assertIsNotNone(window)
        p.add_service("Image generation UI", command(SSH2, 7860, 7860), bed.password())
        p.add_service("Notebook server", command(SSH2, 8888, 8888), bed.password())
        p.add_service("Training dashboard", command(SSH2, 8188, 8188), bed.password())
        # The pointer rests on the header, away from the rows' actions.
        p.s.hover(p.s.find("//header"))
        self.assertTrue(self.save_window(window, os.path.join(out, "window.png")))
        p.press_row_action("Training dashboard", "删除自定义服务")
        wait_for(lambda: p.row("Training dashboard") is None, 10, "the third row to go")

        p.press_row_action("Image generation UI", "启动服务")
        p.wait_for_status("Image generation UI", "running")
        self.assertEqual(p.row("Notebook server").status, "idle")
        # The pointer rests on the running row, so that its actions show.
        p.s.hover(p.s.find("//header"))
        p.s.hover(p.s.find(page.row_xpath("Image generation UI")))

        def actions_shown():
            actions = p.s.find(page.row_xpath("Image generation UI")
                               + "//*[@data-testid='row-actions']")
            return actions is not None and p.s.displayed(actions) is True

        wait_for(actions_shown, 10, "the running row's actions")
        self.assertTrue(self.save_window(window, os.path.join(out, "list.png")))

        p.open_add_dialog()
        p.s.type(p.field("标签"), "Node editor")
        p.paste_into(p.field("代理命令"), command(SSH2, 8188, 8188))
        p.s.type(p.field("ssh密码"), bed.password())
        wait_for(p.dialog_settled, 10, "the dialog's opening animation")
        self.assertTrue(self.save_window(window, os.path.join(out, "dialog.png")))


def run_privately(script=__file__, answers=False):
    """Runs script (this file unless told) again inside a private D-Bus session with a private
    home. Services the bus starts print to their standard output; with answers, that goes to
    standard error, and the script's own answers reach our standard output through the
    descriptor in $CVN_E2E_ANSWERS."""
    root = tempfile.mkdtemp(prefix="cvn-e2e-session-")
    env = dict(os.environ, CVN_E2E_PRIVATE="1")
    out, keep = None, ()
    if answers:
        keep = (os.dup(1),)
        env["CVN_E2E_ANSWERS"] = str(keep[0])
        out = sys.stderr
    for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "SSH_AUTH_SOCK",
                 "GNOME_KEYRING_CONTROL"):
        env.pop(name, None)
    for name in PRIVATE_DIRS + ("XDG_RUNTIME_DIR",):
        env[name] = os.path.join(root, name.lower())
        os.makedirs(env[name], mode=0o700)
    try:
        return subprocess.call(
            ["dbus-run-session", "--", sys.executable, os.path.abspath(script)] + sys.argv[1:],
            env=env, stdout=out, pass_fds=keep)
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
