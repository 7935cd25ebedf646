#!/usr/bin/env python3
"""An RFC 3161 time-stamp server for the tests, on 127.0.0.1.

Each POST of an application/timestamp-query is answered by `openssl ts
-reply` with the TSA's certificate and key (the [tsa] section of CONFIG
names the rest) as an application/timestamp-reply. Once listening it writes
its port to PORT_FILE (whole, by a rename); each request is logged to LOG
as "METHOD PATH CONTENT-TYPE STATUS" before it is answered, so a client
holding a reply finds its request there.

Usage: tsa_server.py CONFIG SIGNER_CERT SIGNER_KEY PORT_FILE LOG
"""

import http.server
import os
import subprocess
import sys
import tempfile

QUERY_TYPE = "application/timestamp-query"
REPLY_TYPE = "application/timestamp-reply"
# A query is a hash and a few fields; anything much larger is not one.
MAX_QUERY = 16 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass  # the request log below is the one the tests read

    def _log(self, status):
        with open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(f"{self.command} {self.path} {self.headers.get('Content-Type', '-')} {status}\n")

    def _fail(self, status):
        self._log(status)
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self._fail(405)

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self._fail(411)
        if not 0 < length <= MAX_QUERY:
            return self._fail(413)
        query = self.rfile.read(length)
        if self.headers.get("Content-Type", "").split(";")[0].strip() != QUERY_TYPE:
            return self._fail(415)
        with tempfile.TemporaryDirectory(dir=self.server.work_dir) as tmp:
            query_file = os.path.join(tmp, "query.tsq")
            reply_file = os.path.join(tmp, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", self.server.config,
                 "-queryfile", query_file, "-signer", self.server.signer,
                 "-inkey", self.server.key, "-out", reply_file],
                capture_output=True, check=False)
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode(errors="replace"))
                return self._fail(500)
            with open(reply_file, "rb") as f:
                reply = f.read()
        self._log(200)
        self.send_response(200)
        self.send_header("Content-Type", REPLY_TYPE)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    config, signer, key, port_file, log_path = sys.argv[1:]
    # One request at a time: `openssl ts` keeps its serial in a file.
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.config, server.signer, server.key = config, signer, key
    server.log_path = log_path
    server.work_dir = os.path.dirname(os.path.abspath(port_file))
    with open(port_file + ".new", "w", encoding="utf-8") as f:
        f.write(f"{server.server_address[1]}\n")
    os.rename(port_file + ".new", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
