"""The program's page as the user sees it: the list, its rows' actions, the dialog."""

import http.client
import os
import subprocess
import time
from dataclasses import dataclass, field

import webdriver

EMPTY_PROMPT = "//*[normalize-space(.)='请先添加转发自定服务信息']"
IDLE_ACTIONS = ["启动服务", "编辑自定义服务", "删除自定义服务"]
RUNNING_ACTIONS = ["停止服务", "拷贝地址", "浏览器打开", "编辑自定义服务", "删除自定义服务"]

# The list as it is drawn: null while a spinner stands in for it. A row: its status box, then
# its two lines, then its actions.
_ROWS = """
const box = document.querySelector('[aria-label="forwards actions"]');
if (!box) return null;
return Array.from(box.querySelectorAll('[role="option"]')).map((option) => {
  const status = option.querySelector('[data-status]');
  const lines = status?.nextElementSibling?.children ?? [];
  return {
    name: (lines[0]?.textContent ?? '').replace(/^ /, ''),
    ports: lines[1]?.textContent ?? '',
    status: status?.getAttribute('data-status') ?? '',
    actions: Array.from(option.querySelectorAll('button')).map((b) => b.getAttribute('aria-label')),
  };
});
"""

_DIALOG_SETTLED = """
const d = document.querySelector('[role="dialog"]');
if (!d) return false;
const style = getComputedStyle(d);
return style.opacity === '1' && (style.transform === 'none' ||
                                 style.transform === 'matrix(1, 0, 0, 1, 0, 0)');
"""


def wait_for(predicate, limit=30.0, what="a condition"):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


@dataclass
class Row:
    name: str  # the first line without its leading space
    ports: str  # the second line, ":<directPort> => <bindAddr>:<localPort>"
    status: str  # "idle", "starting" or "running", from the status box
    actions: list = field(default_factory=list)  # the labels of the row's buttons, in order


def row_xpath(name):
    return f"//*[@aria-label='forwards actions']//*[@role='option'][.//span[text()=' {name}']]"


