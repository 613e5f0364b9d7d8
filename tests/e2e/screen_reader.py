#!/usr/bin/python3
"""The window as a screen reader meets it, through AT-SPI: the program runs in simulator mode under a
virtual X display and a D-Bus session of its own; this script reads its accessibility tree and listens
to what it announces, as Orca would.

    screen_reader.py PROGRAM SIMULATOR FIRMWARE SCENARIO

The program starts without a unit; the scenario's unit is connected once the client listens.
SCENARIO "outdated": the road to Done, the upgrade started through the install button's action.
SCENARIO "download_fails": the writing fails, and the failure is announced with its next step.
Exit code 77: AT-SPI cannot run here (no Xvfb, no D-Bus session tool, no pyatspi), said on stderr.

What AT-SPI needs, found on Debian 12 with Qt 5.15.8 (at-spi2-core 2.46):
- a session bus (dbus-run-session) whose environment has XDG_RUNTIME_DIR: at-spi-bus-launcher, started
  by D-Bus activation, puts the accessibility bus's socket there, and without it in ~/.cache/at-spi/bus,
  one path for every session of the user, which a concurrent run then takes over;
- the program started before anything asks for org.a11y.Bus: when the launcher is already on the bus,
  Qt's bridge sets itself up before its asynchronous GetAddress has returned, tries to register with a
  connection that is not open yet ("Error in contacting registry: org.freedesktop.DBus.Error.Disconnected
  Not connected to D-Bus server") and never tries again; when the launcher comes later (activated by the
  first client), Qt's watcher of the name connects first and registers then. So the client starts
  once the program's window is up;
- QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, since no desktop sets org.a11y.Status.ScreenReaderEnabled here;
- an event listener registered before the events: Qt sends only the kinds a client asked the registry for.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(reason):
    print("SKIP: " + reason, file=sys.stderr)
    sys.exit(SKIP)


def inner_environment(base):
    """Directories of its own, set before the session bus starts so that the launcher inherits them."""
    env = dict(os.environ)
    for name in ("tmp", "run", "state", "units"):
        os.makedirs(os.path.join(base, name), mode=0o700, exist_ok=True)
    env.update(TMPDIR=os.path.join(base, "tmp"), XDG_RUNTIME_DIR=os.path.join(base, "run"),
               XDG_STATE_HOME=os.path.join(base, "state"), VELTARO_UNITS_DIR=os.path.join(base, "units"),
               UPGRADE_A11Y_BASE=base)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY", "QT_QPA_PLATFORM",
                 "QT_ACCESSIBILITY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    return env


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    if "UPGRADE_A11Y_BASE" not in os.environ:
        for tool in ("Xvfb", "dbus-run-session"):
            if not shutil.which(tool):
                skip(tool + " is not installed")
        base = tempfile.mkdtemp(prefix="a11y_")
        try:
            return subprocess.call(["dbus-run-session", "--", sys.executable] + sys.argv,
                                   env=inner_environment(base))
        finally:
            shutil.rmtree(base, ignore_errors=True)
    return Session(*sys.argv[1:]).run()


class Session:
    def __init__(self, program, simulator, firmware, scenario):
        self.program, self.simulator, self.firmware, self.scenario = program, simulator, firmware, scenario
        self.base = os.environ["UPGRADE_A11Y_BASE"]
        self.log_path = os.path.join(self.base, "program.log")
        self.xvfb = self.proc = None
        self.announcements = []
        self.names = []  # names as they changed (the status line's among them)
        self.failures = []

    # --- the program under a display of its own --------------------------------------------------
    def start_display(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            skip("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number

    def connect_unit(self, scenario):
        subprocess.run([self.simulator, "--dfu-util-command", "setup_prepared_config", scenario],
                       check=True, stdout=subprocess.DEVNULL)

    def start_program(self):
        # No unit until the listener is there: Qt sends no event that no client has asked for.
        self.connect_unit("no_unit")
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", VELTARO_SIM_FIRMWARE=self.firmware)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([self.program, "-s", "-l"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        self.wait(lambda: "Starting sm_A" in open(self.log_path).read(), 30, "the program's start")

    def stop(self):
        for p in (self.proc, self.xvfb):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    # --- AT-SPI ------------------------------------------------------------------------------------
    def connect(self):
        try:
            import pyatspi
            from gi.repository import GLib
        except ImportError as e:
            skip("pyatspi is not installed (python3-pyatspi): %s" % e)
        self.pyatspi, self.context = pyatspi, GLib.MainContext.default()
        pyatspi.Registry.registerEventListener(self.on_event, "object:state-changed:showing")
        self.app = None

        def find():
            for app in pyatspi.Registry.getDesktop(0):
                if app is not None and app.get_process_id() == self.proc.pid:
                    self.app = app
                    return True
            return False
        self.wait(find, 20, "the program among the desktop's applications")
        self.window = self.app[0]
        # The first listener may have been registered while Qt was still setting up its bridge, between
        # its query of the listeners and its subscription to new ones. One registered now reaches it
        # for certain (it is embedded only once subscribed), and Qt queries all listeners again before
        # it answers the next call (its handler of the news blocks on that query).
        pyatspi.Registry.registerEventListener(self.on_name, "object:property-change:accessible-name")
        self.window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

    def on_event(self, event):
        if event.detail1 and event.source.getRole() == self.pyatspi.ROLE_NOTIFICATION:
            self.announcements.append(event.source.name)

    def on_name(self, event):
        self.names.append(event.source.name)

    def wait(self, predicate, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if hasattr(self, "context"):
                while self.context.iteration(False):
                    pass
            if predicate():
                return
            if self.proc and self.proc.poll() is not None:
                raise AssertionError("the program ended while waiting for " + what)
            time.sleep(0.05)
        raise AssertionError("no %s within %d s; announced so far: %s" % (what, seconds, self.announcements))

    def heard(self, words):
        return any(words in a for a in self.announcements)

    def nodes(self, root=None):
        root = root or self.window
        yield root
        for child in root:
            if child is not None:
                yield from self.nodes(child)

    def by_role(self, role):
        return [n for n in self.nodes() if n.getRole() == role]

    def check(self, ok, message):
        if not ok:
            self.failures.append(message)
            print("FAIL: " + message, file=sys.stderr)

    # --- what is checked ---------------------------------------------------------------------------
    def check_tree(self):
        p = self.pyatspi
        self.check(self.window.getRole() == p.ROLE_FRAME and self.window.name == "Veltaro Firmware Upgrade Tool",
                   "window: %s %r" % (self.window.getRoleName(), self.window.name))
        labels = [n.name for n in self.by_role(p.ROLE_LABEL) if n.getState().contains(p.STATE_SHOWING)]
        for expected in ("Firmware upgrade Veltaro Lx-50", "Firmware version: 2.4.0", "1. Disconnect power cable",
                         "3. Press and hold left continuous light button while connecting power cable",
                         "4. Connect USB-cable"):
            self.check(expected in labels, "no label named %r among %s" % (expected, labels))
        for node in self.nodes():
            role = node.getRole()
            if role in (p.ROLE_LABEL, p.ROLE_PUSH_BUTTON, p.ROLE_PROGRESS_BAR, p.ROLE_FRAME):
                name = node.name
                self.check(name and "%1" not in name and "<" not in name and "\n" not in name,
                           "%s named %r" % (node.getRoleName(), name))
        buttons = self.by_role(p.ROLE_PUSH_BUTTON)
        self.check(len(buttons) == 1 and buttons[0].name == "5. Click to start upgrade",
                   "install button: %s" % [b.name for b in buttons])
        self.button = buttons[0]
        self.bar = self.by_role(p.ROLE_PROGRESS_BAR)[0]
        self.check(self.bar.description == "Upgrade progress", "bar description %r" % self.bar.description)

    def sensitive(self, node):
        return node.getState().contains(self.pyatspi.STATE_SENSITIVE)

    def road_to_done(self):
        p = self.pyatspi
        self.check(not self.sensitive(self.button), "the install button is usable before a unit is there")
        self.wait(lambda: self.sensitive(self.button), 30, "the install button enabled")
        self.wait(lambda: self.heard("can be installed"), 10, "the offer announced")
        self.check(self.heard("Connected to a Lx-50 with firmware version 2.3.1."),
                   "the offer does not say which unit: %s" % self.announcements)
        status = [n for n in self.by_role(p.ROLE_LABEL) if n.name.startswith("Connected to a Lx-50")]
        self.check(status, "no status line named after the unit")
        self.check(any(n.startswith("Connected to a Lx-50") for n in self.names),
                   "the status line's new name was not sent: %s" % self.names)
        # Focused only in an active window, which needs a window manager; the keyboard is tested in-process.
        self.check(self.button.getState().contains(p.STATE_FOCUSABLE), "the install button takes no focus")

        self.press_install()
        self.wait(lambda: self.heard("Upgrading firmware."), 10, "the writing announced")
        values = []

        def writing_seen():
            value = self.bar.queryValue().currentValue
            if self.bar.name.startswith("Upgrading firmware"):
                values.append(value)
            return self.heard("% done")
        self.wait(writing_seen, 60, "the writing's progress announced")
        self.check(any(v > 0 for v in values), "the bar's value did not move while writing: %s" % values)
        self.check(self.bar.queryValue().maximumValue == 100, "the bar's range")
        self.wait(lambda: self.heard("restarting"), 60, "the restart announced")
        self.wait(lambda: self.heard("Done. Disconnect USB cable."), 60, "Done announced")
        done = [a for a in self.announcements if a.startswith("Done.")][-1]
        self.check("firmware version 2.4.0" in done, "Done does not name the new version: %r" % done)
        self.check(self.bar.name == "Done. Disconnect USB cable." and self.bar.queryValue().currentValue == 100,
                   "bar at Done: %r %s" % (self.bar.name, self.bar.queryValue().currentValue))
        order = ["can be installed", "Upgrading firmware.", "% done", "restarting", "Done."]
        first = [next(i for i, a in enumerate(self.announcements) if w in a) for w in order]
        self.check(first == sorted(first), "announced out of order: %s" % self.announcements)
        percents = [a for a in self.announcements if "% done" in a]
        self.check(len(percents) <= 3, "the progress is announced too often: %s" % percents)

    def press_install(self):
        self.wait(lambda: self.sensitive(self.button), 30, "the install button enabled")
        self.wait(lambda: self.heard("can be installed"), 10, "the offer announced")
        action = self.button.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index("Press"))

    def failed_download(self):
        self.press_install()
        self.wait(lambda: self.heard("The upgrade could not be written"), 60, "the failure announced")
        failure = [a for a in self.announcements if a.startswith("The upgrade could not be written")][-1]
        self.check("click the button to try again" in failure, "the failure has no next step: %r" % failure)
        self.wait(lambda: self.button.name == "Upgrade failed. Click to try again" and self.sensitive(self.button),
                  30, "the install button offering another attempt")

    def run(self):
        try:
            self.start_display()
            self.start_program()
            self.connect()
            self.check_tree()
            self.connect_unit(self.scenario)
            if self.scenario == "outdated":
                self.road_to_done()
            elif self.scenario == "download_fails":
                self.failed_download()
            else:
                raise AssertionError("no road for scenario " + self.scenario)
        except AssertionError as e:
            self.failures.append(str(e))
            print("FAIL: %s" % e, file=sys.stderr)
        finally:
            self.stop()
        print("announced:", *self.announcements, sep="\n  ")
        if self.failures:
            print("the program's log ends with:", *open(self.log_path).read().splitlines()[-15:],
                  sep="\n  ", file=sys.stderr)
            return 1
        print("PASS")
        return 0


if __name__ == "__main__":
    sys.exit(main())
