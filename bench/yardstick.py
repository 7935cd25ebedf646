#!/usr/bin/env python3
"""The yardstick the idle scenario measures the bridge against: the plain
poller anyone would write in Python. It registers, then asks the service for
a pending scan every 1.5 s on a new connection each time (requests, the
certificate checked against --ca) and lists the PC/SC readers every 3 s
(pyscard, a context of its own each time), until SIGTERM. It prints "ready"
once registered. Run beside the bridge against the same service, its cost
makes the bridge's comparable from one machine to the next."""

import argparse
import signal
import sys
import time

import requests
from smartcard.System import readers

POLL_INTERVAL = 1.5
READER_CHECK_INTERVAL = 3.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True, help="the service's https origin")
    parser.add_argument("--ca", required=True, help="the service's CA (PEM)")
    args = parser.parse_args()

    def stop(*_):
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    token = requests.post(args.server + "/api/bridge/register", json={"name": "yardstick"},
                          verify=args.ca, timeout=10).json()["token"]
    print("ready", flush=True)

    next_poll = next_listing = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= next_listing:
            try:
                readers()
            except Exception:  # pcscd away or no reader: next time
                pass
            next_listing += READER_CHECK_INTERVAL
        if now >= next_poll:
            try:
                with requests.Session() as session:  # a new connection each time
                    session.get(args.server + "/api/nfc/pending",
                                headers={"X-Velnor-Token": token}, verify=args.ca, timeout=5)
            except requests.RequestException:
                pass
            next_poll += POLL_INTERVAL
        time.sleep(max(0.0, min(next_poll, next_listing) - time.monotonic()))


if __name__ == "__main__":
    main()
