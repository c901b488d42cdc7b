"""paramiko client against our server (run by paramiko_interop_test).

Usage: paramiko_client.py PORT HOST_KEY_BASE64
Negotiates aes256-ctr with hmac-sha2-256-etm@openssh.com, logs in with a password, sends a
global request whose reply carries data, and echoes bytes through a custom channel type.
Prints one line per check and exits 0 when all pass.
"""
import base64
import socket
import sys

import paramiko


def main():
    port = int(sys.argv[1])
    expected_host_key = base64.b64decode(sys.argv[2])
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    t = paramiko.Transport(sock)
    opts = t.get_security_options()
    opts.ciphers = ("aes256-ctr",)
    opts.digests = ("hmac-sha2-256-etm@openssh.com",)
    opts.kex = ("curve25519-sha256@libssh.org",)
    opts.key_types = ("ssh-ed25519",)
    t.start_client(timeout=20)
    if t.get_remote_server_key().asbytes() != expected_host_key:
        print("host key mismatch")
        return 1
    print("cipher", t.remote_cipher, t.remote_mac)
    t.auth_password("tovix", "secret")
    reply = t.global_request("info-v1@tovix", wait=True)
    if reply is None:
        print("global request refused")
        return 1
    print("reply", reply.get_remainder().decode())
    refused = t.global_request("other@tovix", wait=True)
    print("other", "refused" if refused is None else "accepted")
    ch = t.open_channel("job-v1@tovix", timeout=20)
    payload = bytes(i % 251 for i in range(300000))
    ch.sendall(payload)
    ch.shutdown_write()
    got = b""
    while True:
        chunk = ch.recv(65536)
        if not chunk:
            break
        got += chunk
    print("echo", "ok" if got == payload else "mismatch %d" % len(got))
    print("session", t.session_id.hex())
    ch.close()
    t.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
