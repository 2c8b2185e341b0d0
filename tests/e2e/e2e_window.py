#!/usr/bin/env python3
"""End-to-end tests of the real desktop program: a private Xvfb, WebKitWebDriver
and a plain HTTP WebDriver client. One scenario per run:

  window          title, size, policy, command bridge, preview scheme, frames, screenshot
  engine-kill     closing the window kills a running engine
  sigterm         SIGTERM ends the program cleanly while a background command's engine runs
  preview         ready 3D results made by the test engine shown by the preview page
  workbench       the workbench page: library, nodes linked by the mouse, a run through the bridge, task history
  script-dialog   the page's confirm and prompt in the program's own dialog, modal to the window, answered back
  file-dialogs    the input file dialog: modal to the window, one at a time, each request answered
  startup-failure an unopenable database ends start-up with status 101
  real-engine     the engine beside the program converts a textured OBJ to 3D Tiles (then previewed)
                  and a GeoJSON to KML, with no engine variable set
  placed-preview  the engine beside the program converts a tall box to glb and to 3D Tiles placed on the
                  globe; the preview shows the tile set upright, as the glb, and "适配视图" keeps it whole
  result-cards    runs from the workbench with the engine beside the program: a shapefile to KML, an OBJ to glb
                  and a text file given as an OBJ; their cards and history lines in the page's words
  panel-clicks    the target's panel under the real X pointer and keyboard: half of a pair of parameters holds the
                  run back and says why; the first press and release on a control after typing is its click
  installed-sign-in
                  the program installed into a fresh prefix (and by a user who may not write in the build tree)
                  and started as its menu entry starts it signs in through the login service installed beside it,
                  which ends with the program; without one it says at once that sign-in is not set up
  gltf-previews   the engine beside the program turns a textured OBJ and glb files (Draco-compressed among
                  them) into glb and glTF results, and the preview draws each
  batch-card      a batch of a quick and a slow input: while the second runs, its card counts what has ended
                  against the whole batch and offers no save-all
"""
import argparse
import base64
import binascii
import ctypes
import json
import os
import pwd
import shutil
import shlex
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
TITLE = "耶尔特格式转换工具 · DIRUVazavodur"
PAGE = "yelt-app://workbench/index.html"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)
    print("ok:", message, flush=True)


def wait_until(what, probe, timeout=30.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Environment:
    """Private folders, display and driver for one run."""

    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="yelt-e2e-")
        self.env = dict(os.environ)
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(self.root, name.lower())
            os.makedirs(path, mode=0o700)
            self.env[name] = path
        if args.engine:
            self.env["YELT_CLI_BIN"] = args.engine
        else:
            self.env.pop("YELT_CLI_BIN", None)  # the engine beside the program
        self.env.pop("WAYLAND_DISPLAY", None)
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], "com.yelt.converter")
        self.xvfb = None
        self.driver = None
        self.driver_log = None

    def start_display(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def start_driver(self):
        self.driver_log = open(os.path.join(self.root, "driver.log"), "wb")
        # The free port is only known free until it is released here: another process may take it
        # before the driver binds it. The driver then ends at once, and a new port is tried.
        for _ in range(5):
            self.port = free_port()
            self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=self.env,
                                           stdout=self.driver_log, stderr=subprocess.STDOUT)
            if wait_until("the driver", lambda: self._driver_ready() or self.driver.poll() is not None,
                          timeout=20) and self.driver.poll() is None:
                return
        raise Failure("the driver did not start")

    def _driver_ready(self):
        if self.driver.poll() is not None:
            return False
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/status" % self.port, timeout=2) as r:
                return r.status == 200
        except (OSError, urllib.error.URLError):
            return False

    def close(self):
        for proc in (self.driver, self.xvfb):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.driver_log:
            self.driver_log.close()


