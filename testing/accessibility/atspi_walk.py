#!/usr/bin/python3
"""Walks the programs' windows as a screen reader does, over AT-SPI (pyatspi), on the bus that
scripts/with-accessibility-bus gives it:

  names      each board program's sliders, text boxes and check boxes carry their labels' names
  keywatch   keywatch's key list is a table of a real redis-server's keys (one of its own)
  late       a screen reader started after pulsedesk reads what its boxes show (on a bus
             started later: scripts/with-accessibility-bus --bus-later)

usage: atspi_walk.py BINDIR [CASE...]   (names and keywatch by default; status 1 on a failure)
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

import pyatspi

# Per program and role, names the walk must find (each as often as listed).
NAMES = {
    "axisdesk": {"slider": ["Velocity Limit:", "Acceleration:", "Position:", "Current Limit:"]},
    "tiltview": {"text": ["X:", "Y:", "Z:", "X:", "Y:", "Z:", "Pitch Angle:", "Roll Angle:",
                          "Bearing:"]},
    "voltdesk": {"slider": ["Channel 1"],
                 "text": ["Attached:", "Name:", "Serial No:", "Version:", "# Channels:",
                          "Voltage(V), Channel 1"],
                 "check box": ["Enabled, Channel 1"]},
    "acidview": {"slider": ["PH:"]},
    "pulsedesk": {"text": ["Attached:", "Count Events:", "pulses in", "Timeout(ms)"]},
}
# Names a control must not have: the frames' captions that Qt gives when nothing else is set.
FRAME_CAPTIONS = {"Motor 0", "Gyro Data", "Compass Data", "Channel Output", "Analog Details",
                  "Frequency Counter Details", "Frequency Data"}
TIMEOUT = 15
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def wait_for(predicate, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return None


def application(name):
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        return None
    return wait_for(find)


def walk(node, depth=0, limit=2000):
    """Every accessible under node (cells of a table are not walked: there may be millions)."""
    found = [node]
    if node.getRoleName() in ("table", "tree table"):
        return found
    for i in range(min(node.childCount, limit)):
        child = node.getChildAtIndex(i)
        if child is not None and depth < 30:
            found += walk(child, depth + 1)
    return found


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return None


class Program:
    def __init__(self, bindir, name, args=(), env=None):
        self.name = name
        self.process = subprocess.Popen([os.path.join(bindir, name), *args],
                                        env=env or os.environ.copy(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def case_names(bindir):
    for program, roles in NAMES.items():
        with Program(bindir, program):
            app = application(program)
            check(app is not None, f"{program} reaches the bus")
            if app is None:
                continue
            time.sleep(1.5)  # the simulated board attaches; voltdesk makes its rows
            nodes = walk(app)
            for role, wanted in roles.items():
                names = [n.name for n in nodes if n.getRoleName() == role]
                for name in set(wanted):
                    check(names.count(name) >= wanted.count(name),
                          f"{program}: {role} named {name!r} (found {names})")
            for node in nodes:
                if node.getRoleName() in ("slider", "text", "check box"):
                    check(node.name not in FRAME_CAPTIONS,
                          f"{program}: a {node.getRoleName()} named after its frame, {node.name!r}")
            check(all(n.name != "Label2" for n in nodes if n.getRoleName() == "label")
                  or program not in ("pulsedesk", "voltdesk"),
                  f"{program}: the empty strip Label2 is out of the tree")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def case_keywatch(bindir):
    keys = {f"key:{i:03d}": f"value {i}" for i in range(40)}
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--dir", data],
                                  stdout=subprocess.DEVNULL)
        try:
            ready = wait_for(lambda: subprocess.run(
                ["redis-cli", "-p", str(port), "ping"], capture_output=True).stdout.strip()
                == b"PONG")
            check(ready, "redis-server starts")
            for key, value in keys.items():
                subprocess.run(["redis-cli", "-p", str(port), "set", key, value],
                               capture_output=True, check=True)
            with Program(bindir, "keywatch", ["-u", f"redis://127.0.0.1:{port}"]):
                app = application("keywatch")
                check(app is not None, "keywatch reaches the bus")
                if app is None:
                    return
                tables = lambda: [n for n in walk(app) if n.getRoleName() == "table"]
                table = wait_for(lambda: next((t for t in tables()
                                               if t.queryTable().nRows == len(keys)), None))
                check(table is not None, f"keywatch's table holds the {len(keys)} keys")
                if table is None:
                    return
                check(table.name == "Keys", f"the table is named Keys, not {table.name!r}")
                grid = table.queryTable()
                check(grid.nColumns == 2, "two columns")
                check([grid.getColumnDescription(c) for c in range(2)] == ["Key", "Value"],
                      "the columns' headers")
                header = grid.getColumnHeader(1)
                check(header is not None and header.name == "Value", "a cell's column header")
                shown = [(grid.getAccessibleAt(r, 0).name, grid.getAccessibleAt(r, 1).name)
                         for r in range(grid.nRows)]
                check(shown == sorted(keys.items()), f"the cells are the server's keys: {shown[:3]}")
                description = grid.getAccessibleAt(0, 0).description
                check(description.startswith("Key: key:000\nValue: value 0"),
                      f"a row's description is its tooltip: {description!r}")
        finally:
            server.terminate()
            server.wait(10)


def case_late(bindir):
    """Needs the accessibility bus not yet started (scripts/with-accessibility-bus --bus-later)."""
    with Program(bindir, "pulsedesk"):
        time.sleep(2.5)  # the board attaches and the boxes show its values, unread
        # A screen reader starting: the session starts the accessibility bus.
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                        "/org/a11y/bus", "org.a11y.Bus.GetAddress"], capture_output=True,
                       check=True)
        app = application("pulsedesk")
        check(app is not None, "pulsedesk reaches the bus once a screen reader starts")
        if app is None:
            return
        texts = wait_for(lambda: {n.name: text_of(n) for n in walk(app)
                                  if n.getRoleName() == "text" and text_of(n)} or None)
        check(texts is not None and texts.get("Attached:") == "True",
              f"attachF reads what it shows, True: {texts}")
        check(texts is not None and len(texts) >= 5, f"the boxes with values read them: {texts}")


CASES = {"names": case_names, "keywatch": case_keywatch, "late": case_late}
ON_THE_BUS_FIRST = ["names", "keywatch"]

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for name in sys.argv[2:] or ON_THE_BUS_FIRST:
        print("case", name, flush=True)
        CASES[name](sys.argv[1])
    sys.exit(1 if failures else 0)
