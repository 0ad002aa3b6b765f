"""What the X server sees of the program's windows, through libX11 and ctypes."""

import ctypes
import ctypes.util
import threading
import time

_x = ctypes.CDLL(ctypes.util.find_library("X11"))
# The watcher thread and the main thread both open displays: Xlib's own state needs its locks.
_x.XInitThreads()
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x.XPending.argtypes = [ctypes.c_void_p]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
    ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_void_p)]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XConnectionNumber.argtypes = [ctypes.c_void_p]

# A window may be gone by the time it is asked about; Xlib's default handler would end the process.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
_x.XSetErrorHandler.argtypes = [_ERROR_HANDLER.__class__]
_x.XSetErrorHandler(_ERROR_HANDLER)

_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
_CREATE_NOTIFY, _MAP_NOTIFY = 16, 19


class _Any(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("parent", ctypes.c_ulong),
                ("window", ctypes.c_ulong)]


class _Event(ctypes.Union):
    _fields_ = [("any", _Any), ("pad", ctypes.c_long * 24)]


class Watcher:
    """Records when top-level windows are created and mapped (wall-clock seconds)."""

    def __init__(self, display):
        self._display = display.encode()
        self.created = {}
        self.mapped = {}
        self._stop = False
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)

    def _run(self):
        import select
        d = _x.XOpenDisplay(self._display)
        if not d:
            self._ready.set()
            raise RuntimeError(f"cannot open display {self._display.decode()}")
        root = _x.XDefaultRootWindow(d)
        _x.XSelectInput(d, root, _SUBSTRUCTURE_NOTIFY_MASK)
        _x.XFlush(d)
        self._ready.set()
        fd = _x.XConnectionNumber(d)
        ev = _Event()
        while not self._stop:
            if not _x.XPending(d):
                select.select([fd], [], [], 0.1)
                continue
            _x.XNextEvent(d, ctypes.byref(ev))
            now = time.time()
            # For CreateNotify the new window is the field after the parent; for MapNotify
            # the window follows the event window.
            if ev.any.type in (_CREATE_NOTIFY, _MAP_NOTIFY):
                self.created.setdefault(ev.any.window, now) if ev.any.type == _CREATE_NOTIFY \
                    else self.mapped.setdefault(ev.any.window, now)
        _x.XCloseDisplay(d)

    def close(self):
        self._stop = True
        self._thread.join(5)


def title(display, window):
    """The window's _NET_WM_NAME (UTF-8), as a window manager would show it."""
    d = _x.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError(f"cannot open display {display}")
    try:
        prop = _x.XInternAtom(d, b"_NET_WM_NAME", 0)
        utf8 = _x.XInternAtom(d, b"UTF8_STRING", 0)
        actual, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        _x.XGetWindowProperty(d, window, prop, 0, 4096, 0, utf8, ctypes.byref(actual),
                              ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                              ctypes.byref(data))
        if not data.value:
            return None
        text = ctypes.string_at(data.value, count.value).decode("utf-8")
        _x.XFree(data)
        return text
    finally:
        _x.XCloseDisplay(d)
