"""Memory a scheduler gives to peers that never register: its added resident set (RSS) while
N connections each declare a frame of 4 GiB (kind 0, length 2^32 - 1) and send nothing more,
beside the same N connections open and silent (the baseline of the same run). Over TCP with
100 connections and over WebSocket (each declaration inside one binary message after the
upgrade) with 40. A third row sends 1 MiB of the declared frame after the declaration.

Target: the declaring connections add at most 64 MiB in total.

Each case runs against a fresh scheduler process, so no case inherits another's heap.

Run: PYTHONPATH=python /usr/bin/python3 bench/unregistered_rss.py
"""
import os
import socket
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"
DECLARE = b"\x00\xff\xff\xff\xff"  # kind 0, payload length 2^32 - 1
TARGET_MIB = 64

SCHEDULER = """
import sys, velmor
s = velmor.Scheduler(sys.argv[1], dashboard=False)
print(s.address, flush=True)
sys.stdin.read()
s.close()
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_rss(pid, limit=10.0):
    """The RSS once three readings 200 ms apart agree within 256 KiB (or after `limit` s)."""
    end = time.monotonic() + limit
    last = [rss_kib(pid)]
    while time.monotonic() < end:
        time.sleep(0.2)
        last.append(rss_kib(pid))
        tail = last[-3:]
        if len(tail) == 3 and max(tail) - min(tail) <= 256:
            break
    return last[-1]


def start_scheduler(address):
    env = dict(os.environ)
    env.setdefault("VELMOR_CLOUD_METADATA_ENDPOINT", "127.0.0.1:9")
    p = subprocess.Popen([PYTHON, "-c", SCHEDULER, address], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                         text=True)
    bound = p.stdout.readline().strip()
    return p, bound


def host_port(address):
    rest = address.split("://", 1)[-1].split("/", 1)[0]
    host, port = rest.rsplit(":", 1)
    return host, int(port)


def ws_frame(payload):
    """One masked binary frame, as a client must send it."""
    mask = b"\x11\x22\x33\x44"
    n = len(payload)
    head = bytes([0x82])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    body = bytearray(payload)
    for i in range(n):
        body[i] ^= mask[i % 4]
    return head + mask + bytes(body)


def ws_upgrade(sock, host, port):
    sock.sendall(
        (
            f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
        ).encode()
    )
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("upgrade refused")
        got += chunk
    if not got.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("upgrade refused: " + got.split(b"\r\n", 1)[0].decode())


def run_case(scheme, n, mode):
    """Added RSS (KiB) of a fresh scheduler while n connections do `mode`."""
    p, address = start_scheduler("ws://127.0.0.1:0" if scheme == "ws" else "127.0.0.1:0")
    try:
        host, port = host_port(address)
        before = settled_rss(p.pid)
        socks = []
        wire = DECLARE + (bytes(1 << 20) if mode == "declare+1MiB" else b"")
        if scheme == "ws":
            wire = ws_frame(wire)
        for _ in range(n):
            s = socket.create_connection((host, port))
            if scheme == "ws":
                ws_upgrade(s, host, port)
            if mode != "silent":
                try:
                    s.sendall(wire)
                except OSError:
                    pass  # refused at once: what the scheduler holds is what counts
            socks.append(s)
        after = settled_rss(p.pid)
        for s in socks:
            s.close()
        return after - before
    finally:
        p.stdin.close()
        p.wait(timeout=30)


def main():
    rows = []
    for scheme, n in (("tcp", 100), ("ws", 40)):
        for mode in ("silent", "declare", "declare+1MiB"):
            rows.append((scheme, n, mode, run_case(scheme, n, mode)))
    print(f"{'transport':<10}{'conns':>6}  {'what each sends':<16}{'added RSS':>12}{'per conn':>12}")
    for scheme, n, mode, added in rows:
        print(f"{scheme:<10}{n:>6}  {mode:<16}{added / 1024:>9.1f} MiB{added / n:>8.0f} KiB")
    print(f"target: each 'declare' row adds at most {TARGET_MIB} MiB in total")
    worst = max(added for _, _, mode, added in rows if mode == "declare")
    print(f"worst 'declare' row: {worst / 1024:.1f} MiB ({'meets' if worst <= TARGET_MIB * 1024 else 'misses'} the target)")


if __name__ == "__main__":
    sys.exit(main())
