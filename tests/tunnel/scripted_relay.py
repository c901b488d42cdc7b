#!/usr/bin/python3
"""A deliberately faulty relay for the tunnel client's tests.

Serves TLS WebSocket on 127.0.0.1 with the certificate and key given on the command
line, prints "port N" on stdout, and serves until its standard input closes. The first
path segment of each request picks the behaviour (the client appends /v2/<role>/<id>):

  http-<status>[-<retry-after>]   refuse the upgrade with that status (and header)
  http429date                     429 with an IMF-fixdate Retry-After 120 s ahead
  http429rfc850 / http429asctime  the same date in the other two forms
  challenge-text / challenge-33   a text or 33-byte challenge
  challenge-big                   a 2,000-byte binary message instead of the challenge
  status-<word>                   after the proof, send <word> ("__" stands for a space)
  ready-then-<word>               host: "ready", then <word> where "start" is expected
  no-pong                         host: "ready", then never answer pings
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading
import time
from email.utils import formatdate

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    path = lines[0].split(" ")[1]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return path, headers


def send_frame(conn, opcode, payload):
    header = bytes([0x80 | opcode])
    size = len(payload)
    if size < 126:
        header += bytes([size])
    elif size < 65536:
        header += bytes([126]) + struct.pack(">H", size)
    else:
        header += bytes([127]) + struct.pack(">Q", size)
    conn.sendall(header + payload)


def recv_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def recv_frame(conn):
    b0, b1 = recv_exact(conn, 2)
    opcode = b0 & 0x0F
    size = b1 & 0x7F
    if size == 126:
        size = struct.unpack(">H", recv_exact(conn, 2))[0]
    elif size == 127:
        size = struct.unpack(">Q", recv_exact(conn, 8))[0]
    mask = recv_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
    payload = bytearray(recv_exact(conn, size))
    for i in range(size):
        payload[i] ^= mask[i % 4]
    return opcode, bytes(payload)


def recv_message(conn, answer_pings=True):
    """The next data message; pings are answered (or not) on the way."""
    while True:
        opcode, payload = recv_frame(conn)
        if opcode == 0x9:
            if answer_pings:
                send_frame(conn, 0xA, payload)
            continue
        if opcode == 0xA:
            continue
        if opcode == 0x8:
            raise EOFError
        return opcode, payload


def http_date(form, when):
    if form == "imf":
        return formatdate(when, usegmt=True)
    t = time.gmtime(when)
    if form == "rfc850":
        return time.strftime("%A, %d-%b-%y %H:%M:%S GMT", t)
    return time.strftime("%a %b ", t) + ("%2d" % t.tm_mday) + time.strftime(" %H:%M:%S %Y", t)


def refuse(conn, status, retry_after):
    reasons = {404: "Not Found", 429: "Too Many Requests", 502: "Bad Gateway",
               503: "Service Unavailable", 504: "Gateway Timeout"}
    lines = ["HTTP/1.1 %d %s" % (status, reasons.get(status, "Refused")),
             "Content-Length: 0", "Connection: close"]
    if retry_after is not None:
        lines.append("Retry-After: " + retry_after)
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))


def serve(conn):
    try:
        path, headers = read_request(conn)
        parts = path.strip("/").split("/")
        scenario, role = parts[0], parts[2] if len(parts) > 2 else ""
        if scenario.startswith("http429") and scenario != "http429":
            form = {"http429date": "imf", "http429rfc850": "rfc850",
                    "http429asctime": "asctime"}[scenario]
            refuse(conn, 429, http_date(form, time.time() + 120))
            return
        if scenario.startswith("http-"):
            pieces = scenario.split("-")
            refuse(conn, int(pieces[1]), pieces[2] if len(pieces) > 2 else None)
            return
        accept = base64.b64encode(hashlib.sha1(
            headers["sec-websocket-key"].encode() + GUID).digest()).decode()
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept)
                     .encode())
        if role == "dial":
            recv_message(conn)  # the public key
        if scenario == "challenge-text":
            send_frame(conn, 0x1, b"x" * 32)
        elif scenario == "challenge-33":
            send_frame(conn, 0x2, os.urandom(33))
        elif scenario == "challenge-big":
            send_frame(conn, 0x2, os.urandom(2000))
        else:
            send_frame(conn, 0x2, os.urandom(32))
        recv_message(conn)  # the proof
        if scenario.startswith("status-"):
            send_frame(conn, 0x1, scenario[len("status-"):].replace("__", " ").encode())
        elif scenario.startswith("ready-then-"):
            send_frame(conn, 0x1, b"ready")
            send_frame(conn, 0x1, scenario[len("ready-then-"):].encode())
        elif scenario == "no-pong":
            send_frame(conn, 0x1, b"ready")
            while True:
                recv_message(conn, answer_pings=False)
        # Hold the connection until the client goes away.
        while True:
            recv_message(conn)
    except (EOFError, OSError, ssl.SSLError, KeyError, ValueError, IndexError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("port %d" % listener.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            raw, _ = listener.accept()
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError):
                raw.close()
                continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()  # serve until the test closes our standard input


if __name__ == "__main__":
    main()
