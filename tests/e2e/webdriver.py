"""A small W3C WebDriver client for WebKitWebDriver, on the standard library only."""

import json
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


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

    def delete(self):
        try:
            self.driver.request("DELETE", f"/session/{self.sid}")
        except WebDriverError:
            pass  # the program may already have ended with its window
