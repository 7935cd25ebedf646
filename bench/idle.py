#!/usr/bin/env python3
"""The idle scenario of bench/run.sh: what the program costs while nothing
happens, in each run mode users run, beside the Python yardstick
(bench/yardstick.py) against the same development service in the same run.

Each mode is one phase: the yardstick and the program start afresh (a home of
their own, so the program registers), settle, and are measured over the same
window; the browser fallback's modes settle from the end of the browser
launch on, which in a new Wine prefix comes some 10 s after its start. CPU is
the schedstat time of every thread; wake-ups are the threads' voluntary and
involuntary context switches; both per idle hour. Threads that end inside the
window are not counted (none does while idle).

  window        the default on Linux: the panel window on an X display (Xvfb);
                its processes (velnor-panel and the web engine's) measured too
  tray-xembed   --tray with trayer as the tray (XEmbed)
  tray-sni      --tray with lxqt-panel's StatusNotifierItem host on a session bus
  headless      no display: the browser fallback (the default on Windows)
  wine          the Windows program (velnor-bridge.exe, its default mode: the
                browser fallback) under Wine 10, given --wine-program; its
                threads' wake-ups are the figure, Wine's own cost hiding
                the program's CPU

Then pcscd's own CPU and wake-ups: with no client, with the program (headless)
alone, with the yardstick alone and, given --baseline-program, with that
program alone; the baseline program headless beside the yardstick too.

The reader rig must be up (PCSCLITE_CSOCK_NAME in the environment) with a
card on the reader; the service must listen on --server with --ca.
Writes one JSON file (--out) that bench/report.py turns into the table.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

STARTED = "[Bridge] Started"
# Debian's interpreter, the one python3-requests and python3-pyscard belong to,
# whatever python3 comes first on PATH.
YARDSTICK_PYTHON = "/usr/bin/python3"
BROWSER_FALLBACK = "[Bridge] Native window failed"
# The browser launch's outcome: it fails in both modes that fall back (no
# display headless; Wine's winebrowser disabled), so the line always comes.
BROWSER_LAUNCH_FAILED = "[Bridge] No browser could be started"


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def thread_figures(pid):
    """{tid: {"name", "cpu_ns", "switches"}} of the process's live threads."""
    figures = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return figures
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            name = read(base + "/comm").strip()
            cpu_ns = int(read(base + "/schedstat").split()[0])
            switches = 0
            for line in read(base + "/status").splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    switches += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
        figures[tid] = {"name": name, "cpu_ns": cpu_ns, "switches": switches}
    return figures