class Session:
    """The few WebDriver commands the tests use."""

    def __init__(self, port, app):
        self.base = "http://127.0.0.1:%d" % port
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
        self.id = self._call("POST", "/session", caps, timeout=60)["sessionId"]

    def _call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise Failure("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def cmd(self, method, path, body=None, timeout=30):
        return self._call(method, "/session/" + self.id + path, body, timeout)

    def run(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def delete(self):
        try:
            self._call("DELETE", "/session/" + self.id, timeout=10)
        except (Failure, OSError):
            pass


X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_xlib = None


def xlib():
    """libX11, with an error handler that ignores errors instead of ending this process.

    A window of the program may go between listing it and reading its properties (it closes,
    or the web engine drops a helper window); Xlib's default handler would then exit(1).
    """
    global _xlib
    if _xlib is None:
        x = ctypes.CDLL("libX11.so.6")
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XSetErrorHandler.argtypes = [X_ERROR_HANDLER]
        handler = X_ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(handler)
        x.yelt_error_handler = handler  # kept alive as long as the library
        # The calls every user of the display makes.
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
        _xlib = x
    return _xlib


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def x11_toplevels(display):
    """(title, width, height, min_width, min_height, id, transient_for, modal, viewable) of every top-level window:
    transient_for is the window it belongs to (0 when none), modal whether it asks to be modal to that window."""
    x = xlib()
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                     ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
        [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
    x.XGetGeometry.restype = ctypes.c_int
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]

    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure("cannot open display " + display)

    def prop(win, name, kind):
        atom = x.XInternAtom(dpy, name, 0)
        actual_type, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if x.XGetWindowProperty(dpy, win, atom, 0, 4096, 0, kind, ctypes.byref(actual_type), ctypes.byref(fmt),
                                ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0 or not data:
            return None, 0
        if fmt.value == 8:
            value = ctypes.string_at(data, count.value)
        else:
            value = list((ctypes.c_long * count.value).from_address(data.value))
        x.XFree(data)
        return value, fmt.value

    try:
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                     ctypes.byref(n))
        windows = [children[i] for i in range(n.value)]
        if children:
            x.XFree(children)
        utf8 = x.XInternAtom(dpy, b"UTF8_STRING", 0)
        size_hints = x.XInternAtom(dpy, b"WM_SIZE_HINTS", 0)
        window_atom = x.XInternAtom(dpy, b"WINDOW", 0)
        atom_atom = x.XInternAtom(dpy, b"ATOM", 0)
        modal_atom = x.XInternAtom(dpy, b"_NET_WM_STATE_MODAL", 0)
        found = []
        for win in windows:
            title, _ = prop(win, b"_NET_WM_NAME", utf8)
            if title is None:
                continue
            hints, _ = prop(win, b"WM_NORMAL_HINTS", size_hints)
            # XSizeHints: flags, x, y, width, height, min_width, min_height, ...; PMinSize = 16
            min_w, min_h = (hints[5], hints[6]) if hints and len(hints) > 6 and hints[0] & 16 else (0, 0)
            r, gx, gy = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
            w, h, b, d = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
            if not x.XGetGeometry(dpy, win, ctypes.byref(r), ctypes.byref(gx), ctypes.byref(gy), ctypes.byref(w),
                                  ctypes.byref(h), ctypes.byref(b), ctypes.byref(d)):
                continue  # gone since it was listed
            owner, _ = prop(win, b"WM_TRANSIENT_FOR", window_atom)
            states, _ = prop(win, b"_NET_WM_STATE", atom_atom)
            attributes = XWindowAttributes()
            viewable = bool(x.XGetWindowAttributes(dpy, win, ctypes.byref(attributes))) and attributes.map_state == 2
            found.append((title.decode("utf-8", "replace"), w.value, h.value, min_w, min_h, win,
                          owner[0] if owner else 0, modal_atom in (states or []), viewable))
        return found
    finally:
        x.XCloseDisplay(dpy)


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def x11_close_window(display, title, window=None):
    """Asks the titled window (or the given one) to close the way a window manager does (WM_DELETE_WINDOW)."""
    x = xlib()
    targets = [window] if window else [w[5] for w in x11_toplevels(display) if w[0] == title]
    if len(targets) != 1:
        raise Failure("expected one window titled %s, saw %d" % (title, len(targets)))
    dpy = x.XOpenDisplay(display.encode())
    try:
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = targets[0]
        ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        x.XSendEvent(dpy, targets[0], 0, 0, ctypes.byref(ev))
        x.XFlush(dpy)
    finally:
        x.XCloseDisplay(dpy)


def x11_press_return(display, window):
    """Gives the window the keyboard and presses Return there, as a person would (XTest)."""
    x = xlib()
    xtest = ctypes.CDLL("libXtst.so.6")
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x.XOpenDisplay(display.encode())
    try:
        x.XSetInputFocus(dpy, window, 1, 0)  # RevertToPointerRoot, CurrentTime
        code = x.XKeysymToKeycode(dpy, 0xFF0D)  # XK_Return
        xtest.XTestFakeKeyEvent(dpy, code, 1, 0)
        xtest.XTestFakeKeyEvent(dpy, code, 0, 0)
        x.XSync(dpy, 0)
    finally:
        x.XCloseDisplay(dpy)


class XPerson:
    """A person at the display: the real X pointer and keyboard (XTest), on the program's window."""

    KEYSYMS = {".": 0x2E, "-": 0x2D, "\t": 0xFF09}

    def __init__(self, display, window):
        self.x = xlib()
        self.xtest = ctypes.CDLL("libXtst.so.6")
        self.x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtest.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                    ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure("cannot open display " + display)
        self.x.XSetInputFocus(self.dpy, window, 1, 0)  # RevertToPointerRoot, CurrentTime
        self.x.XSync(self.dpy, 0)
        self.offset = (0, 0)

    def close(self):
        self.x.XCloseDisplay(self.dpy)

    def move(self, client_x, client_y):
        self.xtest.XTestFakeMotionEvent(self.dpy, -1, client_x + self.offset[0], client_y + self.offset[1], 0)
        self.x.XSync(self.dpy, 0)

    def button(self, down):
        self.xtest.XTestFakeButtonEvent(self.dpy, 1, 1 if down else 0, 0)
        self.x.XSync(self.dpy, 0)

    def type(self, text):
        for c in text:
            code = self.x.XKeysymToKeycode(self.dpy, self.KEYSYMS.get(c, ord(c)))
            self.xtest.XTestFakeKeyEvent(self.dpy, code, 1, 0)
            self.xtest.XTestFakeKeyEvent(self.dpy, code, 0, 0)
            self.x.XSync(self.dpy, 0)


def person_at_page(session, display):
    """An XPerson whose pointer is placed in the page's coordinates: the pointer is moved once onto the screen
    and the page says where it saw it. The page records its pointer's presses, releases and clicks from then on."""
    windows = [w for w in x11_toplevels(display) if w[0] == TITLE and w[8]]
    if len(windows) != 1:
        raise Failure("expected one window of the program, saw %r" % (windows,))
    person = XPerson(display, windows[0][5])
    session.run("""
      window.__pointer = { moves: [], events: [] };
      for (const type of ['mousemove', 'mousedown', 'mouseup', 'click']) {
        document.addEventListener(type, (e) => {
          if (type === 'mousemove') window.__pointer.moves.push([e.clientX, e.clientY]);
          else window.__pointer.events.push([type, e.target.closest('[data-param], button') ?
            (e.target.closest('[data-param], button').dataset.param || e.target.closest('button').textContent) : e.target.tagName]);
        }, true);
      }
      return null;""")
    # Two moves, the second one measured: the pointer may stand on the first point already.
    for point in ((300, 300), (310, 305)):
        session.run("window.__pointer.moves = []; return null")
        person.xtest.XTestFakeMotionEvent(person.dpy, -1, point[0], point[1], 0)
        person.x.XSync(person.dpy, 0)
        seen = wait_until("the page to see the pointer", lambda: session.run("""
          const m = window.__pointer.moves; return m.length ? m[m.length - 1] : null;"""))
    person.offset = (310 - seen[0], 305 - seen[1])
    return person


def element_centre(session, selector):
    return session.run("""
      const r = document.querySelector(arguments[0]).getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""", selector)


def press_and_release(session, person, selector):
    """A press, then a release, on the element as drawn; answers the page's pointer events of the gesture once the
    page has handled the release (a click comes right after it, or never). A disabled control is sent no events: the
    pointer then moves off it, and the page seeing that move says the release has been handled."""
    session.run("window.__pointer.events = []; window.__pointer.moves = []; return null")
    x, y = element_centre(session, selector)
    person.move(x, y)
    person.button(True)
    person.button(False)
    rest = session.run("""
      const r = document.querySelector('#panel .panel-title').getBoundingClientRect();
      return [Math.round(r.left + 4), Math.round(r.top + r.height / 2)];""")
    person.move(*rest)
    wait_until("the page to see the pointer move off", lambda: session.run(
        "return window.__pointer.moves.some((m) => m[0] === arguments[0] && m[1] === arguments[1])", *rest))
    return session.run("return new Promise((done) => setTimeout(() => done(window.__pointer.events.slice()), 0))")


def wait_for_page(session):
    wait_until("the workbench page", lambda: session.cmd("GET", "/url") == PAGE and
               session.run("return document.readyState") == "complete")


def save_screenshot(session, args, name):
    """The window as it stands, among the run's artifacts, for a person to look at."""
    os.makedirs(args.artifacts, exist_ok=True)
    shot = os.path.join(args.artifacts, name)
    with open(shot, "wb") as f:
        f.write(base64.b64decode(session.cmd("GET", "/screenshot")))
    check(os.path.getsize(shot) > 1000, "screenshot written to " + shot)


def wait_for_graph(session):
    wait_for_page(session)
    wait_until("the graph", lambda: session.run(
        "return typeof DEFAULT_OUTPUT_NODE !== 'undefined' && DEFAULT_OUTPUT_NODE !== null"), timeout=60)


def invoke_script():
    # Resolves to ["ok", value] or ["err", typeof rejection, rejection].
    return """
      const [name, args] = arguments;
      return window.__YELT__.core.invoke(name, args).then(
        (v) => ["ok", v], (e) => ["err", typeof e, typeof e === "string" ? e : String(e)]);"""


def insert_ready_job(env, job_id, output):
    db = sqlite3.connect(os.path.join(env.data_dir, "jobs.sqlite3"), timeout=10)
    with db:
        db.execute("INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,status,"
                   "progress,created_at,started_at,finished_at) VALUES (?,?,?,'glb','obj',0,'{}','ready',100,?,?,?)",
                   (job_id, "/in/city.obj", output, 100, 101, 102))
    db.close()


def insert_pending_approval(env, plan_id, request):
    now = int(time.time())
    db = sqlite3.connect(os.path.join(env.data_dir, "jobs.sqlite3"), timeout=10)
    with db:
        db.execute("INSERT INTO conversion_plans(plan_id,session_id,request_json,request_digest,status,created_at,"
                   "updated_at) VALUES (?,?,?,?,?,?,?)",
                   (plan_id, "session-e2e", json.dumps(request), "digest-e2e", "awaiting_approval", now, now))
        db.execute("INSERT INTO approvals(approval_id,session_id,plan_id,plan_digest,decision,expires_at,created_at,"
                   "consumed_at) VALUES (?,?,?,?,?,?,?,NULL)",
                   ("approval-" + plan_id, "session-e2e", plan_id, "digest-e2e", "pending", now + 600, now))
    db.close()


def stored_value(env, sql, key):
    """The one value a query of the program's job store answers."""
    db = sqlite3.connect(os.path.join(env.data_dir, "jobs.sqlite3"), timeout=10)
    try:
        return db.execute(sql, (key,)).fetchone()[0]
    finally:
        db.close()


def approval_decision(env, plan_id):
    return stored_value(env, "SELECT decision FROM approvals WHERE plan_id=?", plan_id)


def check_desktop_adapter(env, session, artifacts):
    """The desktop adapter in the real window: it loaded under the policy, replaced the header texts,
    answers the page's /api/ requests through the real bridge, shows the engine state and the approval bar."""
    state = wait_until("the engine state", lambda: session.run("""
        const s = document.getElementById('desktop-engine-state');
        return s && s.textContent !== '正在检查引擎' ? [s.textContent, s.classList.contains('ready')] : null;"""))
    check(state[0].endswith(" 引擎已就绪") and state[1], "engine state shows the test engine ready: %r" % state)
    header = session.run("""return [document.getElementById('app-title').textContent,
        document.getElementById('app-subtitle').textContent, document.title,
        document.getElementById('app-header').firstElementChild.id,
        document.getElementById('quillo-agent-button').textContent, typeof window.YELTDesktop,
        document.querySelector('#app-title img.brand-logo') !== null]""")
    check(header[0] == "耶尔特格式转换工具" and header[1].startswith("DIRUVazavodur · ") and header[2] == TITLE and
          header[3] == "quillo-connection-state" and header[4] == "奎洛智能体" and header[5] == "object" and header[6],
          "header texts replaced by the adapter: %r" % header)
    formats = session.run("""return fetch('/api/formats').then(async (r) => [r.status, await r.json()]);""")
    check(formats[0] == 200 and formats[1]["capability_source"] == "manifest",
          "/api/formats answered from the engine's manifest through the bridge: %r" % (formats,))

    plan_id = "plan-e2e-1"
    insert_pending_approval(env, plan_id, {"input": "/in/<b>city<i>.obj", "to": "3dtiles", "format": "obj"})
    pending = session.run(invoke_script(), "agent_pending_approvals", {})
    check(pending[0] == "ok" and len(pending[1]) == 1, "the pending plan is listed through the bridge: %r" % (pending,))
    session.run("window.dispatchEvent(new Event('focus')); return null")
    bar = wait_until("the approval bar", lambda: session.run("""
        const b = document.getElementById('agent-approval-bar');
        return b && b.style.display !== 'none' && b.querySelector('.approval-label') ?
          [b.parentElement.id, b.querySelector('strong').textContent, b.querySelector('.approval-label').textContent,
           b.querySelectorAll('b, i').length] : null;"""))
    check(bar == ["app-header", "奎洛计划待审批 1", "<b>city<i>.obj → 3DTILES", 0],
          "the approval bar shows the pending plan as text: %r" % bar)
    session.run("document.querySelector('#agent-approval-bar .approval-action').click(); return null")
    wait_until("the decision", lambda: approval_decision(env, plan_id) == "approved")
    wait_until("the bar to hide", lambda: session.run(
        "return document.getElementById('agent-approval-bar').style.display === 'none'"))
    check(True, "approving in the bar decided the plan through the bridge and the bar hid")

    # Three pending plans with long names: at the smallest and the first window size the bar and its buttons
    # stay inside the window and can be pressed, and the header's buttons keep their width.
    for n in range(3):
        insert_pending_approval(env, "plan-e2e-size-%d" % n, {
            "input": "/in/%d-%s.obj" % (n, "倾斜摄影城市模型" * 6), "to": "3dtiles", "format": "obj"})
    session.run("window.dispatchEvent(new Event('focus')); return null")
    wait_until("three rows in the bar", lambda: session.run(
        "return document.querySelectorAll('#agent-approval-bar .approval-row').length === 3"))
    for width, height in ((980, 640), (1280, 820)):
        session.cmd("POST", "/window/rect", {"width": width, "height": height})
        layout = wait_until("the window at %dx%d" % (width, height), lambda: session.run("""
          if (window.innerWidth !== arguments[0] || window.innerHeight !== arguments[1]) return null;
          const inside = (e) => { const r = e.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && hit === e; };
          const buttons = [...document.querySelectorAll('#agent-approval-bar .approval-action')];
          const header = ['btn-history', 'btn-clear'].map((id) => document.getElementById(id));
          return [buttons.length, buttons.every(inside), header.every(inside),
                  header.every((b) => b.scrollWidth <= b.clientWidth && b.getBoundingClientRect().height < 40)];""",
          width, height))
        check(layout == [6, True, True, True],
              "at %dx%d the approval buttons and the header's buttons are whole and can be pressed: %r"
              % (width, height, layout))
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "approval-bar-%dx%d.png" % (width, height))
        with open(shot, "wb") as f:
            f.write(base64.b64decode(session.cmd("GET", "/screenshot")))
    for n in range(3):
        wait_until("the bar's next decision", lambda: session.run(
            "return document.querySelectorAll('#agent-approval-bar .approval-row').length === arguments[0] &&"
            " document.querySelector('#agent-approval-bar .approval-action:not([disabled])') !== null", 3 - n))
        session.run("document.querySelector('#agent-approval-bar .approval-action').click(); return null")
    wait_until("the bar to hide", lambda: session.run(
        "return document.getElementById('agent-approval-bar').style.display === 'none'"))
    check(session.run("return window.__yeltPolicyViolations.length") == 0, "no policy violation from the adapter")


def scenario_window(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_page(session)

        # The one window: title, size and minimum size as the X server sees them.
        windows = [w for w in x11_toplevels(env.env["DISPLAY"]) if w[0] == TITLE]
        check(len(windows) == 1, "one window titled %s (saw %r)" % (TITLE, x11_toplevels(env.env["DISPLAY"])))
        check(windows[0][1:5] == (1280, 820, 980, 640), "window is 1280x820 with minimum 980x640: %r" % (windows[0],))
        rect = session.cmd("GET", "/window/rect")
        check((rect["width"], rect["height"]) == (1280, 820), "driver sees 1280x820: %r" % rect)

        # The embedded logo decoded before the picture is taken.
        logo = session.run("""
          const i = document.querySelector('#app-title .brand-logo');
          return i.decode().then(() => new Promise((resolve) =>
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(i.naturalWidth)))));""")
        check(logo == 512, "the embedded logo decoded: %r" % logo)

        # The screenshot of the window as it opened.
        save_screenshot(session, args, "window.png")

        # Header and frame are there.
        texts = session.run("""return [document.getElementById('btn-login').textContent,
            document.getElementById('btn-clear').textContent, document.querySelector('#panel .panel-hint') !== null,
            getComputedStyle(document.body).gridTemplateColumns]""")
        check(texts[0] == "登录" and texts[1] == "清空画布" and texts[2], "header and panel hint: %r" % texts)
        check(texts[3].startswith("260px 5px") and texts[3].endswith("5px 360px"),
              "five columns 260/5/rest/5/360: " + texts[3])

        # The page loaded under its policy without a single violation.
        check(session.run("return window.__yeltPolicyViolations.length") == 0, "no policy violation while loading")
        policy = session.run("""return fetch('index.html').then((r) => r.headers.get('Content-Security-Policy'))""")
        check(policy and "'sha256-" in policy and "unsafe-inline" not in policy,
              "page policy carries the script files' hashes: %s" % policy)
        # The workbench's look is a stylesheet file; the preview page's style element gets its nonce.
        preview_policy = session.run(
            """return fetch('preview/index.html').then((r) => r.headers.get('Content-Security-Policy'))""")
        check(preview_policy and "'nonce-" in preview_policy and "unsafe-inline" not in preview_policy,
              "preview page policy carries its style nonce: %s" % preview_policy)

        check_desktop_adapter(env, session, args.artifacts)

        # ... and the policy is enforced: an outside image and an injected inline script are refused.
        refused = session.run("""
          return new Promise((resolve) => {
            const img = document.createElement('img');
            img.onerror = () => resolve(window.__yeltPolicyViolations.slice());
            img.onload = () => resolve('loaded');
            img.src = 'https://example.com/outside.png';
            document.body.appendChild(img);
          }).then((seen) => {
            const s = document.createElement('script');
            s.textContent = 'window.__injected = 1;';
            document.body.appendChild(s);
            // Violation events arrive as tasks of their own: wait for the second one.
            return new Promise((resolve) => {
              const started = Date.now();
              const poll = () => (window.__yeltPolicyViolations.length >= 2 || Date.now() - started > 5000)
                ? resolve([seen, window.__injected === undefined, window.__yeltPolicyViolations.slice()])
                : setTimeout(poll, 10);
              poll();
            });
          });""")
        check(refused[0] != "loaded" and any(v["directive"] == "img-src" and "example.com" in v["blocked"]
                                             for v in refused[0]), "outside image refused by img-src: %r" % refused)
        check(refused[1] and any(v["directive"].startswith("script-src") for v in refused[2]),
              "injected inline script refused: %r" % refused[2])

        # A real command through the bridge, with a ready job whose file the preview scheme serves.
        job_id = "job-100-1"
        output = os.path.join(env.root, "outputs", "city.glb")
        os.makedirs(os.path.dirname(output))
        with open(output, "wb") as f:
            f.write(b"glTF-e2e-bytes")
        insert_ready_job(env, job_id, output)
        answer = session.run(invoke_script(), "get_job", {"jobId": job_id})
        check(answer[0] == "ok" and answer[1]["job_id"] == job_id and answer[1]["status"] == "ready",
              "get_job answered through the bridge: %r" % (answer,))
        check(session.run(invoke_script(), "get_job", {"jobId": "job-missing"}) == ["ok", None],
              "get_job of an unknown id answers null")

        expected = json.loads(subprocess.run([args.expected_errors, os.path.join(env.root, "expected")],
                                             check=True, capture_output=True, text=True).stdout)
        for key, name, call_args in (("missing_key", "get_job", {}), ("wrong_type", "get_job", {"jobId": 7}),
                                     ("unknown", "no_such_command", {})):
            answer = session.run(invoke_script(), name, call_args)
            check(answer == ["err", "string", expected[key]], "%s rejects with the plain text %r: %r" %
                  (key, expected[key], answer))

        fetched = session.run("""
          return fetch('yelt-preview://localhost/' + arguments[0] + '/root').then(async (r) =>
            [r.status, r.headers.get('Content-Type'), r.headers.get('Cache-Control'), await r.text()]);""", job_id)
        check(fetched == [200, "model/gltf-binary", "no-store", "glTF-e2e-bytes"],
              "ready job's file fetched through yelt-preview: %r" % (fetched,))
        missing = session.run("""
          return fetch('yelt-preview://localhost/job-missing/root').then(async (r) => [r.status, await r.text()]);""")
        check(missing == [404, "preview job was not found"], "preview of an unknown job refused: %r" % (missing,))
        check(session.run("return window.__yeltPolicyViolations.length") == 2, "preview fetches are within the policy")

        # Navigation stays inside the app.
        session.run("window.location.href = 'https://example.com/'; return null")
        time.sleep(0.3)
        check(session.cmd("GET", "/url") == PAGE, "navigation away from the app is refused")

        # A second frame cannot call commands: it has no API object and its messages lack the token.
        session.run("""
          const f = document.createElement('iframe');
          f.id = 'probe-frame';
          f.setAttribute('sandbox', 'allow-scripts');
          f.src = 'index.html?frame';
          document.body.appendChild(f);
          return null;""")
        frame = session.cmd("POST", "/element", {"using": "css selector", "value": "#probe-frame"})
        wait_until("the frame", lambda: session.run(
            "return document.getElementById('probe-frame').contentWindow !== null"))
        session.cmd("POST", "/frame", {"id": frame})
        # The frame's first document is an empty "about:blank", already complete: wait for its own page.
        wait_until("the frame's page", lambda: session.run(
            "return location.search === '?frame' && document.readyState === 'complete'"))
        probe = session.run("""
          const handler = window.webkit.messageHandlers.yeltBridge;
          let parentApi;
          try { parentApi = typeof window.parent.__YELT__; } catch (e) { parentApi = 'blocked'; }
          const post = (m) => handler.postMessage(m).then((v) => 'answered ' + v, (e) => 'rejected ' + e);
          return Promise.all([post({ cmd: 'get_job', args: { jobId: arguments[0] } }),
                              post({ token: '0'.repeat(64), cmd: 'get_job', args: { jobId: arguments[0] } })])
            .then((answers) => [typeof window.__YELT__, parentApi, answers]);""", job_id)
        session.cmd("POST", "/frame", {"id": None})
        check(probe[0] == "undefined" and probe[1] == "blocked", "the frame has no API object: %r" % (probe,))
        for reply in probe[2]:
            check(job_id not in reply and "refused" in reply, "the frame's message is refused: " + reply)
        check(session.run(invoke_script(), "get_job", {"jobId": job_id})[0] == "ok", "the page still calls commands")

        # The window does not shrink below its minimum size.
        session.cmd("POST", "/window/rect", {"width": 700, "height": 500})
        rect = session.cmd("GET", "/window/rect")
        check((rect["width"], rect["height"]) == (980, 640), "the window stops at 980x640: %r" % rect)

        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def hanging_request(env):
    """A conversion request for a test engine that never ends, and the file its pid lands in."""
    source = os.path.join(env.root, "in.obj")
    with open(source, "w") as f:
        f.write("o cube\n")
    pid_file = os.path.join(env.root, "engine.pid")
    return {"input": source, "output": "", "to": "glb", "format": "obj",
            "params": {"hang": True, "pid_file": pid_file}}, pid_file

def scenario_engine_kill(env, args):
    session = Session(env.port, args.app)
    pid = None
    try:
        wait_for_page(session)
        request, pid_file = hanging_request(env)
        answer = session.run(invoke_script(), "submit_conversion", {"request": request})
        check(answer[0] == "ok" and answer[1]["status"] == "queued", "conversion submitted: %r" % (answer,))
        pid = int(wait_until("the engine's pid", lambda: open(pid_file).read().strip()
                             if os.path.exists(pid_file) else None, timeout=30))
        check(process_alive(pid), "engine %d runs" % pid)

        x11_close_window(env.env["DISPLAY"], TITLE)
        wait_until("the engine to end", lambda: not process_alive(pid), timeout=20)
        check(True, "closing the window killed engine %d" % pid)
        wait_until("the window to go", lambda: all(w[0] != TITLE for w in x11_toplevels(env.env["DISPLAY"])))
        pid = None
        return 0
    finally:
        if pid and process_alive(pid):
            os.kill(pid, signal.SIGKILL)
        session.delete()


APP_WRAPPER = """#!/bin/sh
# Runs the program for the driver and keeps its exit status for the test.
"$YELT_E2E_APP" "$@"
status=$?
echo "$status" > "$YELT_E2E_STATUS.part" && mv "$YELT_E2E_STATUS.part" "$YELT_E2E_STATUS"
exit "$status"
"""


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def process_of(program):
    """The pid of the running program started from this file."""
    real = os.path.realpath(program)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath("/proc/%s/exe" % pid) == real:
                return int(pid)
        except OSError:
            pass
    raise Failure("the program is not running")


def wrap_app(env, args):
    """The driver starts a wrapper that starts the program: so the test learns how the program ended."""
    wrapper = os.path.join(env.root, "app-wrapper")
    with open(wrapper, "w") as f:
        f.write(APP_WRAPPER)
    os.chmod(wrapper, 0o755)
    env.env["YELT_E2E_APP"] = args.app
    env.env["YELT_E2E_STATUS"] = os.path.join(env.root, "app-status")
    return wrapper


def scenario_sigterm(env, args):
    wrapper = os.path.join(env.root, "app-wrapper")
    status_file = env.env["YELT_E2E_STATUS"]
    session = Session(env.port, wrapper)
    engine = None
    try:
        wait_for_page(session)
        wrappers = [p for p in children_of(env.driver.pid) if open("/proc/%d/cmdline" % p, "rb").read()
                    .split(b"\0")[1:2] == [wrapper.encode()]]
        check(len(wrappers) == 1, "the driver started the wrapper: %r" % wrappers)
        apps = children_of(wrappers[0])
        check(len(apps) == 1, "the wrapper runs the program: %r" % apps)
        app = apps[0]

        # A background command answered through the real bridge.
        manifest = session.run(invoke_script(), "engine_manifest", {})
        check(manifest[0] == "ok" and manifest[1]["available"] is True and json.loads(manifest[1]["output"]),
              "engine_manifest answered through the bridge: %r" % (manifest,))

        # Another one that blocks on an engine that never ends.
        request, pid_file = hanging_request(env)
        session.run("""
          window.__runAnswer = null;
          window.__YELT__.core.invoke('run_conversion', arguments[0]).then(
            (v) => { window.__runAnswer = ['ok', v]; }, (e) => { window.__runAnswer = ['err', String(e)]; });
          return null;""", {"request": request})
        engine = int(wait_until("the engine's pid", lambda: open(pid_file).read().strip()
                                if os.path.exists(pid_file) else None, timeout=30))
        check(process_alive(engine), "run_conversion's engine %d runs" % engine)
        check(session.run("return window.__runAnswer") is None, "run_conversion is still waiting for its engine")

        os.kill(app, signal.SIGTERM)
        wait_until("the program to exit", lambda: os.path.exists(status_file), timeout=60)
        exited = time.monotonic()
        with open(status_file) as f:
            status = int(f.read().strip())
        check(status == 0, "the program exited cleanly after SIGTERM (status %d)" % status)
        while process_alive(engine) and time.monotonic() - exited < 1.0:
            time.sleep(0.02)
        check(not process_alive(engine), "engine %d is gone within a second of the exit" % engine)
        engine = None
        return 0
    finally:
        if engine and process_alive(engine):
            os.kill(engine, signal.SIGKILL)
        session.delete()


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def triangle_glb(x=0.0):
    """One triangle as a binary glTF."""
    positions = struct.pack("<9f", x, 0, 0, x + 1, 0, 0, x, 1, 0)
    doc = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
           "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
           "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                          "min": [x, 0, 0], "max": [x + 1, 1, 0]}],
           "bufferViews": [{"buffer": 0, "byteLength": len(positions)}], "buffers": [{"byteLength": len(positions)}]}
    text = json.dumps(doc).encode()
    text += b" " * (-len(text) % 4)
    body = struct.pack("<II", len(text), 0x4E4F534A) + text + struct.pack("<II", len(positions), 0x004E4942) + positions
    return struct.pack("<4sII", b"glTF", 2, 12 + len(body)) + body


def b3dm(glb, feature_table):
    table = json.dumps(feature_table).encode()
    table += b" " * (-(28 + len(table)) % 8)
    return struct.pack("<4sIIIIII", b"b3dm", 1, 28 + len(table) + len(glb), len(table), 0, 0, 0) + table + glb


def wait_for_ready_job(session, request, timeout=60):
    answer = session.run(invoke_script(), "submit_conversion", {"request": request})
    check(answer[0] == "ok", "conversion to %s submitted: %r" % (request["to"], answer))
    job_id = answer[1]["job_id"]

    def status():
        job = session.run(invoke_script(), "get_job", {"jobId": job_id})[1]
        return job["status"] if job["status"] in ("ready", "failed", "cancelled") else None
    check(wait_until("job " + job_id, status, timeout=timeout) == "ready", "job %s is ready" % job_id)
    return job_id


def show_preview(session, query):
    """Opens the preview page in the window; answers its title, status, message and policy violations."""
    session.cmd("POST", "/url", {"url": "yelt-app://workbench/preview/index.html?" + query})
    wait_until("the preview of " + query, lambda: session.run(
        "const s = document.getElementById('status');"
        "return s !== null && s.textContent !== '正在准备' && !s.textContent.startsWith('读取内容')"), timeout=60)
    return session.run("""
      const m = document.getElementById('message');
      return [document.getElementById('title').textContent, document.getElementById('status').textContent,
              m.textContent, m.classList.contains('hidden'), m.classList.contains('error'),
              window.__yeltPolicyViolations.slice(), document.querySelector('#viewport canvas') !== null];""")


def triangle_job_files(env, model):
    """A source for the test engine and, at `model`, the glb that it copies as the result; answers the source."""
    source = os.path.join(env.root, "in.obj")
    with open(source, "w") as f:
        f.write("o triangle\n")
    os.makedirs(os.path.dirname(model), exist_ok=True)
    with open(model, "wb") as f:
        f.write(triangle_glb())
    return source


def scenario_preview(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_page(session)
        model = os.path.join(env.root, "fixtures", "triangle.glb")
        source = triangle_job_files(env, model)
        tiles = os.path.join(env.root, "fixtures", "tiles")
        os.makedirs(os.path.join(tiles, "tiles"))
        with open(os.path.join(tiles, "tileset.json"), "w") as f:
            json.dump({"asset": {"version": "1.0"}, "geometricError": 10, "root": {
                "boundingVolume": {"box": [0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 5]}, "geometricError": 1,
                "content": {"uri": "tiles/0.b3dm"}, "children": [{
                    "boundingVolume": {"box": [0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 5]}, "geometricError": 0,
                    "content": {"uri": "tiles/1.b3dm"}}]}}, f)
        with open(os.path.join(tiles, "tiles", "0.b3dm"), "wb") as f:
            f.write(b3dm(triangle_glb(), {"BATCH_LENGTH": 0}))
        with open(os.path.join(tiles, "tiles", "1.b3dm"), "wb") as f:
            f.write(b3dm(triangle_glb(2.0), {"BATCH_LENGTH": 0, "RTC_CENTER": [0, 3, 0]}))

        glb_job = wait_for_ready_job(session, {"input": source, "to": "glb", "format": "obj",
                                               "params": {"output": "copy", "copy_from": model}})
        tiles_job = wait_for_ready_job(session, {"input": source, "to": "3dtiles", "format": "obj",
                                                 "params": {"output": "copy", "copy_from": tiles}})

        shown = show_preview(session, "job=%s&format=glb" % glb_job)
        check(shown[:4] == ["GLB 转换结果", "1 个内容", shown[2], True] and shown[6],
              "the glb result is shown: %r" % (shown[:5],))
        check(shown[5] == [], "no policy violation showing the glb: %r" % (shown[5],))

        shown = show_preview(session, "job=%s&format=3dtiles" % tiles_job)
        check(shown[:2] == ["3DTILES 转换结果", "2 个内容"] and shown[3], "both tiles are shown: %r" % (shown[:5],))
        check(shown[5] == [], "no policy violation showing the tiles: %r" % (shown[5],))
        os.makedirs(args.artifacts, exist_ok=True)
        with open(os.path.join(args.artifacts, "preview.png"), "wb") as f:
            f.write(base64.b64decode(session.cmd("GET", "/screenshot")))

        shown = show_preview(session, "job=job-missing&format=3dtiles")
        check(shown[1:5] == ["加载失败", "无法读取 tileset.json (404)", False, True],
              "an unknown job shows the 404 message: %r" % (shown[:5],))
        shown = show_preview(session, "job=job-missing&format=glb")
        check(shown[1] == "加载失败" and "404" in shown[2] and shown[4], "an unknown glb job fails with its 404: %r"
              % (shown[:5],))
        check(shown[5] == [], "no policy violation showing the failures: %r" % (shown[5],))

        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def png_rgb(width, height, pixel):
    """A small solid-colour PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", binascii.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes(pixel) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def write_textured_obj(folder):
    """A textured quad grid: OBJ, its MTL and a PNG texture."""
    os.makedirs(folder)
    with open(os.path.join(folder, "wall.png"), "wb") as f:
        f.write(png_rgb(8, 8, (200, 60, 30)))
    with open(os.path.join(folder, "wall.mtl"), "w") as f:
        f.write("newmtl wall\nKd 1 1 1\nmap_Kd wall.png\n")
    lines = ["mtllib wall.mtl", "o wall", "usemtl wall"]
    n = 20
    for j in range(n + 1):
        for i in range(n + 1):
            lines.append("v %d %d %g" % (i, j, 0.1 * ((i * j) % 3)))
            lines.append("vt %g %g" % (i / n, j / n))
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i + 1
            b, c, d = a + 1, a + n + 2, a + n + 1
            lines.append("f %d/%d %d/%d %d/%d" % (a, a, b, b, c, c))
            lines.append("f %d/%d %d/%d %d/%d" % (a, a, c, c, d, d))
    path = os.path.join(folder, "wall.obj")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def job_output(env, job_id):
    return stored_value(env, "SELECT output FROM jobs WHERE job_id=?", job_id)


def scenario_real_engine(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_page(session)
        obj = write_textured_obj(os.path.join(env.root, "mesh"))
        tiles_job = wait_for_ready_job(session, {"input": obj, "to": "3dtiles", "format": "obj", "params": {}},
                                       timeout=120)
        tileset = os.path.join(job_output(env, tiles_job), "tileset.json")
        check(os.path.isfile(tileset), "the engine wrote a tile set: %s" % tileset)

        geojson = os.path.join(env.root, "places.geojson")
        with open(geojson, "w", encoding="utf-8") as f:
            json.dump({"type": "FeatureCollection", "features": [
                {"type": "Feature", "properties": {"name": "北京"}, "geometry": {"type": "Point",
                                                                                "coordinates": [116.39, 39.9]}},
                {"type": "Feature", "properties": {"name": "长江"},
                 "geometry": {"type": "LineString", "coordinates": [[100, 30], [110, 31]]}}]}, f, ensure_ascii=False)
        kml_job = wait_for_ready_job(session, {"input": geojson, "to": "kml", "format": "geojson", "params": {}},
                                     timeout=120)
        with open(job_output(env, kml_job), encoding="utf-8") as f:
            kml = f.read()
        check(kml.count("<Placemark") == 2 and "北京" in kml and "长江" in kml,
              "the KML holds both features with their names")

        shown = show_preview(session, "job=%s&format=3dtiles" % tiles_job)
        check(shown[1].endswith("个内容") and shown[3] and shown[6], "the engine's tile set is shown: %r" % (shown[:5],))
        check(shown[5] == [], "no policy violation showing it: %r" % (shown[5],))
        os.makedirs(args.artifacts, exist_ok=True)
        with open(os.path.join(args.artifacts, "real-engine-preview.png"), "wb") as f:
            f.write(base64.b64decode(session.cmd("GET", "/screenshot")))
        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def write_red_box_obj(folder, size):
    """A box (x, y up, z) standing on the origin, red: OBJ and its MTL."""
    os.makedirs(folder)
    with open(os.path.join(folder, "box.mtl"), "w") as f:
        f.write("newmtl red\nKd 0.6 0.02 0.01\n")
    sx, sy, sz = size
    lines = ["mtllib box.mtl", "o box", "usemtl red"]
    for i in range(8):
        lines.append("v %g %g %g" % (((i & 1) - 0.5) * sx, sy if (i >> 1) & 1 else 0, (((i >> 2) & 1) - 0.5) * sz))
    # Two triangles a side, wound outwards; OBJ counts from 1.
    faces = [(0, 4, 6), (0, 6, 2), (1, 3, 7), (1, 7, 5), (0, 1, 5), (0, 5, 4), (2, 6, 7), (2, 7, 3), (0, 2, 3),
             (0, 3, 1), (4, 5, 7), (4, 7, 6)]
    lines += ["f %d %d %d" % (a + 1, b + 1, c + 1) for a, b, c in faces]
    path = os.path.join(folder, "box.obj")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


MODEL_EXTENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "pages", "model_extent.js")


def model_on_screen(session, shot):
    """Where the red model shows in the window once the view says it rests (it draws nothing more until
    something moves), with the tool bar's bottom; the screenshot is kept at `shot`."""
    with open(MODEL_EXTENT, encoding="utf-8") as f:
        script = "return (" + f.read() + ")(arguments[0])"
    wait_until("the view to settle", lambda: session.run(
        "const v = document.getElementById('viewport'); return v !== null && v.dataset.view === 'settled'"),
        timeout=120)
    # Its last frame on the screen.
    session.run("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(null))))")
    png = session.cmd("GET", "/screenshot")
    with open(shot, "wb") as f:
        f.write(base64.b64decode(png))
    extent = session.run(script, png)
    extent["toolbarBottom"] = session.run("return document.getElementById('toolbar').getBoundingClientRect().bottom")
    return extent


def wholly_in_view(extent):
    return (extent["count"] > 0 and extent["left"] >= 2 and extent["right"] <= extent["width"] - 2 and
            extent["top"] >= extent["toolbarBottom"] + 2 and extent["bottom"] <= extent["height"] - 2)


def scenario_placed_preview(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_page(session)
        os.makedirs(args.artifacts, exist_ok=True)
        obj = write_red_box_obj(os.path.join(env.root, "box"), (3, 8, 3))
        glb_job = wait_for_ready_job(session, {"input": obj, "to": "glb", "format": "obj", "params": {}}, timeout=120)
        anchor = {"anchor_lon": 116.39, "anchor_lat": 39.9, "anchor_alt": 50}
        tiles_job = wait_for_ready_job(session, {"input": obj, "to": "3dtiles", "format": "obj", "params": anchor},
                                       timeout=120)
        with open(os.path.join(job_output(env, tiles_job), "tileset.json")) as f:
            origin = json.load(f)["root"].get("transform", [0] * 16)[12:15]
        check(abs(sum(v * v for v in origin) ** 0.5 - 6.37e6) < 1e5,
              "the engine placed the tile set on the globe at %r" % (origin,))

        shown = show_preview(session, "job=%s&format=glb" % glb_job)
        check(shown[1] == "1 个内容" and shown[5] == [], "the glb is shown: %r" % (shown[:6],))
        alone = model_on_screen(session, os.path.join(args.artifacts, "placed-preview-glb.png"))
        shown = show_preview(session, "job=%s&format=3dtiles" % tiles_job)
        check(shown[1].endswith("个内容") and "失败" not in shown[1] and shown[5] == [],
              "the placed tile set is shown: %r" % (shown[:6],))
        placed = model_on_screen(session, os.path.join(args.artifacts, "placed-preview-3dtiles.png"))

        # 8 m up against 3 m across, seen from above at a slant: taller than wide on the screen.
        check(alone["bottom"] - alone["top"] > 1.5 * (alone["right"] - alone["left"]),
              "the glb stands upright: %r" % alone)
        check(all(abs(placed[side] - alone[side]) <= 3 for side in ("left", "top", "right", "bottom")),
              "the tile set stands as the glb does, up along the screen's vertical: %r against %r" % (placed, alone))
        check(wholly_in_view(placed), "the fitted tile set is wholly in view: %r" % placed)

        # The view turned by a drag, then "适配视图".
        mouse(session, [("move", 640, 450), ("down",), ("move", 560, 400), ("move", 440, 330), ("up",)])
        turned = model_on_screen(session, os.path.join(args.artifacts, "placed-preview-turned.png"))
        check(turned != placed, "the drag turned the view: %r" % turned)
        click_element(session, "#reset-view")
        refitted = model_on_screen(session, os.path.join(args.artifacts, "placed-preview-refitted.png"))
        check(all(abs(refitted[side] - placed[side]) <= 3 for side in ("left", "top", "right", "bottom")) and
              wholly_in_view(refitted), "after 适配视图 the tile set is back, wholly in view: %r" % refitted)
        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def gltf_inputs(env, args):
    """The engine tests' compressed and textured glb inputs, written by the fixtures program: {name: path}."""
    folder = os.path.join(env.root, "gltf-inputs")
    said = subprocess.run([args.fixtures, folder], check=True, stdout=subprocess.PIPE).stdout.decode()
    return dict(line.split(" ", 1) for line in said.splitlines())


def scenario_gltf_previews(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_page(session)
        os.makedirs(args.artifacts, exist_ok=True)
        inputs = gltf_inputs(env, args)
        obj = write_textured_obj(os.path.join(env.root, "mesh"))
        # [input, its format, target, what the engine's result holds, whether its red texture shows]
        cases = [
            (obj, "obj", "gltf", b"data:application/octet-stream;base64,", True),
            (inputs["textured"], "glb", "gltf", b"data:application/octet-stream;base64,", False),
            (inputs["draco-triangle"], "glb", "glb", b"KHR_draco_mesh_compression", False),
            (inputs["draco-triangle"], "glb", "gltf", b"KHR_draco_mesh_compression", False),
            (inputs["draco-quad"], "glb", "gltf", b"KHR_draco_mesh_compression", False),
        ]
        for source, source_format, target, held, red in cases:
            what = "%s as %s" % (os.path.basename(source), target)
            job = wait_for_ready_job(session, {"input": source, "to": target, "format": source_format, "params": {}},
                                     timeout=120)
            with open(job_output(env, job), "rb") as f:
                check(held in f.read(), "the engine's %s holds %r" % (what, held))
            shown = show_preview(session, "job=%s&format=%s" % (job, target))
            check(shown[1] == "1 个内容" and shown[3] and shown[6], "%s is shown: %r" % (what, shown[:5]))
            check(shown[5] == [], "no policy violation showing %s: %r" % (what, shown[5]))
            if red:
                seen = model_on_screen(session, os.path.join(args.artifacts, "gltf-preview-textured.png"))
                check(seen["count"] > 0, "the texture of %s shows: %r" % (what, seen))

        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def scenario_batch_card(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_graph(session)
        model = os.path.join(env.root, "fixtures", "triangle.glb")
        small = triangle_job_files(env, model)
        slow = os.path.join(env.root, "slow.obj")
        with open(slow, "w") as f:
            f.write("o slow\n")
        gate = os.path.join(env.root, "gate")
        # Two sources on the default target; the second one's engine waits for the gate.
        session.run("""
          const [small, slow, model, gate] = arguments;
          const target = addNode('glb', 460, 160);
          [[small, {}], [slow, {gate}]].forEach(([path, extra], i) => {
            const source = addNode('obj', 100, 80 + i * 170);
            source.connect(0, target, 0);
            source.fileId = path;
            source.fileName = path.split('/').pop();
            Object.assign(source.params, {__server_path: path, output: 'copy', copy_from: model}, extra);
          });
          CANVAS.processNodeSelected(target);
          return null;""", small, slow, model, gate)
        wait_until("the run button", lambda: session.run("""
          const b = document.querySelector('#panel .run-button'); return b && !b.disabled;"""))
        click_element(session, "#panel .run-button")
        card = """
          const summary = document.querySelector('#panel .batch-summary');
          return summary && [summary.textContent, [...document.querySelectorAll('#panel .batch-line')].length,
                             [...document.querySelectorAll('#panel button')].map((b) => b.textContent)];"""
        running = wait_until("the first input's end", lambda: session.run(card), timeout=120)
        check(not os.path.exists(gate), "the second input still runs")
        check(running[0] == "… 1/2 个任务已结束，其余进行中" and running[1] == 1 and "保存全部到本地" not in running[2],
              "while the second input runs, the card counts against the whole batch: %r" % (running,))
        save_screenshot(session, args, "batch-card-running.png")
        with open(gate, "w"):
            pass
        ended = wait_until("the batch's end", lambda: (lambda c: c if c and c[1] == 2 else None)(session.run(card)),
                           timeout=120)
        check(ended[0] == "✓ 2/2 个任务完成" and "保存全部到本地" in ended[2], "the ended batch: %r" % (ended,))
        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def run_in_page(session, source_format, target_format, path, x):
    """Places a source with its input and a linked target, runs the target from its panel's button as a
    person would, and answers the panel's card once the run has ended: [title, text]."""
    session.run("""
      const [from, to, path, x] = arguments;
      const source = addNode(from, x, 160);
      const target = addNode(to, x + 360, 160);
      source.connect(0, target, 0);
      source.fileId = path;
      source.fileName = path.split('/').pop();
      source.params.__server_path = path;
      renderPanel(target);
      return null;""", source_format, target_format, path, x)
    wait_until("the run button", lambda: session.run("""
      const b = document.querySelector('#panel .run-button'); return b && !b.disabled;"""))
    return run_shown_target(session)[:2]


def run_shown_target(session):
    """Runs the shown target from its panel's button and answers, once the run has ended, its card
    [title, text], the panel's buttons and the log's newest lines."""
    click_element(session, "#panel .run-button")
    return wait_until("the run", lambda: session.run("""
      const card = document.querySelector('#panel .result-card, #panel .error-card');
      const running = document.querySelector('#panel .run-button');
      if (!card || !running || running.textContent !== '运行转换') return null;
      const detail = card.querySelector('.result-detail');
      const rest = [[...document.querySelectorAll('#panel button')].map((b) => b.textContent),
                    [...document.querySelectorAll('#log-list li')].slice(0, 3).map((li) => li.textContent).join('\\n')];
      return (card.classList.contains('error-card')
        ? ['转换失败', card.textContent.replace(/^转换失败/, '')]
        : [card.querySelector('.result-title').textContent, detail.innerText]).concat(rest);"""), timeout=180)


def choose_input_of_shown_target(session, path):
    """Gives the shown target's source a new input as the file dialog hands one over, and answers the panel
    as drawn then: [its text, whether it holds a card, its buttons]."""
    session.run("""
      const target = SELECTED_NODE;
      const source = GRAPH.getNodeById(GRAPH.links[target.inputs[0].link].origin_id);
      source.fileId = arguments[0];
      source.fileName = arguments[0].split('/').pop();
      source.params.__server_path = arguments[0];
      return null;""", path)
    return session.run("""
      const panel = document.getElementById('panel');
      return [panel.innerText, Boolean(panel.querySelector('.result-card, .error-card, .batch-line')),
              [...panel.querySelectorAll('button')].map((b) => b.textContent)];""")


def history_cards(session):
    """The task history's cards: [title, meta without its time, description, buttons]."""
    click_element(session, "#btn-history")
    return wait_until("the history", lambda: session.run("""
      const cards = [...document.querySelectorAll('#gallery-grid .history-card')];
      return cards.length ? cards.map((c) => [c.querySelector('.history-title').textContent,
        c.querySelector('.history-meta').textContent.replace(/ · [^·]*$/, ''),
        c.querySelector('.history-description') ? c.querySelector('.history-description').textContent : null,
        [...c.querySelectorAll('button')].map((b) => b.textContent)]) : null;"""))


def scenario_result_cards(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_graph(session)
        # A one-layer shapefile, written by the engine itself from a GeoJSON.
        geojson = os.path.join(env.root, "roads.geojson")
        with open(geojson, "w", encoding="utf-8") as f:
            json.dump({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {"name": "长江"},
                       "geometry": {"type": "LineString", "coordinates": [[100, 30], [110, 31]]}}]}, f,
                      ensure_ascii=False)
        shp_job = wait_for_ready_job(session, {"input": geojson, "to": "shp", "format": "geojson", "params": {}},
                                     timeout=120)
        written = job_output(env, shp_job)
        shape = os.path.join(env.root, "shape")
        os.makedirs(shape)
        stem = os.path.splitext(os.path.basename(written))[0]
        for name in os.listdir(os.path.dirname(written)):
            if os.path.splitext(name)[0] == stem:
                with open(os.path.join(os.path.dirname(written), name), "rb") as r, \
                        open(os.path.join(shape, "roads" + os.path.splitext(name)[1]), "wb") as w:
                    w.write(r.read())
        shp = os.path.join(shape, "roads.shp")
        check(os.path.isfile(shp) and os.path.isfile(os.path.join(shape, "roads.dbf")), "the engine wrote a shapefile")

        card = run_in_page(session, "shp", "kml", shp, 100)
        check(card[0] == "✓ 转换成功" and " · 1 个要素 · 1 个图层\n耗时 " in card[1],
              "the KML card counts the shapefile's feature and its layer: %r" % (card,))
        elapsed = card[1].split("耗时 ")[1]
        latin = [c for c in card[1].replace(" KB", "") if c.isascii() and c.isalpha()]
        check(elapsed != "0s" and latin == ["s"],
              "every word of the card is the page's, and the time is never 0s: %r" % (card,))
        save_screenshot(session, args, "result-card-kml.png")

        obj = write_red_box_obj(os.path.join(env.root, "box"), (3, 8, 3))
        card = run_in_page(session, "obj", "glb", obj, 100)
        lines = card[1].split("\n")
        check(card[0] == "✓ 转换成功" and lines[0].endswith(" KB") and lines[1].startswith("耗时 ") and
              "tiles" not in card[1] and "瓦片" not in card[1] and "layers" not in card[1],
              "the glb card shows its size and time, no tile count: %r" % (card,))
        # Another input on the same source: the card of the first one goes, its save with it.
        other = os.path.join(env.root, "tall", "tall.obj")
        os.rename(write_red_box_obj(os.path.join(env.root, "tall"), (2, 20, 2)), other)
        panel = choose_input_of_shown_target(session, other)
        check("tall.obj" in panel[0] and not panel[1] and not any("保存" in b for b in panel[2]),
              "a new input leaves no card of the old one: %r" % (panel,))
        again = run_shown_target(session)
        check(again[0] == "✓ 转换成功" and any("保存" in b for b in again[2]) and "✓ tall.obj 完成" in again[3],
              "its own run shows its own result: %r" % (again,))

        notes = os.path.join(env.root, "notes.txt")
        with open(notes, "w") as f:
            f.write("shopping list\n")
        card = run_in_page(session, "obj", "glb", notes, 100)
        reason = "输入 notes.txt 不是 obj 格式的文件（扩展名为 .txt）"
        check(card == ["转换失败", reason], "the failed card says why, in the page's words: %r" % (card,))
        panel = choose_input_of_shown_target(session, obj)
        check("box.obj" in panel[0] and not panel[1] and reason not in panel[0],
              "a new input leaves no failure of the old one: %r" % (panel,))
        save_screenshot(session, args, "result-card-failed.png")

        # What a person trips over most, from the engine itself, in the page's words.
        damaged = os.path.join(env.root, "damaged")
        os.makedirs(damaged)
        with open(os.path.join(damaged, "roads.geojson"), "w") as f:
            f.write('{"type": "FeatureCollection", "features": [')
        with open(os.path.join(damaged, "city.glb"), "wb") as f:
            f.write(b"glTF" + struct.pack("<II", 2, 4696) + bytes(888))
        for name in os.listdir(shape):
            if not name.endswith(".shx"):
                with open(os.path.join(shape, name), "rb") as r, open(os.path.join(damaged, name), "wb") as w:
                    w.write(r.read())
        for source_format, target_format, name, said in [
                ("geojson", "kml", "roads.geojson", "无法按 GeoJSON 读取 roads.geojson："),
                ("glb", "3dtiles", "city.glb", "glb 文件不完整：文件头声明 4696 字节，文件实际只有 900 字节"),
                ("shp", "kml", "roads.shp", "shapefile roads.shp 缺少其 .shx 索引文件")]:
            card = run_in_page(session, source_format, target_format, os.path.join(damaged, name), 100)
            check(card[0] == "转换失败" and card[1].startswith(said) and "引擎报错" not in card[1],
                  "the engine's failure for %s in the page's words: %r" % (name, card))

        empty = os.path.join(env.root, "empty.obj")
        with open(empty, "w") as f:
            f.write("# no faces here\nv 0 0 0\n")
        card = run_in_page(session, "obj", "glb", empty, 100)
        check(card == ["转换失败", "无法读取 obj 输入：文件中没有面"], "an OBJ without faces says so: %r" % (card,))

        cards = history_cards(session)
        by_title = {c[0]: c for c in cards}
        check(by_title["notes.txt"][1] == reason and by_title["notes.txt"][3] == ["重试"],
              "the history line of the failed job says why: %r" % (by_title["notes.txt"],))
        check(by_title["roads.shp"][2:] == ["应用私有产物，登录后可保存", ["保存到本地"]],
              "the KML result is offered no preview: %r" % (by_title["roads.shp"],))
        check(by_title["box.obj"][3] == ["预览", "保存到本地"], "the glb result is: %r" % (by_title["box.obj"],))
        violations = session.run("return window.__yeltPolicyViolations.slice()")
        check(violations == [], "no policy violation on the way: %r" % (violations,))
        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def graph_point_script():
    """A JavaScript helper turning a point of the graph into the page's client coordinates."""
    return """
      const toClient = ([x, y]) => {
        const r = CANVAS.canvas.getBoundingClientRect();
        return [Math.round(r.left + (x + CANVAS.ds.offset[0]) * CANVAS.ds.scale),
                Math.round(r.top + (y + CANVAS.ds.offset[1]) * CANVAS.ds.scale)];
      };
      const byFormat = (name) => GRAPH._nodes.find((n) => n.format && n.format.name === name && n !== DEFAULT_OUTPUT_NODE);"""


def mouse(session, steps):
    """One pointer gesture of the WebDriver mouse: steps of ("move", x, y), ("down",) and ("up",), the
    button after "down" or "up" when it is not the main one (2: the right one)."""
    actions = []
    for step in steps:
        if step[0] == "move":
            actions.append({"type": "pointerMove", "duration": 50, "x": step[1], "y": step[2], "origin": "viewport"})
        else:
            actions.append({"type": "pointer" + step[0].capitalize(), "button": step[1] if len(step) > 1 else 0})
    session.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                  "parameters": {"pointerType": "mouse"}, "actions": actions}]})
    session.cmd("DELETE", "/actions")


