"""The test bed as its script leaves it: sshd and the target services in a namespace of ours.

The ports come from the header the C++ suites use, so both read one list.
"""

import os
import re

_PORTS_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testbed",
                             "testbed_ports.h")


def _constants():
    with open(_PORTS_HEADER) as f:
        text = f.read()
    found = {name: int(value) for name, value in
             re.findall(r"std::uint16_t k(\w+) = (\d+);", text)}
    found["SmallBody"] = re.search(r'kSmallBody = "(.*)";', text).group(1) \
        .encode().decode("unicode_escape")
    return found


_C = _constants()
SSH_PORT, SSH_PORT_2 = _C["SshPort"], _C["SshPort2"]
HTTP_PORT, ECHO_PORT = _C["HttpPort"], _C["EchoPort"]
SMALL_BODY = _C["SmallBody"]  # what GET /small on HTTP_PORT answers


def active():
    return os.environ.get("CVN_TESTBED") == "1"


def password():
    return os.environ["CVN_TESTBED_PASSWORD"]


def proxy_host():
    return os.environ["CVN_TESTBED_PROXY_HOST"]


def sshd_pid(port):
    return int(os.environ[f"CVN_TESTBED_SSHD_{port}_PID"])


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            line = f.read()
    except OSError:
        return 0
    # The command name may hold spaces and parentheses: the fields start after the last ')'.
    return int(line[line.rindex(")") + 2:].split()[1])


def descendants(root):
    """Every process below root (children, their children, ...), found through /proc."""
    parents = {int(p): _parent(p) for p in os.listdir("/proc") if p.isdigit()}
    found = [root]
    for pid in found:
        found += [child for child, parent in parents.items() if parent == pid]
    return found[1:]


def session_pids(port):
    """The processes the sshd on port forked for connections (their children too), sorted."""
    return sorted(descendants(sshd_pid(port)))


def signal_sessions(port, sig):
    """Sends sig to every connection process of that sshd; returns how many it reached."""
    reached = 0
    for pid in session_pids(port):
        try:
            os.kill(pid, sig)
            reached += 1
        except ProcessLookupError:
            pass
    return reached