def descendants(root):
    """Every process below root."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = read(f"/proc/{entry}/stat")
            parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
    found, frontier = [], [root]
    while frontier:
        parent = frontier.pop()
        children = [pid for pid, ppid in parents.items() if ppid == parent]
        found += children
        frontier += children
    return found


def process_name(pid):
    try:
        return read(f"/proc/{pid}/comm").strip()
    except OSError:
        return "?"


class Window:
    """Figures of a set of processes over one measuring window."""

    def __init__(self, pids):
        self.pids = list(pids)
        self.before = {pid: thread_figures(pid) for pid in self.pids}
        self.start = time.monotonic()

    def end(self):
        seconds = time.monotonic() - self.start
        per_hour = 3600.0 / seconds
        processes = []
        for pid in self.pids:
            after = thread_figures(pid)
            threads = []
            process = process_name(pid)
            for index, (tid, now) in enumerate(sorted(after.items(), key=lambda t: int(t[0]))):
                was = self.before[pid].get(tid, {"cpu_ns": 0, "switches": 0})
                threads.append({
                    # Threads that took no name of their own go by their place.
                    "tid": int(tid),
                    "name": now["name"] if now["name"] != process[:15] else f"thread {index}",
                    "cpu_s_per_hour": (now["cpu_ns"] - was["cpu_ns"]) / 1e9 * per_hour,
                    "wakeups_per_hour": (now["switches"] - was["switches"]) * per_hour,
                })
            threads.sort(key=lambda t: t["tid"])
            processes.append({
                "pid": pid, "name": process, "threads": threads,
                "cpu_s_per_hour": sum(t["cpu_s_per_hour"] for t in threads),
                "wakeups_per_hour": sum(t["wakeups_per_hour"] for t in threads),
            })
        return {"seconds": seconds, "processes": processes,
                "cpu_s_per_hour": sum(p["cpu_s_per_hour"] for p in processes),
                "wakeups_per_hour": sum(p["wakeups_per_hour"] for p in processes)}


class Child:
    """A process we started, its output lines kept; ended by its PID."""

    def __init__(self, argv, env, stderr_to_stdout=False):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(
            argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if stderr_to_stdout else subprocess.DEVNULL,
            text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    @property
    def pid(self):
        return self.process.pid

    def wait_for_line(self, start, timeout):
        """Whether a line starting with `start` came within timeout."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not any(line.startswith(start) for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return any(line.startswith(start) for line in self.lines)
                self.changed.wait(left)
            return True

    def output(self):
        with self.changed:
            return "\n".join(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.reader.join(5)


def wait_until(condition, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def free_display():
    for n in range(140, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise RuntimeError("no free X display number")


class Desktop:
    """The displays, tray hosts and session bus the phases need, each
    started when first asked for and stopped at the end."""

    def __init__(self, work):
        self.work = work
        self.children = []
        self.plain = None
        self.xembed = None
        self.sni = None

    def _xvfb(self):
        display = free_display()
        xvfb = Child(["Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                     dict(os.environ))
        self.children.append(xvfb)
        if not wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"), 15):
            raise RuntimeError("Xvfb did not come up on " + display)
        return display

    def plain_display(self):
        if self.plain is None:
            self.plain = self._xvfb()
        return {"DISPLAY": self.plain}

    def xembed_tray(self):
        if self.xembed is None:
            display = self._xvfb()
            env = dict(os.environ, DISPLAY=display)
            self.children.append(Child(["trayer", "--edge", "top", "--align", "right",
                                        "--widthtype", "pixel", "--width", "200",
                                        "--height", "32"], env))
            self.xembed = display
        return {"DISPLAY": self.xembed}

    def sni_tray(self):
        if self.sni is None:
            display = self._xvfb()
            bus = Child(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                        dict(os.environ))
            self.children.append(bus)
            if not wait_until(lambda: bus.lines, 15):
                raise RuntimeError("dbus-daemon did not start")
            address = bus.lines[0].strip()
            home = os.path.join(self.work, "sni-host")
            config = os.path.join(home, "config", "lxqt")
            os.makedirs(config, exist_ok=True)
            with open(os.path.join(config, "panel.conf"), "w", encoding="utf-8") as f:
                f.write("[General]\npanels=panel1\n\n[panel1]\nplugins=statusnotifier\n"
                        "position=Top\n\n[statusnotifier]\ntype=statusnotifier\n")
            env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, HOME=home,
                       XDG_CONFIG_HOME=os.path.join(home, "config"), QT_QPA_PLATFORM="xcb")
            self.children.append(Child(["lxqt-panel"], env))
            self.sni = {"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address}
            if not wait_until(lambda: self.watcher_up(), 30, 0.2):
                raise RuntimeError("no StatusNotifierWatcher on the session bus")
        return dict(self.sni)

    def watcher_up(self):
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "org.kde.StatusNotifierWatcher"],
            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.sni["DBUS_SESSION_BUS_ADDRESS"]),
            capture_output=True, text=True, timeout=20).stdout.startswith("(true,")

    def sni_items(self):
        answer = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
             "--object-path", "/StatusNotifierWatcher", "--method",
             "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
             "RegisteredStatusNotifierItems"],
            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.sni["DBUS_SESSION_BUS_ADDRESS"]),
            capture_output=True, text=True, timeout=20).stdout
        return answer.count("'")

    def stop(self):
        for child in reversed(self.children):
            child.stop()


