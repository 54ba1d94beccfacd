#!/usr/bin/env python3
"""Sends one command to the service's /ws and prints every text message that comes back, one after
another, until none has come for IDLE seconds (or LIMIT seconds or 64 MiB in all).
   ws_ask.py PORT COMMAND [IDLE] [LIMIT]       (standard library only; 127.0.0.1 in the caller's namespace)"""
import base64
import os
import socket
import sys
import time

MAX_TOTAL = 64 << 20


def main():
    port, command = int(sys.argv[1]), sys.argv[2]
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    deadline = time.monotonic() + (float(sys.argv[4]) if len(sys.argv) > 4 else 120.0)
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk or len(buf) > 65536:
            sys.exit("ws_ask: no WebSocket handshake")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        sys.exit("ws_ask: refused: " + head.split(b"\r\n", 1)[0].decode(errors="replace"))

    data = command.encode()
    if len(data) > 65535:
        sys.exit("ws_ask: command too long")
    mask = os.urandom(4)
    if len(data) < 126:
        frame = bytes([0x81, 0x80 | len(data)])
    else:
        frame = bytes([0x81, 0x80 | 126]) + len(data).to_bytes(2, "big")
    sock.sendall(frame + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    sock.settimeout(idle)
    total = 0

    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise EOFError
            buf += chunk
        out, buf = buf[:n], buf[n:]
        return out

    try:
        while time.monotonic() < deadline and total < MAX_TOTAL:
            b0, b1 = need(2)
            length = b1 & 0x7F
            if length == 126:
                length = int.from_bytes(need(2), "big")
            elif length == 127:
                length = int.from_bytes(need(8), "big")
            if total + length > MAX_TOTAL:
                break
            payload = need(length)
            total += length
            opcode = b0 & 0x0F
            if opcode == 8:
                break
            if opcode == 1:
                sys.stdout.write(payload.decode(errors="replace") + "\n")
    except (socket.timeout, EOFError):
        pass
    sock.close()


if __name__ == "__main__":
    main()
