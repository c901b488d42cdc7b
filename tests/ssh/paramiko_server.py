"""paramiko server for our client (run by paramiko_interop_test).

Usage: paramiko_server.py PORT HOST_KEY_FILE TOTAL_BYTES
Accepts one connection (password "secret" for "tovix"), answers the global request
"info-v1@tovix" with data (a string field), accepts a "bulk" channel, sends TOTAL_BYTES of
a fixed pattern and starts a key re-exchange (renegotiate_keys) half way through.
"""
import socket
import sys
import threading

import paramiko


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.channel_ready = threading.Event()

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if username == "tovix" and password == "secret":
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "bulk":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_UNKNOWN_CHANNEL_TYPE

    def check_global_request(self, kind, msg):
        if kind == "info-v1@tovix":
            return ("from-paramiko",)
        return False


def main():
    port = int(sys.argv[1])
    host_key = paramiko.Ed25519Key.from_private_key_file(sys.argv[2])
    total = int(sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(30)
    while True:
        conn, _ = listener.accept()
        # The test first probes the port; skip connections that send nothing.
        conn.settimeout(30)
        try:
            first = conn.recv(1, socket.MSG_PEEK)
        except OSError:
            first = b""
        if first:
            break
        conn.close()
    t = paramiko.Transport(conn)
    t.get_security_options().ciphers = ("aes256-ctr",)
    t.get_security_options().digests = ("hmac-sha2-256-etm@openssh.com",)
    t.add_server_key(host_key)
    server = Server()
    t.start_server(server=server)
    ch = t.accept(30)
    if ch is None:
        print("no channel")
        return 1
    pattern = bytes(i % 251 for i in range(251 * 128))
    sent = 0
    rekeyed = False
    while sent < total:
        n = min(len(pattern), total - sent)
        ch.sendall(pattern[:n])
        sent += n
        if not rekeyed and sent >= total // 2:
            t.renegotiate_keys()
            rekeyed = True
    ch.shutdown_write()
    ch.close()
    # Wait for the client to end the connection.
    while t.is_active():
        t.join(0.1)
    print("sent", sent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