def click_element(session, selector):
    found = session.cmd("POST", "/element", {"using": "css selector", "value": selector})
    session.cmd("POST", "/element/%s/click" % found[ELEMENT_KEY], {})


def scenario_workbench(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_page(session)
        tiles = wait_until("the format library", lambda: session.run("""
          const tiles = [...document.querySelectorAll('#library .format-tile')];
          return tiles.length ? tiles.map((t) => t.parentElement.id + ' ' + t.dataset.format) : null;"""))
        check(sorted(tiles) == ["source-formats obj", "target-formats 3dtiles", "target-formats glb"],
              "the library offers the test engine's directions: %r" % tiles)
        start = session.run("""return [[...document.querySelectorAll('#log-list li')].map((li) => li.textContent),
            DEFAULT_OUTPUT_NODE && DEFAULT_OUTPUT_NODE.format.name, window.__yeltPolicyViolations.slice()]""")
        check(any(line.endswith("就绪 · 3 格式 · 2 转换路径") for line in start[0]) and start[1] == "3dtiles",
              "the catalog was read and the default target placed: %r" % (start[:2],))
        check(start[2] == [], "the workbench loaded without a policy violation: %r" % (start[2],))
        policy = session.run("""return fetch('index.html').then((r) => r.headers.get('Content-Security-Policy'))""")
        check("unsafe-eval" not in policy and "unsafe-inline" not in policy, "the page's policy allows no eval: " + policy)

        # Tiles dragged onto the graph with the real mouse, the same one twice in a row: a node each time,
        # and no tile left marked as dragged.
        before = session.run("return GRAPH._nodes.length")
        for i, (side, name) in enumerate([("source", "obj"), ("source", "obj"), ("target", "glb")]):
            x0, y0 = session.run("""
              const r = document.querySelector(arguments[0]).getBoundingClientRect();
              return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""",
                                 "#%s-formats .format-tile[data-format='%s']" % (side, name))
            x1, y1 = session.run("""
              const r = CANVAS.canvas.getBoundingClientRect();
              return [Math.round(r.left + 80 + 60 * arguments[0]), Math.round(r.top + 80)];""", i)
            mouse(session, [("move", x0, y0), ("down",), ("move", x0 + 10, y0 + 5), ("move", (x0 + x1) // 2, y1),
                            ("move", x1, y1), ("up",)])
            added = wait_until("the dropped node", lambda: session.run("""
              return GRAPH._nodes.length === arguments[0] ? GRAPH._nodes[arguments[0] - 1].format.name : null;""",
                                                                      before + i + 1), timeout=10)
            check(added == name, "drag %d of the %s tile added a node" % (i + 1, name))
        left = session.run("""
          const dragged = GRAPH._nodes.slice(arguments[0]);
          dragged.forEach((n) => GRAPH.remove(n));
          return [document.querySelectorAll('.format-tile.dragging').length, String(window.getSelection())];""",
                           before)
        check(left == [0, ""], "no tile stays dragged and no text is selected: %r" % (left,))

        # A source and a target from the library, by clicks on their tiles.
        click_element(session, "#source-formats .format-tile[data-format='obj']")
        click_element(session, "#target-formats .format-tile[data-format='glb']")
        nodes = wait_until("the two nodes", lambda: session.run(
            "return GRAPH._nodes.length === 3 ? GRAPH._nodes.map((n) => n.format.name) : null"))
        check(sorted(nodes) == ["3dtiles", "glb", "obj"], "two nodes added from the library: %r" % nodes)

        # The mouse draws a link from the source's output to the target's input.
        ends = session.run(graph_point_script() + """
          return [toClient(byFormat('obj').getConnectionPos(false, 0)), toClient(byFormat('glb').getConnectionPos(true, 0))];""")
        (x0, y0), (x1, y1) = ends
        mouse(session, [("move", x0, y0), ("down",), ("move", (x0 + x1) // 2, (y0 + y1) // 2), ("move", x1, y1), ("up",)])
        linked = wait_until("the link", lambda: session.run(graph_point_script() + """
          const links = Object.values(GRAPH.links).filter(Boolean);
          return links.length === 1 ? [GRAPH.getNodeById(links[0].origin_id).format.name,
                                       GRAPH.getNodeById(links[0].target_id).format.name] : null;"""))
        check(linked == ["obj", "glb"], "the mouse linked obj to glb: %r" % linked)

        # The input as the file dialog would choose it; the test engine copies a model as its output.
        source = os.path.join(env.root, "in.obj")
        with open(source, "w") as f:
            f.write("o triangle\n")
        model = os.path.join(env.root, "triangle.glb")
        with open(model, "wb") as f:
            f.write(triangle_glb())
        session.run(graph_point_script() + """
          const node = byFormat('obj');
          node.fileId = arguments[0];
          node.fileName = 'in.obj';
          Object.assign(node.params, { __server_path: arguments[0], output: 'copy', copy_from: arguments[1] });
          return null;""", source, model)
        # A click on the target shows its panel; its button runs the conversion through the bridge.
        centre = session.run(graph_point_script() + """
          const t = byFormat('glb');
          return toClient([t.pos[0] + t.size[0] / 2, t.pos[1] + t.size[1] / 2]);""")
        mouse(session, [("move", centre[0], centre[1]), ("down",), ("up",)])
        ready = wait_until("the target's panel", lambda: session.run("""
          const b = document.querySelector('#panel .run-button');
          return b && !b.disabled ? b.textContent : null;"""))
        check(ready == "运行转换", "the selected target offers its run: %r" % ready)
        click_element(session, "#panel .run-button")
        result = wait_until("the run", lambda: session.run("""
          const p = document.getElementById('panel').innerText;
          return p.includes('✓ 转换成功') || p.includes('转换失败') ? p : null;"""), timeout=60)
        check("✓ 转换成功" in result and "保存转换产物到本地" in result, "the conversion ran: %r" % result)
        shown = session.run("""return [document.getElementById('preview-frame').getAttribute('src'),
            [...document.querySelectorAll('#log-list li')].map((li) => li.textContent)]""")
        check(shown[0].startswith("./preview/index.html?job=") and shown[0].endswith("&format=glb"),
              "the glb result opened the preview pane: %r" % shown[0])
        check(any("✓ in.obj 完成 (" in line for line in shown[1]), "the run's line is logged: %r" % shown[1][:4])
        job_id = shown[0].split("job=")[1].split("&")[0]
        check(stored_value(env, "SELECT status FROM jobs WHERE job_id=?", job_id) == "ready",
              "job %s is ready in the store" % job_id)

        os.makedirs(args.artifacts, exist_ok=True)
        shot = os.path.join(args.artifacts, "workbench.png")
        with open(shot, "wb") as f:
            f.write(base64.b64decode(session.cmd("GET", "/screenshot")))
        check(os.path.getsize(shot) > 1000, "screenshot of the workbench written to " + shot)
        print("workbench screenshot:", shot, flush=True)

        # "↗ 弹出" opens the preview in a second window of the program, under the same policy and schemes.
        main_window = session.cmd("GET", "/window")
        click_element(session, "#btn-preview-popout")
        handles = wait_until("the preview window", lambda: (lambda h: h if len(h) == 2 else None)(
            session.cmd("GET", "/window/handles")))
        session.cmd("POST", "/window", {"handle": [h for h in handles if h != main_window][0]})
        status = wait_until("the preview in its window", lambda: session.run(
            "const s = document.getElementById('status');"
            "return s && s.textContent !== '正在准备' && !s.textContent.startsWith('读取内容') ? s.textContent : null"),
            timeout=60)
        popped = session.run("""return [location.href, document.title, window.__yeltPolicyViolations.slice(),
            typeof window.__YELT__]""")
        check(status == "1 个内容" and popped[0] == shown[0].replace("./", "yelt-app://workbench/"),
              "the preview window shows the result: %r %r" % (status, popped[0]))
        check(popped[2] == [] and popped[3] == "undefined",
              "the preview window keeps the policy and gets no command bridge: %r" % (popped[2:],))
        shot = os.path.join(args.artifacts, "preview-window.png")
        with open(shot, "wb") as f:
            f.write(base64.b64decode(session.cmd("GET", "/screenshot")))
        check(os.path.getsize(shot) > 1000, "screenshot of the preview window written to " + shot)
        session.cmd("POST", "/window", {"handle": main_window})

        # The task history lists the job.
        click_element(session, "#btn-history")
        card = wait_until("the history card", lambda: session.run("""
          const c = [...document.querySelectorAll('#gallery-grid .history-card')];
          return c.length ? c.map((e) => [e.querySelector('.history-heading').textContent,
                                          e.querySelector('.history-title').textContent,
                                          [...e.querySelectorAll('button')].map((b) => b.textContent)]) : null;"""))
        check(card == [["OBJ → GLB", "in.obj", ["预览", "保存到本地"]]], "the task history shows the job: %r" % card)
        violations = session.run("return window.__yeltPolicyViolations.slice()")
        check(violations == [], "no policy violation on the way: %r" % (violations,))
        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def newest_request(env):
    """The request of the newest job in the program's store, or None."""
    db = sqlite3.connect(os.path.join(env.data_dir, "jobs.sqlite3"), timeout=10)
    try:
        row = db.execute("SELECT request_json FROM jobs ORDER BY rowid DESC LIMIT 1").fetchone()
        return row[0] if row else None
    finally:
        db.close()


def run_lines(session):
    return session.run("return [...document.querySelectorAll('#log-list li')].filter((li) => li.textContent.includes('▶ ')).length")


def scenario_panel_clicks(env, args):
    session = Session(env.port, args.app)
    person = None
    try:
        wait_for_graph(session)
        source = os.path.join(env.root, "in.obj")
        with open(source, "w") as f:
            f.write("o triangle\n")
        # The test engine fails these runs at once: what counts here is that they start.
        session.run("""
          const source = addNode('obj', 100, 160);
          source.connect(0, DEFAULT_OUTPUT_NODE, 0);
          source.fileId = arguments[0];
          source.fileName = 'in.obj';
          Object.assign(source.params, { __server_path: arguments[0], fail_unless_exists: arguments[0] + '.missing' });
          GRAPH._nodes.forEach((n) => { n.pos[1] = 160; });
          SELECTED_NODE = DEFAULT_OUTPUT_NODE;
          renderPanel(DEFAULT_OUTPUT_NODE);
          return null;""", source)
        wait_until("the target's panel", lambda: session.run("""
          const b = document.querySelector('#panel .run-button'); return b && !b.disabled;"""))
        person = person_at_page(session, env.env["DISPLAY"])
        lon, lat, run = '#panel [data-param="anchor_lon"]', '#panel [data-param="anchor_lat"]', "#panel .run-button"

        # Half of a pair: the panel holds the run back and says why, and a click on the button starts nothing.
        events = press_and_release(session, person, lon)
        person.type("116.39")
        shown = wait_until("the field's value", lambda: session.run("""
          const [lon, run, problems] = arguments;
          const field = document.querySelector(lon);
          return field.value === '116.39' ? [document.activeElement === field, document.querySelector(run).textContent,
            document.querySelector(problems).textContent, document.querySelector(run).disabled] : null;""",
                                                                   lon, run, "#panel .param-problems"))
        check(shown == [True, "⚠ 参数有误", "锚点经度：须与锚点纬度同时填写", True],
              "only 锚点经度 given: the run waits, and the panel says why: %r" % (shown,))
        events = press_and_release(session, person, run)
        check(run_lines(session) == 0, "a click on the held-back run starts nothing: %r" % (events,))

        # The other half typed, then one press and release on the button as drawn: the run starts.
        events = press_and_release(session, person, lat)
        focused = session.run("return document.activeElement.dataset.param || null")
        check(focused == "anchor_lat", "the first click after typing moves into the next field: %r %r" % (focused, events))
        person.type("39.9")
        wait_until("the field's value", lambda: session.run(
            "return document.querySelector(arguments[0]).value === '39.9'", lat))
        check(session.run("return [document.querySelector(arguments[0]).textContent, document.querySelector("
                          "'#panel .param-problems').hidden]", run) == ["运行转换", True],
              "with both halves the run is offered")
        events = press_and_release(session, person, run)
        check(["click", "运行转换"] in events, "the first click after typing reaches the button: %r" % (events,))
        wait_until("the run to start", lambda: run_lines(session) == 1, timeout=10)
        check(True, "one click ran the conversion")
        sent = wait_until("the run's job", lambda: newest_request(env))
        check('"anchor_lat":39.9' in sent.replace(" ", "") and '"anchor_lon":116.39' in sent.replace(" ", ""),
              "the run sent both halves: %r" % (sent,))

        # After an edit, the other controls of the panel take their first click too: a checkbox.
        wait_until("the run to end", lambda: session.run(
            "return document.querySelector(arguments[0]).textContent === '运行转换'", run), timeout=60)
        events = press_and_release(session, person, lon)
        person.type("1")
        events = press_and_release(session, person, '#panel [data-param="use_draco"]')
        checked = session.run("return [document.querySelector('#panel [data-param=\"use_draco\"]').checked, "
                              "DEFAULT_OUTPUT_NODE.params.use_draco]")
        check(checked == [True, True], "the first click after typing ticks the box: %r %r" % (checked, events))
        violations = session.run("return window.__yeltPolicyViolations.slice()")
        check(violations == [], "no policy violation on the way: %r" % (violations,))
        session.cmd("DELETE", "/window")
    finally:
        if person:
            person.close()
        session.delete()


def open_script_dialog(env, session, main_window, script):
    """Runs `script` in the page after this call returns and answers the dialog window it opens. The page waits on
    the dialog from then on, so nothing here talks to the page until the dialog has gone."""
    session.run("setTimeout(() => { window.__dialogDone = false; " + script + "; window.__dialogDone = true; }, 0);"
                " return null")
    display = env.env["DISPLAY"]
    dialog = wait_until("the dialog window", lambda: next(
        (w for w in x11_toplevels(display) if w[5] != main_window and w[8]), None), timeout=60)
    others = [w[0] for w in x11_toplevels(display) if w[0].startswith("JavaScript")]
    check(dialog[0] == TITLE and not others, "the dialog carries the program's title: %r" % (dialog[0],))
    check(dialog[6] == main_window and dialog[7], "the dialog is modal to the program's window: %r" % (dialog[6:8],))
    return dialog[5]


def wait_dialog_closed(env, window):
    wait_until("the dialog to close", lambda: all(w[5] != window for w in x11_toplevels(env.env["DISPLAY"])),
               timeout=60)


def scenario_script_dialog(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_graph(session)
        windows = [w for w in x11_toplevels(env.env["DISPLAY"]) if w[0] == TITLE]
        check(len(windows) == 1, "one window before any dialog: %r" % (windows,))
        main_window = windows[0][5]
        display = env.env["DISPLAY"]
        count = "return window.__dialogDone === true ? GRAPH._nodes.length : null"

        # "清空画布" asks first; closing the question keeps the graph.
        session.run("addNode('obj', 200, 200); return null")
        dialog = open_script_dialog(env, session, main_window, "document.getElementById('btn-clear').click()")
        x11_close_window(display, None, window=dialog)
        wait_dialog_closed(env, dialog)
        nodes = wait_until("the page to run on", lambda: session.run(count), timeout=60)
        check(nodes == 2, "closing the question answered no: the graph kept its %d nodes" % nodes)

        # Return on the question answers yes: the canvas is cleared to its default target.
        dialog = open_script_dialog(env, session, main_window, "document.getElementById('btn-clear').click()")
        x11_press_return(display, dialog)
        wait_dialog_closed(env, dialog)
        nodes = wait_until("the page to run on", lambda: session.run(count), timeout=60)
        check(nodes == 1, "Return answered yes: the canvas was cleared (%d node left)" % nodes)

        # A prompt answers its text.
        dialog = open_script_dialog(env, session, main_window, "window.__answer = prompt('名称', 'model.glb')")
        x11_press_return(display, dialog)
        wait_dialog_closed(env, dialog)
        answer = wait_until("the page to run on", lambda: session.run(
            "return window.__dialogDone === true ? [window.__answer] : null"), timeout=60)
        check(answer == ["model.glb"], "the prompt answered its text: %r" % (answer,))
    finally:
        session.delete()


def scenario_file_dialogs(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_page(session)
        display = env.env["DISPLAY"]
        windows = [w for w in x11_toplevels(display) if w[0] == TITLE]
        check(len(windows) == 1, "one window before any dialog: %r" % (windows,))
        main_window = windows[0][5]
        title = "选择输入数据文件"
        pick = """
          window.__picks = window.__picks || [];
          window.__YELT__.core.invoke('pick_input_path', { directory: false, extensions: ['obj'] }).then(
            (v) => window.__picks.push(['ok', v]), (e) => window.__picks.push(['err', String(e)]));
          return null;"""

        # Two clicks on the input zone, one right after the other.
        session.run(pick)
        session.run(pick)
        dialog = wait_until("the file dialog", lambda: next(
            (w for w in x11_toplevels(display) if w[0] == title and w[8]), None), timeout=60)
        check(dialog[6] == main_window and dialog[7], "the dialog is modal to the program's window: %r" % (dialog[6:8],))
        answers = wait_until("the second request's answer", lambda: session.run(
            "return window.__picks.length ? window.__picks.slice() : null"), timeout=60)
        check(answers == [["ok", None]], "the second request opened no dialog and answered as cancelled: %r" % answers)
        dialogs = [w for w in x11_toplevels(display) if w[0] == title]
        check(len(dialogs) == 1, "one dialog at a time: %r" % (dialogs,))

        x11_close_window(display, None, window=dialog[5])
        wait_dialog_closed(env, dialog[5])
        answers = wait_until("the first request's answer", lambda: session.run(
            "return window.__picks.length === 2 ? window.__picks.slice() : null"), timeout=60)
        check(answers == [["ok", None], ["ok", None]], "closing the dialog answered its own request: %r" % answers)

        # With the dialog gone, the next request opens one again.
        session.run(pick)
        dialog = wait_until("the next file dialog", lambda: next(
            (w for w in x11_toplevels(display) if w[0] == title and w[8]), None), timeout=60)
        x11_close_window(display, None, window=dialog[5])
        wait_until("its answer", lambda: session.run("return window.__picks.length === 3"), timeout=60)
        check(True, "a later request opened its own dialog")
        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def start_login_service(env, args):
    """The real login service for the program, as `make run` starts it; answers its process."""
    service = subprocess.Popen([args.login_service, "--state-dir", os.path.join(env.root, "login-state")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env.env)
    line = service.stdout.readline().decode()
    check(line.startswith("yelt-login-service listening on http://127.0.0.1:"), "the login service started: %r" % line)
    env.env["YELT_AUTH_BROKER_URL"] = line.split()[-1]
    stand_in_opener(env)
    return service


def stand_in_opener(env):
    """The program opens the browser with xdg-open: a stand-in writes down what it was given."""
    opener_dir = os.path.join(env.root, "opener")
    os.makedirs(opener_dir)
    with open(os.path.join(opener_dir, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s/opened'\n" % opener_dir)
    os.chmod(os.path.join(opener_dir, "xdg-open"), 0o755)
    env.env["PATH"] = opener_dir + ":" + env.env.get("PATH", "/usr/bin:/bin")
    env.opened_log = os.path.join(opener_dir, "opened")


def browser_signs_in(env, args):
    """What the person does in Debian's chromium: open the page the program handed its opener, confirm there."""
    check(wait_until("the browser", lambda: os.path.exists(env.opened_log)), "the program opened a browser")
    with open(env.opened_log) as f:
        page_path = f.read().split("\n")[0]
    with open(page_path, encoding="utf-8") as f:
        forwarding = f.read()
    start = forwarding.index('<a href="') + len('<a href="')
    address = forwarding[start:forwarding.index('"', start)].replace("&amp;", "&")
    service = env.env.get("YELT_AUTH_BROKER_URL") or "http://127.0.0.1:"
    check(address.startswith(service) and "/desktop/login/start?" in address,
          "the forwarding page leads to the login service: " + address.split("?")[0])
    callback = urllib.parse.parse_qs(urllib.parse.urlparse(address).query)["redirect_uri"][0]
    check(callback.startswith("http://127.0.0.1:") and callback.endswith("/callback"), "a loopback callback")
    browser_env = dict(env.env, SIGN_IN_PAGE=page_path, SIGN_IN_BUTTON="确认登录", SIGN_IN_STOP_AT=callback,
                       YELT_NODE_MODULES=args.node_modules)
    run = subprocess.run([args.node, args.browser_script], env=browser_env, capture_output=True, text=True,
                         timeout=150)
    shown = json.loads(run.stdout.strip().splitlines()[-1]) if run.stdout.strip() else {}
    check(run.returncode == 0 and shown.get("address") == callback and shown.get("error") is None,
          "the browser was sent back to the program: %r %r" % (shown, run.stderr[-2000:]))
    check("登录完成" in shown.get("text", ""), "the program's callback finished the sign-in: %r" % shown)
    return pwd.getpwuid(os.geteuid()).pw_name


def scenario_sign_in_save(env, args):
    session = Session(env.port, args.app)
    try:
        wait_for_page(session)
        model = os.path.join(env.root, "triangle.glb")
        source = triangle_job_files(env, model)
        job = wait_for_ready_job(session, {"input": source, "to": "glb", "format": "obj",
                                           "params": {"output": "copy", "copy_from": model}})
        destination = os.path.join(env.root, "chosen folder", "city.glb")
        request = {"request": {"job_id": job, "destination": destination, "overwrite": False}}
        refused = session.run(invoke_script(), "export_artifact", request)
        check(refused[0] == "err" and refused[2].startswith("AUTH_REQUIRED"), "saving asks to sign in: %r" % refused)

        started = session.run(invoke_script(), "auth_login_start", {})
        check(started[0] == "ok", "the sign-in started: %r" % started)
        user = browser_signs_in(env, args)
        status = session.run(invoke_script(), "auth_status", {})
        check(status[0] == "ok" and status[1]["authenticated"] and status[1]["subject_id"] == "local:" + user,
              "the program is signed in: %r" % status)

        saved = session.run(invoke_script(), "export_artifact", request)
        check(saved[0] == "ok" and saved[1]["success"], "the result was saved: %r" % saved)
        with open(destination, "rb") as f, open(model, "rb") as g:
            check(f.read() == g.read(), "the saved file is the converted result")
        db = sqlite3.connect(os.path.join(env.data_dir, "jobs.sqlite3"), timeout=10)
        try:
            row = db.execute("SELECT subject_id,destination,status FROM export_events WHERE job_id=?", (job,)).fetchall()
        finally:
            db.close()
        check(row == [("local:" + user, destination, "exported")], "the export row names the signed-in user: %r" % row)
        session.run(invoke_script(), "auth_logout", {})
        session.cmd("DELETE", "/window")
    finally:
        session.delete()


# The main categories of the freedesktop menu: an entry names one of them.
MAIN_CATEGORIES = {"AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics", "Network",
                   "Office", "Science", "Settings", "System", "Utility"}


def menu_entry(prefix):
    """The installed menu entry's Exec (as a launcher splits it) and Categories."""
    with open(os.path.join(prefix, "share", "applications", "com.yelt.converter.desktop"), encoding="utf-8") as f:
        fields = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
    return shlex.split(fields["Exec"].replace("\\\\", "\\")), [c for c in fields["Categories"].split(";") if c]


def installed_files(prefix):
    """The files under an install prefix, relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), prefix)
                  for folder, _, names in os.walk(prefix) for name in names)


def install_as_reader(args, expected):
    """`cmake --install` by the unprivileged "nobody", who may read the build tree but not write in it, into a
    prefix of its own: it writes every file a full install writes (`expected`), its menu entry naming its
    program. CMake's own record of the install, install_manifest.txt, goes into the build tree: that alone may
    fail."""
    check(os.stat(args.build_dir).st_uid != 65534, "the build tree is not the other user's")
    outer = tempfile.mkdtemp(prefix="yelt-reader-install-")
    try:
        os.chmod(outer, 0o755)
        prefix = os.path.join(outer, "prefix")
        os.mkdir(prefix)
        os.chown(prefix, 65534, 65534)
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cmake", "--install",
                               args.build_dir, "--prefix", prefix], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env={"PATH": os.environ["PATH"], "HOME": outer})
        said = done.stdout.decode(errors="replace")
        failed = [line for line in said.splitlines() if line.startswith("CMake Error")]
        check(done.returncode == 0 or (len(failed) == 1 and "install_manifest.txt" in said.split("CMake Error")[1]),
              "an install by a user who may not write in the build tree fails only at CMake's own record: %s"
              % said[-2000:])
        check(installed_files(prefix) == expected, "it wrote every file of the install: %r against %r"
              % (installed_files(prefix), expected))
        check(menu_entry(prefix)[0] == [os.path.join(prefix, "bin", "diruvazavodur")],
              "that install's menu entry names its program")
    finally:
        shutil.rmtree(outer)


def install_program(env, args):
    """The program installed into a fresh prefix, checked to start from its menu entry in a session whose PATH
    does not hold the prefix: [program, login service]."""
    prefix = os.path.join(env.root, "prefix")
    subprocess.run(["cmake", "--install", args.build_dir, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    install_as_reader(args, installed_files(prefix))
    program = os.path.join(prefix, "bin", "diruvazavodur")
    exec_line, categories = menu_entry(prefix)
    check(exec_line == [program], "the menu entry runs the installed program by its full path: %r" % (exec_line,))
    main = [c for c in categories if c in MAIN_CATEGORIES]
    check(len(main) == 1, "the menu entry has one main category: %r" % (categories,))
    # Staged under DESTDIR, the entry still names the program where it will be installed.
    staged = os.path.join(env.root, "staged")
    subprocess.run(["cmake", "--install", args.build_dir, "--prefix", "/opt/yelt"], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, DESTDIR=staged))
    staged_exec = menu_entry(staged + "/opt/yelt")[0]
    check(staged_exec == ["/opt/yelt/bin/diruvazavodur"], "a staged install names the final place: %r" % (staged_exec,))
    shutil.rmtree(staged)

    # The menu starts it with the session's variables and nothing of the test's; the session's PATH lacks the prefix.
    for name in ("YELT_AUTH_BROKER_URL", "YELT_CLI_BIN"):
        env.env.pop(name, None)
    check(prefix not in env.env["PATH"], "the session's PATH does not hold the prefix")
    entry = os.path.join(prefix, "share", "applications", "com.yelt.converter.desktop")
    # The launched program keeps what it is given as output: a file, not a pipe that would hold this call.
    said = os.path.join(env.root, "launch.log")
    with open(said, "w") as out:
        launched = subprocess.run(["gio", "launch", entry], env=env.env, stdout=out, stderr=out, timeout=60)
    with open(said, errors="replace") as f:
        check(launched.returncode == 0, "the menu entry launched: %r" % (f.read()[-2000:],))
    window = wait_until("the launched program's window", lambda: next(
        (w[5] for w in x11_toplevels(env.env["DISPLAY"]) if w[0] == TITLE and w[8]), None), timeout=120)
    pid = process_of(program)
    x11_close_window(env.env["DISPLAY"], None, window=window)
    wait_until("the launched program to end", lambda: not process_alive(pid), timeout=60)
    check(True, "the program started from its menu entry showed its window and closed with it")
    return program, os.path.join(prefix, "bin", "yelt-login-service")


def service_processes(service):
    """The running processes of the login-service program `service`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) == service:
                found.append(int(pid))
        except OSError:
            pass
    return found


def prepare_installed_program(env, args):
    """Before the driver starts: the driver hands the program its own environment."""
    env.env["XDG_STATE_HOME"] = os.path.join(env.root, "state")
    env.installed = install_program(env, args)
    stand_in_opener(env)


def scenario_installed_sign_in(env, args):
    app, service = env.installed
    session = Session(env.port, app)
    try:
        wait_for_page(session)
        check(service_processes(service) == [], "no login service runs before a sign-in needs one")
        started = session.run(invoke_script(), "auth_login_start", {})
        check(started[0] == "ok", "the sign-in started: %r" % (started,))
        running = service_processes(service)
        check(len(running) == 1, "the login service installed beside the program runs: %r" % (running,))
        user = browser_signs_in(env, args)
        status = session.run(invoke_script(), "auth_status", {})
        check(status[0] == "ok" and status[1]["authenticated"] and status[1]["subject_id"] == "local:" + user,
              "the installed program is signed in: %r" % (status,))
        session.run(invoke_script(), "auth_logout", {})
        session.cmd("DELETE", "/window")
    finally:
        session.delete()
    wait_until("the login service to end with the program", lambda: not service_processes(service), timeout=60)
    check(True, "the login service ended with the program")

    # Also when the program is killed outright.
    session = Session(env.port, app)
    try:
        wait_for_page(session)
        check(session.run(invoke_script(), "auth_login_start", {})[0] == "ok", "a second sign-in started")
        check(len(service_processes(service)) == 1, "the login service runs again")
        os.kill(process_of(app), signal.SIGKILL)
        wait_until("the login service to end with the killed program", lambda: not service_processes(service),
                   timeout=60)
        check(True, "the login service ended with the killed program")
    finally:
        session.delete()

    # Where none is installed, a sign-in says at once that sign-in is not set up, in the window.
    os.remove(service)
    with open(env.opened_log) as f:
        opened = f.read()
    session = Session(env.port, app)
    try:
        wait_for_page(session)
        click_element(session, "#btn-login")
        said = wait_until("the window to say it", lambda: session.run("""
          const line = [...document.querySelectorAll('#log-list li')].find((li) => li.textContent.includes('未设置登录服务'));
          return line ? [line.className, document.getElementById('status-toast').textContent] : null;"""))
        check(said == ["err", "本机未设置登录服务，无法登录"], "sign-in is not set up, said at once: %r" % (said,))
        with open(env.opened_log) as f:
            check(f.read() == opened, "no browser was opened with nowhere to sign in")
        session.cmd("DELETE", "/window")
    finally:
        session.delete()


def scenario_startup_failure(env, args):
    os.makedirs(os.path.join(env.data_dir, "jobs.sqlite3"))  # a folder where the database file belongs
    env.env.pop("DISPLAY", None)
    result = subprocess.run([args.app], env=env.env, capture_output=True, text=True, timeout=120)
    check(result.returncode == 101, "exit status 101 (got %d; stderr %r)" % (result.returncode, result.stderr))
    check("error while building DIRUVazavodur: open jobs database: " in result.stderr,
          "the message names the build and the database: %r" % result.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["window", "engine-kill", "sigterm", "preview", "startup-failure",
                                             "real-engine", "placed-preview", "workbench", "sign-in-save",
                                             "script-dialog", "result-cards", "file-dialogs",
                                             "installed-sign-in", "panel-clicks", "gltf-previews", "batch-card"])
    parser.add_argument("--app", required=True)
    parser.add_argument("--engine", default="", help="an engine program; none: the one beside the program")
    parser.add_argument("--expected-errors", required=True)
    parser.add_argument("--login-service", default="", help="yelt-login-service, for the sign-in scenario")
    parser.add_argument("--node", default="node", help="node, for the sign-in scenario's browser")
    parser.add_argument("--node-modules", default="", help="the npm tools, for the sign-in scenario's browser")
    parser.add_argument("--browser-script", default="", help="the script that drives chromium through a sign-in")
    parser.add_argument("--build-dir", default="", help="the build folder, installed by the installed-program scenario")
    parser.add_argument("--fixtures", default="", help="the program writing the compressed glTF inputs")
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    env = Environment(args)
    status = 0
    login_service = None
    try:
        if args.scenario == "startup-failure":
            scenario_startup_failure(env, args)
        else:
            env.start_display()
            if args.scenario == "sigterm":
                wrap_app(env, args)
            if args.scenario == "sign-in-save":
                login_service = start_login_service(env, args)
            if args.scenario == "installed-sign-in":
                prepare_installed_program(env, args)
            env.start_driver()
            scenario = {"window": scenario_window, "engine-kill": scenario_engine_kill,
                        "sigterm": scenario_sigterm, "preview": scenario_preview,
                        "real-engine": scenario_real_engine, "placed-preview": scenario_placed_preview,
                        "workbench": scenario_workbench,
                        "sign-in-save": scenario_sign_in_save,
                        "script-dialog": scenario_script_dialog,
                        "result-cards": scenario_result_cards,
                        "file-dialogs": scenario_file_dialogs,
                        "panel-clicks": scenario_panel_clicks,
                        "gltf-previews": scenario_gltf_previews,
                        "batch-card": scenario_batch_card,
                        "installed-sign-in": scenario_installed_sign_in}[args.scenario]
            status = scenario(env, args) or 0
    except Failure as e:
        print("FAILED:", e, flush=True)
        status = 1
    finally:
        env.close()
        if login_service:
            login_service.terminate()
            login_service.wait()
        if status == 1 and env.driver_log:
            with open(os.path.join(env.root, "driver.log"), "rb") as f:
                sys.stdout.write("--- driver and program output ---\n" + f.read().decode(errors="replace")[-8000:])
        subprocess.run(["rm", "-rf", env.root])
    return status


if __name__ == "__main__":
    sys.exit(main())
