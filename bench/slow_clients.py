#!/usr/bin/env python3
"""Slow clients against a running kaalukoda-server.

Holds --slow connections from 127.0.0.1 that each send one byte of a request
head every --every seconds and never finish it (reopening those the service
closes), for --seconds; meanwhile times GETs of one analysis, each on a fresh
connection, and prints their count, failures and p50/p99/max in milliseconds.

    python3 bench/slow_clients.py --port 8787 --id naidis-energiajoogid
"""
import argparse
import select
import socket
import threading
import time


def open_slow(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /v1/analyses HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Aeglane: ".encode())
    return s


def hold(port, n, every, until, stats):
    conns = [open_slow(port) for _ in range(n)]
    stats["opened"] = n
    while time.monotonic() < until:
        time.sleep(every)
        for i, s in enumerate(conns):
            closed = False
            try:
                readable, _, _ = select.select([s], [], [], 0)
                if readable and not s.recv(4096):
                    closed = True
                else:
                    s.send(b"a")
            except OSError:
                closed = True
            if closed:
                s.close()
                conns[i] = open_slow(port)
                stats["reopened"] += 1
    for s in conns:
        s.close()


def get(port, path):
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    ms = (time.perf_counter() - start) * 1000
    return data.startswith(b"HTTP/1.1 200 "), ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--id", default="naidis-energiajoogid")
    ap.add_argument("--slow", type=int, default=200)
    ap.add_argument("--every", type=float, default=3.0)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--interval", type=float, default=0.1)
    args = ap.parse_args()
    stats = {"opened": 0, "reopened": 0}
    until = time.monotonic() + args.seconds
    holder = threading.Thread(target=hold, args=(args.port, args.slow, args.every, until, stats))
    holder.start()
    while stats["opened"] < args.slow:
        time.sleep(0.01)
    times, failed = [], 0
    while time.monotonic() < until:
        try:
            ok, ms = get(args.port, "/v1/analyses/" + args.id)
        except OSError:
            ok, ms = False, 5000.0
        if ok:
            times.append(ms)
        else:
            failed += 1
        time.sleep(args.interval)
    holder.join()
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else float("nan")
    print(f"slow connections {args.slow} (reopened {stats['reopened']}), GETs {len(times)} ok, {failed} failed; "
          f"p50 {pick(0.50):.2f} ms, p99 {pick(0.99):.2f} ms, max {times[-1] if times else float('nan'):.2f} ms")


if __name__ == "__main__":
    main()
