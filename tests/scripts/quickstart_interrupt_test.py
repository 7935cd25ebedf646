#!/usr/bin/env python3
"""The quick start, stopped with Ctrl+C in its terminal, still gets the
bridge's last report to the development service.

Runs scripts/quickstart.sh in a pseudo-terminal from a copy of the scripts
whose build directory holds programs built beforehand (the end-to-end bridge,
which trusts the test CA, and the development service with the test PKI in
its state directory), in a network namespace of its own so the service's
fixed port is private. The service is the real one behind a small wrapper
that, when the quick start stops it, first saves what the service recorded.
After the bridge is up with the virtual reader, a second quick start on
another port must refuse at once, before it starts a service or a reader of
its own. Then the terminal's Ctrl+C goes in; the saved requests must end with
the report that the reader is gone, sent after the interrupt, the quick
start must say that this was the last report the service received, and
nothing the quick start started may be left.

With --without-ipv6 the namespace's loopback has no ::1, as on a machine
without IPv6: the service then listens on 127.0.0.1 alone, and all the rest
holds the same.

Usage: quickstart_interrupt_test.py SOURCE_DIR BRIDGE DEVSERVICE LIST_READERS
       VCARD TEST_PKI PORT [--without-ipv6]
"""
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# What README's quick start has a newcomer type, run here in the copied tree
# (scripts/check-docs.py holds README to it).
QUICKSTART_COMMAND = ("bash", "scripts/quickstart.sh")
TIMEOUT = 60  # seconds for any one step; each returns as soon as it is met

WRAPPER = """#!/bin/sh
# The real service; when stopped, it first saves its recorded requests.
"{real}" "$@" &
pid=$!
echo "$pid" >>"{pids}"
save() {{
  curl -fsS --max-time 10 --cacert "{ca}" "https://localhost:{port}/control/requests" \\
    >"{saved}.part" && mv "{saved}.part" "{saved}"
  kill -TERM "$pid"
}}
trap save TERM INT
wait "$pid" || wait "$pid"
: >"{ended}"
"""


def fail(message, output=""):
    print(f"FAIL: {message}")
    if output:
        print("---- terminal ----")
        print(output)
    sys.exit(1)


def wait_for(condition, what, output=lambda: ""):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    fail(f"timed out waiting for {what}", output())


class Terminal:
    """The child's terminal: everything it wrote so far, read as it comes."""

    def __init__(self, fd):
        self.fd = fd
        self.text = ""
        self.closed = False

    def pump(self, seconds):
        readable, _, _ = select.select([self.fd], [], [], seconds)
        if not readable:
            return
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # EIO: every holder of the terminal has ended
            data = b""
        if not data:
            self.closed = True
        self.text += data.decode("utf-8", "replace")

    def wait_for_text(self, text):
        deadline = time.monotonic() + TIMEOUT
        while text not in self.text and not self.closed and time.monotonic() < deadline:
            self.pump(0.2)
        if text not in self.text:
            fail(f"the terminal never showed {text!r}", self.text)

    def wait_closed(self):
        deadline = time.monotonic() + TIMEOUT
        while not self.closed and time.monotonic() < deadline:
            self.pump(0.2)
        if not self.closed:
            fail("the quick start did not end after Ctrl+C", self.text)


def make_tree(tree, args):
    source, bridge, devservice, list_readers, vcard, pki, port = args
    for script in ("scripts/quickstart.sh", "scripts/install-deps.sh", "tests/rig/rig.sh"):
        os.makedirs(os.path.dirname(os.path.join(tree, script)), exist_ok=True)
        shutil.copy(os.path.join(source, script), os.path.join(tree, script))
    build = os.path.join(tree, "build", f"quickstart-{port}")
    for path, target in (("src/app/velnor-bridge", bridge),
                         ("tools/velnor-list-readers", list_readers),
                         ("tests/rig/velnor-vcard", vcard)):
        os.makedirs(os.path.dirname(os.path.join(build, path)), exist_ok=True)
        os.symlink(target, os.path.join(build, path))
    state = os.path.join(tree, ".devservice")
    os.makedirs(state, mode=0o700)
    for name in ("ca.pem", "ca.key", "server.pem", "server.key"):
        shutil.copy(os.path.join(pki, name), os.path.join(state, name))
    files = {name: os.path.join(tree, name) for name in ("pids", "saved.json", "ended")}
    wrapper = os.path.join(build, "devservice", "velnor-devservice")
    os.makedirs(os.path.dirname(wrapper))
    with open(wrapper, "w") as out:
        out.write(WRAPPER.format(real=devservice, ca=os.path.join(state, "ca.pem"), port=port,
                                 pids=files["pids"], saved=files["saved.json"],
                                 ended=files["ended"]))
    os.chmod(wrapper, 0o755)
    return files, os.path.join(state, "ca.pem")


def inside(child):
    """The command prefix that runs a program in the quick start's network
    namespace (its first process's)."""
    if os.geteuid() != 0:
        return ["nsenter", "--target", str(child), "--user", "--preserve-credentials", "--net"]
    return ["nsenter", "--target", str(child), "--net"]


def recorded(child, port, ca):
    """What the service has recorded so far, asked from inside the quick
    start's network namespace, where the service listens."""
    enter = inside(child)
    try:
        answer = subprocess.run(
            enter + ["curl", "-fsS", "--max-time", "5", "--cacert", ca,
                     f"https://localhost:{port}/control/requests"],
            capture_output=True, timeout=15, check=False)
    except subprocess.TimeoutExpired:
        return []
    return json.loads(answer.stdout) if answer.returncode == 0 else []


