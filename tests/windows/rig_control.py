#!/usr/bin/env python3
"""The PC/SC rig's control server for the Windows tests under Wine.

Listens on 127.0.0.1 (a free port, written to PORT_FILE) and carries out
one request a connection: a line "start|restart|card|remove-card|stop
[arguments]", run as `rig.sh COMMAND RIG_DIR ARGUMENTS --bin-dir BIN_DIR`.
Answers "ok" or "error <rig.sh's message>" once rig.sh has ended.
Usage: rig_control.py RIG_SH RIG_DIR BIN_DIR PORT_FILE
"""
import os
import re
import socket
import subprocess
import sys

COMMANDS = {"start", "restart", "card", "remove-card", "stop"}
ARGUMENT = re.compile(r"^[A-Za-z0-9-]{1,64}$")


def answer(line, rig_sh, rig_dir, bin_dir):
    words = line.split()
    if not words or words[0] not in COMMANDS or not all(ARGUMENT.match(w) for w in words[1:]):
        return "error bad request"
    done = subprocess.run(["bash", rig_sh, words[0], rig_dir, *words[1:], "--bin-dir", bin_dir],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if done.returncode == 0:
        return "ok"
    return "error " + " ".join((done.stderr or "rig.sh failed").split())[:2000]


def main():
    rig_sh, rig_dir, bin_dir, port_file = sys.argv[1:5]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    with open(port_file + ".tmp", "w") as out:
        out.write(f"{server.getsockname()[1]}\n")
    # Renamed into place, so a reader never sees half a number.
    os.replace(port_file + ".tmp", port_file)
    while True:
        connection, _ = server.accept()
        with connection:
            connection.settimeout(30)
            data = b""
            try:
                while b"\n" not in data and len(data) < 1024:
                    chunk = connection.recv(1024)
                    if not chunk:
                        break
                    data += chunk
                reply = answer(data.decode("ascii", "replace").strip(), rig_sh, rig_dir, bin_dir)
            except (OSError, subprocess.TimeoutExpired) as error:
                reply = f"error {error}"
            connection.sendall((reply + "\n").encode())


if __name__ == "__main__":
    main()
