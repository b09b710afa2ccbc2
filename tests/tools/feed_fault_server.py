#!/usr/bin/env python3
"""A small web server for the update feed's tests: it serves the files of a folder, answers range
requests, and plays one fault on one file:

  cut      the first answer for the file stops half way (the connection is closed); later
           answers honour the range asked for
  toolong  the answer says and sends more bytes than the file has
  stall    the answer sends half the file, then nothing more

It binds a free loopback port and writes its number to PORT_FILE; each request is logged to
LOG_FILE as "GET /name range=<Range header or ->" (flushed at once).

usage: feed_fault_server.py ROOT PORT_FILE LOG_FILE MODE FAULT_NAME
"""
import http.server
import os
import re
import sys
import threading
import time

root, port_file, log_file, mode, fault_name = sys.argv[1:6]
lock = threading.Lock()
answered = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.lstrip("/").split("?")[0]
        asked = self.headers.get("Range")
        with lock, open(log_file, "a") as log:
            log.write(f"GET /{name} range={asked or '-'}\n")
            log.flush()
            count = answered.get(name, 0)
            answered[name] = count + 1
        path = os.path.join(root, name)
        if "/" in name or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        if name == fault_name:
            if mode == "toolong":
                extra = data + bytes(200000)
                self.answer(200, extra, len(extra))
                return
            if mode == "stall":
                self.answer(200, data[: len(data) // 2], len(data))
                time.sleep(600)
                return
            if mode == "cut" and count == 0:
                self.answer(200, data[: len(data) // 2], len(data))
                return  # the connection closes here, short of its length
        m = re.fullmatch(r"bytes=(\d+)-", asked or "")
        if m and int(m.group(1)) < len(data):
            start = int(m.group(1))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
            self.send_header("Content-Length", str(len(data) - start))
            self.end_headers()
            self.wfile.write(data[start:])
            return
        self.answer(200, data, len(data))

    def answer(self, status, body, length):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
