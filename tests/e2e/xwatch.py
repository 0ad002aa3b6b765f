"""What the X server sees of the program's windows, through libX11 and ctypes."""

import ctypes
import ctypes.util
import struct
import threading
import time
import zlib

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


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _Image(ctypes.Structure):
    # The leading fields of XImage, up to the colour masks.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                ("blue_mask", ctypes.c_ulong)]


_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                    ctypes.POINTER(_WindowAttributes)]
_x.XGetImage.restype = ctypes.POINTER(_Image)
_x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                         ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x.XDestroyImage.argtypes = [ctypes.POINTER(_Image)]
_ALL_PLANES, _Z_PIXMAP, _IS_VIEWABLE = 0xFFFFFFFFFFFFFFFF, 2, 2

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


def _png(width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + row for row in rgb_rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def save_png(display, window, path):
    """Writes what the X server shows of the mapped window as a PNG; False when it cannot."""
    d = _x.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError(f"cannot open display {display}")
    try:
        attrs = _WindowAttributes()
        if not _x.XGetWindowAttributes(d, window, ctypes.byref(attrs)) \
                or attrs.map_state != _IS_VIEWABLE:
            return False
        image = _x.XGetImage(d, window, 0, 0, attrs.width, attrs.height, _ALL_PLANES, _Z_PIXMAP)
        if not image:
            return False
        try:
            im = image.contents
            # Xvfb at depth 24 stores a pixel as four bytes, blue first.
            if (im.bits_per_pixel, im.byte_order, im.red_mask, im.green_mask, im.blue_mask) != \
                    (32, 0, 0xFF0000, 0x00FF00, 0x0000FF):
                raise RuntimeError("unexpected pixel layout")
            data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            rows = []
            for y in range(im.height):
                line = data[y * im.bytes_per_line:y * im.bytes_per_line + im.width * 4]
                rgb = bytearray(im.width * 3)
                rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
                rows.append(bytes(rgb))
            with open(path, "wb") as f:
                f.write(_png(im.width, im.height, rows))
            return True
        finally:
            _x.XDestroyImage(image)
    finally:
        _x.XCloseDisplay(d)