def reports(requests):
    return [json.loads(r["body"]) for r in requests if r.get("path") == "/api/nfc/reader_status"]


def end_leftovers(files, child):
    """Ends, by PID, whatever of ours still runs after a failure."""
    try:
        os.killpg(child, signal.SIGTERM)
    except ProcessLookupError:
        pass
    if os.path.exists(files["pids"]):
        for line in open(files["pids"]).read().split():
            try:
                os.kill(int(line), signal.SIGTERM)
            except (ProcessLookupError, ValueError):
                pass


def services_started(files):
    if not os.path.exists(files["pids"]):
        return 0
    return len(open(files["pids"]).read().split())


def second_start_refuses(child, tree, env, port, files, terminal):
    """A quick start on another port while this one's bridge runs ends with
    the reason, and starts no service of its own."""
    before = services_started(files)
    second = subprocess.run(
        inside(child) + list(QUICKSTART_COMMAND),
        cwd=tree, env=dict(env, VELNOR_DEV_PORT=str(int(port) + 1)), capture_output=True,
        text=True, timeout=TIMEOUT * 2, check=False)
    said = second.stdout + second.stderr
    if second.returncode == 0 or "a bridge already runs for this user" not in said:
        fail(f"a second quick start did not refuse (status {second.returncode}): {said}",
             terminal.text)
    if services_started(files) != before:
        fail(f"a second quick start started a service before it refused: {said}", terminal.text)


def main(args):
    without_ipv6 = "--without-ipv6" in args
    args = [arg for arg in args if arg != "--without-ipv6"]
    if len(args) != 7:
        print(__doc__)
        return 2
    args = [os.path.abspath(arg) for arg in args[:6]] + [args[6]]
    port = args[6]
    with tempfile.TemporaryDirectory(prefix="velnor-quickstart-") as tree:
        files, ca = make_tree(tree, args)
        home = os.path.join(tree, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM")}
        env.update(HOME=home, VELNOR_DEV_PORT=port, VELNOR_QUICKSTART_NO_BUILD="1",
                   PCSCLITE_CSOCK_NAME=os.path.join(tree, "no-pcscd.comm"), TERM="dumb")
        # A network namespace of our own; an ordinary user makes it in a user
        # namespace where it is root, as root would run the quick start.
        isolate = ["unshare", "--net"]
        if os.geteuid() != 0:
            isolate = ["unshare", "--user", "--map-root-user", "--net"]
        set_up = "ip link set lo up"
        if without_ipv6:
            set_up = "echo 1 >/proc/sys/net/ipv6/conf/lo/disable_ipv6 && " + set_up
        command = isolate + ["--", "sh", "-c", set_up + ' && exec "$0" "$@"',
                             *QUICKSTART_COMMAND]
        child, fd = pty.fork()
        if child == 0:
            os.chdir(tree)
            os.execvpe(command[0], command, env)
        terminal = Terminal(fd)
        try:
            terminal.wait_for_text("Loopback addresses: 127.0.0.1 (this machine has no ::1)"
                                   if without_ipv6 else "Loopback addresses: 127.0.0.1 [::1]")
            terminal.wait_for_text("[Bridge] Started")
            terminal.wait_for_text("[NFC] Reader: Virtual PCD 00 00")
            second_start_refuses(child, tree, env, port, files, terminal)
            # The bridge logs the reader before it reports it.
            wait_for(lambda: any(r.get("reader") for r in reports(recorded(child, port, ca))),
                     "the report of the reader at the service", lambda: terminal.text)
            before = len(reports(recorded(child, port, ca)))
            os.write(fd, b"\x03")  # Ctrl+C, as the terminal's line discipline turns it into SIGINT
            terminal.wait_closed()
            _, status = os.waitpid(child, 0)
            wait_for(lambda: os.path.exists(files["ended"]),
                     "the development service to be stopped", lambda: terminal.text)
        except SystemExit:
            end_leftovers(files, child)
            raise
        finally:
            os.close(fd)
        if not os.path.exists(files["saved.json"]):
            fail("the service was gone before the quick start stopped it", terminal.text)
        with open(files["saved.json"]) as saved:
            sent = reports(json.load(saved))
        if len(sent) <= before:
            fail(f"no report reached the service after Ctrl+C ({len(sent)} reports)",
                 terminal.text)
        if sent[-1].get("reader") is not False:
            fail(f"the last report is not the bridge's goodbye: {sent[-1]}", terminal.text)
        said = "quickstart: the last status report the service received: " \
               "POST /api/nfc/reader_status 200 "
        # The terminal echoes the Ctrl+C as "^C" at the start of the line.
        last_said = [line.split(said, 1)[1] for line in terminal.text.splitlines() if said in line]
        if len(last_said) != 1 or json.loads(last_said[0]) != sent[-1]:
            fail(f"the quick start did not show the last report, {sent[-1]}", terminal.text)
        if "Service unreachable" in terminal.text:
            fail("the bridge could not reach the service", terminal.text)
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            fail(f"the quick start ended with status {status}", terminal.text)
        print(f"ok: {len(sent) - before} report(s) after Ctrl+C, the last: {sent[-1]}")
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
