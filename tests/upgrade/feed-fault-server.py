#!/usr/bin/env python3
"""A web server for the update tests that breaks a download on purpose.

feed-fault-server.py ROOT PORT_FILE LOG_FILE serves the files of ROOT on a free port of 127.0.0.1
(written to PORT_FILE). The first request for each package (*.qup) without a range gets its
headers with the whole length and half its bytes, then the connection is cut. Every other request
is answered in full, a range request (bytes=N-) with 206 and the bytes from N on. Below /stall/
the same files are served, but a package's answer stops after half its bytes and the connection
stays open, silent, for a minute. Each request appends "PATH RANGE" (RANGE "-" when none) to
LOG_FILE.
"""
import http.server
import os
import re
import sys
import threading
import time

root, port_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
cut_once = set()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.split("?")[0].lstrip("/")
        stall = name.startswith("stall/")
        if stall:
            name = name[len("stall/"):]
        rng = self.headers.get("Range")
        with lock, open(log_file, "a") as log:
            log.write(f"{self.path} {rng or '-'}\n")
        path = os.path.join(root, name)
        if "/" in name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        start = 0
        if rng:
            m = re.fullmatch(r"bytes=(\d+)-", rng)
            if not m or int(m.group(1)) >= len(data):
                self.send_response(416)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start = int(m.group(1))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(data) - start))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        body = data[start:]
        if stall and name.endswith(".qup"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
            return
        with lock:
            cut = name.endswith(".qup") and not rng and name not in cut_once
            if cut:
                cut_once.add(name)
        if cut:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
