"""A small W3C WebDriver client for WebKitWebDriver, on the standard library only."""

import json
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


# Keys of the W3C protocol, for typing and key actions.
KEY_BACKSPACE = "\ue003"
KEY_ESCAPE = "\ue00c"
KEY_CONTROL = "\ue009"

# The W3C name of an element reference in a reply.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """Runs WebKitWebDriver on a free local port for as long as the object is open."""

    def __init__(self, env, log_path):
        self.port = free_port()
        self._log = open(log_path, "w")
        self._proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=env, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.request("GET", "/status")
                return
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline or self._proc.poll() is not None:
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.05)

    @property
    def pid(self):
        return self._proc.pid

    def request(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
            headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read()).get("value", {})
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None

    def session(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = self.request("POST", "/session", caps)
        return Session(self, value["sessionId"])

    def close(self):
        self._proc.terminate()
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._log.close()


class Session:
    def __init__(self, driver, sid):
        self.driver = driver
        self.sid = sid

    def _call(self, method, path, body=None):
        return self.driver.request(method, f"/session/{self.sid}{path}", body)

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs script with a callback as its last argument; returns what it is called with."""
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def set_script_timeout(self, ms):
        self._call("POST", "/timeouts", {"script": ms})

    def url(self):
        return self._call("GET", "/url")

    def title(self):
        return self._call("GET", "/title")

    def screenshot_png(self):
        import base64
        return base64.b64decode(self._call("GET", "/screenshot"))

    def find_all(self, xpath):
        """Element ids matching xpath, in document order."""
        found = self._call("POST", "/elements", {"using": "xpath", "value": xpath})
        return [e[ELEMENT_KEY] for e in found]

    def find(self, xpath):
        """The first element matching xpath, or None."""
        found = self.find_all(xpath)
        return found[0] if found else None

    def click(self, element):
        self._call("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self._call("POST", f"/element/{element}/value", {"text": text})

    def text(self, element):
        return self._call("GET", f"/element/{element}/text")

    def property(self, element, name):
        return self._call("GET", f"/element/{element}/property/{name}")

    def attribute(self, element, name):
        return self._call("GET", f"/element/{element}/attribute/{name}")

    def displayed(self, element):
        return self._call("GET", f"/element/{element}/displayed")

    def hover(self, element):
        """Moves the pointer onto the element's centre."""
        move = {"type": "pointerMove", "duration": 0, "origin": {ELEMENT_KEY: element},
                "x": 0, "y": 0}
        self._call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [move]}]})

    def press_keys(self, *keys):
        """Presses the keys together, then lets them go in reverse order."""
        steps = [{"type": "keyDown", "value": k} for k in keys]
        steps += [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self._call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard",
                                                     "actions": steps}]})

    def delete(self):
        try:
            self.driver.request("DELETE", f"/session/{self.sid}")
        except WebDriverError:
            pass  # the program may already have ended with its window