class Run:
    def __init__(self, args):
        self.args = args
        self.desktop = Desktop(args.work)
        self.homes = 0

    def base_env(self):
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        return env

    def yardstick(self):
        child = Child([YARDSTICK_PYTHON, os.path.join(os.path.dirname(__file__), "yardstick.py"),
                       "--server", self.args.server, "--ca", self.args.ca], self.base_env(),
                      stderr_to_stdout=True)
        if not child.wait_for_line("ready", 30):
            raise RuntimeError("the yardstick did not start:\n" + child.output())
        return child

    def program(self, program, mode):
        """The program started in a run mode, past its start-up."""
        self.homes += 1
        home = os.path.join(self.args.work, f"home-{self.homes}")
        os.makedirs(home)
        env = self.base_env()
        env.update(HOME=home, COMPUTERNAME="bench")
        argv = [program]
        if mode == "wine":
            env.update(WINEPREFIX=self.args.wine_prefix, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d")
            argv = [self.args.wine, program]
        elif mode == "window":
            env.update(self.desktop.plain_display())
        elif mode == "tray-xembed":
            env.update(self.desktop.xembed_tray())
            argv.append("--tray")
        elif mode == "tray-sni":
            env.update(self.desktop.sni_tray())
            argv.append("--tray")
        child = Child(argv, env)
        if not child.wait_for_line(STARTED, 60):
            child.stop()
            raise RuntimeError(f"the program did not start ({mode}):\n" + child.output())
        if mode in ("headless", "wine") and not child.wait_for_line(BROWSER_FALLBACK, 30):
            child.stop()
            raise RuntimeError("no browser fallback headless:\n" + child.output())
        # The settling starts once the launch is over: in a new Wine prefix
        # the shell's first use waits about 10 s for Wine's desktop process
        # (explorer.exe, which first tries to start the RPC service), and
        # the launch's few hundred calls into Wine's server come after it.
        if mode in ("headless", "wine") and not child.wait_for_line(BROWSER_LAUNCH_FAILED, 60):
            child.stop()
            raise RuntimeError(f"the browser launch did not end ({mode}):\n" + child.output())
        if mode == "window" and not wait_until(
                lambda: any(process_name(p).startswith("velnor-panel") for p in descendants(child.pid)),
                30):
            child.stop()
            raise RuntimeError("no panel window came up:\n" + child.output())
        return child

    def measure(self, seconds, processes):
        """{label: window figures} over one window of `seconds`."""
        time.sleep(self.args.settle)
        windows = {label: Window(pids) for label, pids in processes().items()}
        time.sleep(seconds)
        return {label: window.end() for label, window in windows.items()}

    def mode_phase(self, program, mode):
        yardstick = self.yardstick()
        try:
            bridge = self.program(program, mode)
        except RuntimeError:
            yardstick.stop()
            raise
        try:
            def processes():
                found = {"program": [bridge.pid], "yardstick": [yardstick.pid]}
                if mode == "window":
                    found["panel"] = descendants(bridge.pid)
                return found
            if mode == "window":
                time.sleep(self.args.page_settle)  # the page loads
            figures = self.measure(self.args.seconds, processes)
            if mode == "tray-sni":
                figures["sni_item_registered"] = self.desktop.sni_items() > 0
            if mode == "window":
                figures["panel_names"] = sorted({p["name"] for p in figures["panel"]["processes"]})
            figures["program_output"] = bridge.output().splitlines()[-20:]
            return figures
        finally:
            bridge.stop()
            yardstick.stop()

    def pcscd_phase(self, start):
        started = start()
        try:
            return self.measure(self.args.pcscd_seconds,
                                lambda: {"pcscd": [self.args.pcscd_pid]})["pcscd"]
        finally:
            for child in started:
                child.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline-program", help="an earlier build, for before/after rows")
    parser.add_argument("--baseline-label", default="baseline")
    parser.add_argument("--server", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--pcscd-pid", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--pcscd-seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--page-settle", type=float, default=15)
    parser.add_argument("--modes", default="window tray-xembed tray-sni headless")
    parser.add_argument("--wine", help="Wine 10's wine, for the wine mode")
    parser.add_argument("--wine-program", help="velnor-bridge.exe built for --server")
    parser.add_argument("--wine-prefix", help="a Wine prefix made for this run")
    parser.add_argument("--wine-why", help="why the wine mode is not run")
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if "PCSCLITE_CSOCK_NAME" not in os.environ:
        parser.error("PCSCLITE_CSOCK_NAME is not set: start the reader rig first")
    args.work = tempfile.mkdtemp(prefix="idle-", dir=args.work)

    run = Run(args)
    result = {"scenario": "idle", "seconds": args.seconds, "pcscd_seconds": args.pcscd_seconds,
              "modes": {}, "pcscd": {}, "not_measured": {}}
    try:
        modes = args.modes.split()
        if args.wine_program:
            modes.append("wine")
        elif args.wine_why:
            result["not_measured"]["wine"] = args.wine_why
        for mode in modes:
            print(f"idle: {mode}", flush=True)
            try:
                result["modes"][mode] = run.mode_phase(
                    args.wine_program if mode == "wine" else args.program, mode)
            except RuntimeError as error:
                result["not_measured"][mode] = str(error)
        if args.baseline_program:
            print("idle: headless, " + args.baseline_label, flush=True)
            result["baseline_label"] = args.baseline_label
            result["baseline_headless"] = run.mode_phase(args.baseline_program, "headless")

        print("idle: pcscd", flush=True)
        result["pcscd"]["alone"] = run.pcscd_phase(lambda: [])
        result["pcscd"]["program"] = run.pcscd_phase(
            lambda: [run.program(args.program, "headless")])
        result["pcscd"]["yardstick"] = run.pcscd_phase(lambda: [run.yardstick()])
        if args.baseline_program:
            result["pcscd"]["baseline_program"] = run.pcscd_phase(
                lambda: [run.program(args.baseline_program, "headless")])
    finally:
        run.desktop.stop()
        shutil.rmtree(args.work, ignore_errors=True)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=2)


if __name__ == "__main__":
    main()