class Page:
    """Drives one run's page through its WebDriver session, as the user would."""

    def __init__(self, session, env):
        self.s = session
        self._env = env  # the private display's, for clipboard clients
        self._clipboard_owners = []

    def close(self):
        for owner in self._clipboard_owners:
            owner.kill()
            owner.wait()

    def rows(self):
        """The list as shown; None while the page shows its spinner instead."""
        try:
            drawn = self.s.execute(_ROWS)
        except webdriver.WebDriverError:
            return None
        return None if drawn is None else [Row(**r) for r in drawn]

    def row(self, name):
        return next((r for r in self.rows() or [] if r.name == name), None)

    def status_is(self, name, status):
        row = self.row(name)
        return row is not None and row.status == status

    def wait_for_status(self, name, status, limit=30.0):
        wait_for(lambda: self.status_is(name, status), limit,
                 f"{name} to show {status} (shown: {self.rows()})")

    def _try(self, step):
        try:
            return step()
        except webdriver.WebDriverError:
            return None

    def press_row_action(self, name, action):
        """Points at the row named name, then presses its button labelled action."""
        button = None

        def shown():
            nonlocal button
            # The actions show only while the pointer is over the row. A closing dialog's
            # backdrop can swallow the pointer's arrival, so it comes in again from the header.
            header, row = self.s.find("//header"), self.s.find(row_xpath(name))
            if not header or not row:
                return False
            self.s.hover(header)
            self.s.hover(row)
            button = self.s.find(row_xpath(name) + f"//button[@aria-label='{action}']")
            return button is not None and self.s.displayed(button) is True

        wait_for(lambda: self._try(shown), 10, f"a visible action {action} on {name}")
        self.s.click(button)

    def dialog(self):
        return self.s.find("//*[@role='dialog']")

    def field(self, label):
        """The input of the open dialog that the label names."""
        found = self.s.find(f"//*[@role='dialog']//label[normalize-space(.)='{label}']")
        if not found:
            return None
        target = self.s.attribute(found, "for")
        return self.s.find(f"//*[@id='{target}']") if isinstance(target, str) else None

    def wait_for_field(self, label):
        wait_for(lambda: self._try(lambda: self.field(label)), 10, f"the field {label}")
        return self.field(label)

    def value(self, label):
        value = self.s.property(self.field(label), "value")
        return value if isinstance(value, str) else ""

    def clipboard(self):
        """The text of the X clipboard, read by another client of the display."""
        try:
            done = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self._env,
                                  capture_output=True, timeout=5)
        except subprocess.TimeoutExpired:
            return None
        return done.stdout.decode() if done.returncode == 0 else None

    def paste_into(self, element, text):
        # Another client of the display owns the clipboard, as the user's browser would.
        owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-quiet"],
                                 env=self._env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._clipboard_owners.append(owner)
        owner.stdin.write(text.encode())
        owner.stdin.close()
        wait_for(lambda: self.clipboard() == text, 10, "the clipboard to be set")
        self.s.click(element)
        self.s.type(element, webdriver.KEY_CONTROL + "v")

    def replace_text(self, element, text):
        # WebKitWebDriver keeps a modifier down until its command ends, whatever follows, so
        # the selection and the new text are two commands.
        self.s.type(element, webdriver.KEY_CONTROL + "a")
        self.s.type(element, webdriver.KEY_BACKSPACE + text)

    def press_dialog_button(self, text):
        button = self.s.find(f"//*[@role='dialog']//button[normalize-space(.)='{text}']")
        if button is None:
            raise AssertionError(f"no button {text}")
        self.s.click(button)

    def wait_for_no_dialog(self, what="the dialog to close"):
        wait_for(lambda: self.dialog() is None, 10, what)

    def dialog_settled(self):
        """The open dialog has finished its opening animation."""
        return self.s.execute(_DIALOG_SETTLED) is True

    def wait_for_frames(self, frames=3):
        """Returns once the page has drawn that many more frames."""
        self.s.execute_async("""
            const [n, done] = arguments;
            const next = (left) => left ? requestAnimationFrame(() => next(left - 1)) : done();
            next(n);
            """, frames)

    def open_add_dialog(self):
        add = self.s.find("//header//button[@aria-label='添加自定义服务']")
        if add is None:
            raise AssertionError("no add button in the header")
        self.s.click(add)
        wait_for(lambda: all(self._try(lambda: self.field(f)) for f in ("标签", "代理命令", "ssh密码")),
                 10, "the add dialog to open")

    def add_service(self, label, command, password):
        """Fills the add dialog and presses "添加". The command is pasted from the clipboard,
        as a user copies it from the platform's page."""
        self.open_add_dialog()
        self.s.type(self.field("标签"), label)
        self.paste_into(self.field("代理命令"), command)
        self.s.type(self.field("ssh密码"), password)
        self.press_dialog_button("添加")
        self.wait_for_no_dialog("the add dialog to close")
        wait_for(lambda: self.row(label) is not None, 10, f"a row for {label}")


def _get(port, path, timeout):
    """GET path through 127.0.0.1:port: (status, body), or None when nothing answered."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        answer = conn.getresponse()
        return answer.status, answer.read().decode(errors="replace")
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def fetch(port, path):
    """The body of GET path through 127.0.0.1:port, or None unless it answered 200."""
    answer = _get(port, path, 10)
    return answer[1] if answer and answer[0] == 200 else None


def port_closed(port):
    """Nothing answers an HTTP request on 127.0.0.1:port."""
    return _get(port, "/small", 2) is None


def screenshot_dir():
    """Where the README's pictures go: $CVN_E2E_SCREENSHOT_DIR, else the working folder."""
    return os.environ.get("CVN_E2E_SCREENSHOT_DIR") or os.getcwd()
