#!/usr/bin/env python3
"""A scripted HTTP/1 server for the bridge's tests.

Usage: http_peer.py SCRIPT LOG

SCRIPT is a JSON list; connection i gets entry min(i, len-1):
  {"send": "<text>"}                 bytes (latin-1) then close; "{PORT}" is
                                     replaced by the listening port
  {"send": "<text>", "repeat": N, "fill": "x"}
                                     the text, then N fill bytes, then close
  {"silent": true}                   reads the request, sends nothing and
                                     keeps the connection until the client
                                     closes it
Each request head (up to its empty line) is appended to LOG as one line of
hex. Prints "PORT <n>" once listening on 127.0.0.1.
"""
import json
import socket
import socketserver
import sys
import threading

script = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
lock = threading.Lock()
count = [0]


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        with lock:
            index = count[0]
            count[0] += 1
        entry = script[min(index, len(script) - 1)]
        head = b""
        while b"\r\n\r\n" not in head:
            piece = self.request.recv(4096)
            if not piece:
                break
            head += piece
        with lock:
            with open(log_path, "a") as log:
                log.write(head.hex() + "\n")
        if entry.get("silent"):
            while self.request.recv(4096):
                pass
            return
        port = self.server.server_address[1]
        data = entry["send"].replace("{PORT}", str(port)).encode("latin-1")
        try:
            self.request.sendall(data)
            remaining = entry.get("repeat", 0)
            block = entry.get("fill", "x").encode("latin-1") * 65536
            while remaining > 0:
                n = min(remaining, len(block))
                self.request.sendall(block[:n])
                remaining -= n
            self.request.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


with Server(("127.0.0.1", 0), Handler) as server:
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()
