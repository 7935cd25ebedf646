#!/usr/bin/env python3
"""The program's end, measured from outside (idle wake-ups are bench/idle.py's).

  shutdown  SIGTERM to the process's exit, headless (the browser fallback),
            in three cases: idle; a poll the service never answers; an
            upload under way (the service holds its answer for --upload-hold
            seconds). Each case --runs times.

Needs: the program built against --port and the CA of --state-dir (which
holds the development service's PKI), velnor-devservice, and a reader rig
whose PCSCLITE_CSOCK_NAME is in the environment with a card on it.
Writes one JSON object to --out (or stdout).
"""
import argparse
import json
import os
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

STARTED = "[Bridge] Started"
READER = "[NFC] Reader: "
SCAN_SENT = "[NFC] Scan sent: "
FALLBACK = "[Bridge] Native window failed"


class Service:
    """velnor-devservice on 127.0.0.1, driven through its control API."""

    def __init__(self, binary, state_dir, port):
        self.origin = f"https://localhost:{port}"
        self.context = ssl.create_default_context(cafile=os.path.join(state_dir, "ca.pem"))
        self.process = subprocess.Popen(
            [binary, "--state-dir", state_dir, "--port", str(port)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.process.stdout:
            if line.startswith("Listening"):
                # Its request log goes on for every run: read on, or the
                # service would block on a full pipe.
                self.drain = threading.Thread(target=self.process.stdout.read, daemon=True)
                self.drain.start()
                return
        raise RuntimeError("the development service did not start")

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.origin + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    def script(self, path, answers):
        self.call("POST", "/control/script", {"path": path, "answers": answers})

    def requests(self):
        return self.call("GET", "/control/requests")

    def wait_for_request(self, path, count, timeout):
        """Blocks on the service's record: returns once count requests to path came."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if sum(r["path"] == path for r in self.requests()) >= count:
                return True
            # The control API has no push; a short pause between looks keeps
            # the service's own load low. The measured figure is taken from
            # the signal on, not from this loop.
            time.sleep(0.02)
        return False

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Program:
    def __init__(self, binary, home, arguments=(), display=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")}
        env.update(HOME=home, COMPUTERNAME="bench")
        if display:
            env["DISPLAY"] = display
        self.process = subprocess.Popen([binary, *arguments], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        self.lines = []
        self.pending = b""

    def wait_for_line(self, prefix, timeout):
        end = time.monotonic() + timeout
        while True:
            for line in self.lines:
                if line.startswith(prefix):
                    return True
            left = end - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    return False
                self.pending += chunk
                *done, self.pending = self.pending.split(b"\n")
                self.lines += [d.decode("utf-8", "replace") for d in done]

    def seconds_to_exit_after_sigterm(self, limit=30):
        # Blocks on the process's pidfd: subprocess's own wait looks again
        # after growing sleeps, which would round the figure up.
        exited = os.pidfd_open(self.process.pid)
        try:
            sent = time.monotonic()
            self.process.send_signal(signal.SIGTERM)
            ready, _, _ = select.select([exited], [], [], limit)
            ended = time.monotonic()
        finally:
            os.close(exited)
        if not ready:
            self.process.kill()
            self.process.wait()
            return None
        self.process.wait()
        self.drain()
        return ended - sent

    def drain(self):
        """The lines written before the exit that were not read yet."""
        rest = self.process.stdout.read()
        self.pending += rest or b""
        self.lines += [d.decode("utf-8", "replace") for d in self.pending.split(b"\n") if d]
        self.pending = b""

    def logged(self, prefix):
        return any(line.startswith(prefix) for line in self.lines)


def prepared_home(work, program, service):
    """A home whose token the service knows: the first start registers."""
    home = tempfile.mkdtemp(dir=work, prefix="home-")
    first = Program(program, home)
    if not first.wait_for_line(STARTED, 30):
        raise RuntimeError("the program did not start: " + "\n".join(first.lines))
    first.seconds_to_exit_after_sigterm()
    return home


def shutdown_case(args, program_path, service, home, case):
    """(seconds from SIGTERM to exit, whether the upload's line was logged)."""
    program = Program(program_path, home)
    if not (program.wait_for_line(STARTED, 30) and program.wait_for_line(READER, 30)):
        raise RuntimeError("no start with a reader: " + "\n".join(program.lines))
    program.wait_for_line(FALLBACK, 30)
    polls = sum(r["path"] == "/api/nfc/pending" for r in service.requests())
    if case == "idle":
        # Between two polls, the poll loop in its wait.
        service.wait_for_request("/api/nfc/pending", polls + 1, 10)
    elif case == "poll_hanging":
        # Long past the signal, which comes as soon as the poll arrives;
        # the service's worker asleep in the answer is free again soon.
        service.script("/api/nfc/pending", [{"delay_ms": 5000}])
        service.wait_for_request("/api/nfc/pending", polls + 1, 10)
    elif case == "upload_in_flight":
        scans = sum(r["path"] == "/api/nfc/scan" for r in service.requests())
        service.script("/api/nfc/scan", [{"delay_ms": int(args.upload_hold * 1000), "body": "{}"}])
        service.call("POST", "/control/pending", {"pending": True, "latest": True})
        if not service.wait_for_request("/api/nfc/scan", scans + 1, 20):
            raise RuntimeError("no upload came")
    seconds = program.seconds_to_exit_after_sigterm()
    service.script("/api/nfc/pending", [])
    service.script("/api/nfc/scan", [])
    service.call("POST", "/control/pending", {"pending": False, "latest": True})
    return seconds, program.logged(SCAN_SENT)


def shutdown_cases(args, program_path, service, home):
    cases = {}
    for case in ("idle", "poll_hanging", "upload_in_flight"):
        runs = [shutdown_case(args, program_path, service, home, case) for _ in range(args.runs)]
        times = [seconds for seconds, _ in runs]
        cases[case] = {"seconds": times, "upload_logged": [logged for _, logged in runs],
                       "median": sorted(times)[len(times) // 2]
                       if all(t is not None for t in times) else None}
    return cases


def shutdown_command(args, service, work):
    result = {"scenario": "shutdown", "upload_hold_seconds": args.upload_hold,
              "cases": shutdown_cases(args, args.program, service,
                                      prepared_home(work, args.program, service))}
    if args.baseline_program:
        result["baseline_label"] = args.baseline_label
        result["baseline_cases"] = shutdown_cases(
            args, args.baseline_program, service,
            prepared_home(work, args.baseline_program, service))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["shutdown"])
    parser.add_argument("--program", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--upload-hold", type=float, default=2.0)
    parser.add_argument("--baseline-program", help="an earlier build, measured the same way")
    parser.add_argument("--baseline-label", default="baseline")
    parser.add_argument("--out")
    args = parser.parse_args()
    if "PCSCLITE_CSOCK_NAME" not in os.environ:
        sys.exit("bench_shutdown: no reader rig (PCSCLITE_CSOCK_NAME is not set)")
    work = tempfile.mkdtemp(prefix="velnor-shutdown-")
    service = Service(args.devservice, args.state_dir, args.port)
    try:
        result = shutdown_command(args, service, work)
    finally:
        service.close()
        shutil.rmtree(work, ignore_errors=True)
    text = json.dumps(result, indent=1)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    else:
        print(text)


if __name__ == "__main__":
    main()
