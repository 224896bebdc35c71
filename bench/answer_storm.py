#!/usr/bin/env python3
"""Many answers to one analysis against a running kaalukoda-server.

Creates one analysis, then sends --answers answers to it over one keep-alive
connection, taking the questions in turn (each answer "vastus N …", about
--length characters), and prints how many were saved (200) and refused (400:
a field full, 429: the write limit), the time taken, the database file's
size when --db names it, the version list's first page size, and the time of
the DELETE that removes the analysis with all its states.

    kaalukoda-server --db /tmp/k.db --write-rate 1000000 --port 8787 &
    python3 bench/answer_storm.py --port 8787 --answers 20000 --db /tmp/k.db
"""
import argparse
import http.client
import json
import os
import subprocess
import time


def size(db):
    return sum(os.path.getsize(db + s) for s in ("", "-wal") if os.path.exists(db + s))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--answers", type=int, default=20000)
    p.add_argument("--length", type=int, default=12)
    p.add_argument("--db", default="")
    p.add_argument("--before-delete", default="", help="a shell command run (and its output shown) before the DELETE")
    a = p.parse_args()
    c = http.client.HTTPConnection("127.0.0.1", a.port, timeout=60)
    h = {"Content-Type": "application/json", "Host": f"127.0.0.1:{a.port}"}

    def do(method, path, body=None):
        c.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
        r = c.getresponse()
        return r.status, r.read(), r.getheaders()

    status, body, _ = do("POST", "/v1/analyses", {"idea": "Keelata energiajookide müük alla 18-aastastele, "
                                                  "et vähendada noorte tarbimist 30 %."})
    assert status == 201, body
    analysis = json.loads(body)
    ids = [q["id"] for q in analysis["questions"]]
    path = "/v1/analyses/" + analysis["id"]
    counts = {}
    start = time.monotonic()
    for i in range(a.answers):
        text = ("vastus %d " % i + "x" * a.length)[: max(a.length, 8)]
        status, body, _ = do("POST", path + "/answers", {"question_id": ids[i % len(ids)], "answer": text})
        counts[status] = counts.get(status, 0) + 1
    took = time.monotonic() - start
    print(f"answers: {a.answers} in {took:.1f} s ({a.answers / took:.0f}/s); by status: {dict(sorted(counts.items()))}")
    status, body, headers = do("GET", path)
    print(f"document: {len(body)} bytes, ETag {dict(headers).get('ETag')}")
    if a.db:
        print(f"database: {size(a.db) / 1e6:.1f} MB ({a.db} and its -wal)")
    status, body, headers = do("GET", path + "/versions")
    print(f"versions first page: {status}, {len(body)} bytes, Link: {dict(headers).get('Link')}")
    if a.before_delete:
        print("before DELETE:", subprocess.run(a.before_delete, shell=True, capture_output=True, text=True).stdout.strip())
    start = time.monotonic()
    status, body, _ = do("DELETE", path)
    print(f"DELETE: {status} in {(time.monotonic() - start) * 1000:.0f} ms")
    if a.db:
        print(f"database after: {size(a.db) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
