#!/usr/bin/env python3
"""scripts/install-deps.sh while another package manager holds apt's locks.

The real apt-get runs, on a package tree of its own (APT_CONFIG moves its
lists, cache and dpkg status into a temporary directory, with no sources),
so the locks are files there. This process holds them as apt does (fcntl),
standing in for unattended upgrades; a stand-in dpkg-query says one package
is missing. The script must say, once for each, which lock it waits for, and
go on when it is released: the update runs, and the install gets past the
lock (to apt's "Unable to locate package", as the tree has no sources).
Without anyone holding a lock it says nothing about waiting.
"""
import fcntl
import os
import select
import subprocess
import sys
import tempfile
import time

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                      "scripts", "install-deps.sh")
TIMEOUT = 120  # for the whole run; each step goes on as soon as it is met


def fail(message, output):
    print(f"FAIL: {message}\n---- install-deps output ----\n{output}")
    sys.exit(1)


def make_tree(work):
    for sub in ("lists/partial", "cache/archives/partial", "dpkg/updates", "log",
                "etc/sources.list.d", "etc/preferences.d", "etc/apt.conf.d", "bin"):
        os.makedirs(os.path.join(work, sub))
    for empty in ("dpkg/status", "etc/sources.list"):
        open(os.path.join(work, empty), "w").close()
    config = os.path.join(work, "apt.conf")
    with open(config, "w") as out:
        for key, path in (("Dir::State::Lists", "lists"), ("Dir::State::status", "dpkg/status"),
                          ("Dir::Cache", "cache"), ("Dir::Log", "log"),
                          ("Dir::Etc::sourcelist", "etc/sources.list"),
                          ("Dir::Etc::sourceparts", "etc/sources.list.d"),
                          ("Dir::Etc::parts", "etc/apt.conf.d"),
                          ("Dir::Etc::preferencesparts", "etc/preferences.d")):
            out.write(f'{key} "{os.path.join(work, path)}";\n')
    stubs = {
        # Every package is there but cmake.
        "dpkg-query": '#!/bin/sh\n[ "${*##* }" = cmake ] && printf not-installed || printf installed\n',
        # The script asks sudo for apt when not root; here apt needs no root.
        "sudo": '#!/bin/sh\nexec "$@"\n',
    }
    for name, text in stubs.items():
        path = os.path.join(work, "bin", name)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, 0o755)
    return config


def hold(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    return fd


def run(work, config, on_line=lambda line: None):
    """Runs the script; calls on_line for each line of its output as it comes."""
    env = dict(os.environ, APT_CONFIG=config, LC_ALL="C", VELNOR_APT_LOCK_TIMEOUT="100",
               PATH=os.path.join(work, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    script = subprocess.Popen(["bash", SCRIPT], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    output, pending = "", b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        readable, _, _ = select.select([script.stdout], [], [], deadline - time.monotonic())
        if not readable:
            break
        data = os.read(script.stdout.fileno(), 65536)
        if not data:
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            text = line.decode("utf-8", "replace")
            output += text + "\n"
            on_line(text)
    else:
        script.kill()
    script.wait()
    return output + pending.decode("utf-8", "replace")


def main():
    with tempfile.TemporaryDirectory(prefix="velnor-apt-lock-") as work:
        config = make_tree(work)
        locks = {"lists": os.path.join(work, "lists", "lock"),
                 "dpkg": os.path.join(work, "dpkg", "lock-frontend")}
        held = {name: hold(path) for name, path in locks.items()}
        waited = []

        def release_what_is_waited_for(line):
            for name, path in locks.items():
                if "waiting" in line and path in line and name in held:
                    waited.append(name)
                    os.close(held.pop(name))  # the other package manager is done

        output = run(work, config, release_what_is_waited_for)
        for fd in held.values():
            os.close(fd)
        if "Could not get lock" in output:
            fail("apt met a held lock instead of the script waiting for it", output)
        if waited != ["lists", "dpkg"]:
            fail(f"waited for {waited}, not for the lists' and then dpkg's lock", output)
        if len([line for line in output.splitlines() if "waiting" in line]) != 2:
            fail("not one line for each lock waited for", output)
        if "Unable to locate package cmake" not in output:
            fail("the install did not get past the lock", output)

        quiet = run(work, config)
        if "waiting" in quiet or "Unable to locate package cmake" not in quiet:
            fail("with no lock held it spoke of waiting, or did not reach the install", quiet)
    print("install-deps: waited for each held apt lock with one line, then went on")
    return 0


if __name__ == "__main__":
    sys.exit(main())
