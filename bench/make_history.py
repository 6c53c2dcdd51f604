#!/usr/bin/env python3
"""Writes a git fast-import stream of a long history shaped like a real project's: a main line with
topic branches merged every few commits, release tags (annotated and lightweight), a few long-lived
branches and remote-tracking branches near the top.

Usage: make_history.py COMMITS FILES TAGS | git fast-import --quiet
"""
import random
import sys


def main():
    commits, files, tags = (int(a) for a in sys.argv[1:4])
    rng = random.Random(42)
    out = sys.stdout.buffer
    time = 1_100_000_000
    mark = 0

    def data(text):
        b = text.encode()
        out.write(b"data %d\n" % len(b) + b + b"\n")

    def content(f, rev):
        return "".join(f"file {f} line {i} of a long history\n" for i in range(8)) + f"revision {rev}\n"

    def commit(ref, parents, touched, message):
        nonlocal mark, time
        mark += 1
        time += rng.randint(1, 900)
        skew = -rng.randint(1, 3600) if rng.random() < 0.02 else 0
        who = f"Dev{rng.randint(0, 40)} <dev{rng.randint(0, 40)}@example.com>"
        out.write(f"commit {ref}\nmark :{mark}\nauthor {who} {time + skew} +0000\n"
                  f"committer {who} {time + skew} +0000\n".encode())
        data(message)
        for i, p in enumerate(parents):
            out.write(f"{'from' if i == 0 else 'merge'} {p}\n".encode())
        for f in touched:
            out.write(f"M 644 inline src/d{f % 50}/f{f}.c\n".encode())
            data(content(f, mark))
        return f":{mark}"

    tip = commit("refs/heads/main", [], range(files), "initial import\n")
    made = 1
    tag_every = max(1, commits // max(1, tags))
    tagged = 0
    while made < commits:
        if rng.random() < 0.3:
            side = tip
            for _ in range(rng.randint(1, 4)):
                side = commit("refs/heads/topic", [side], [rng.randrange(files)], f"topic work {made}\n\nDetails.\n")
                made += 1
            tip = commit("refs/heads/main", [tip, side], [], f"Merge branch 'topic-{made}'\n")
        else:
            tip = commit("refs/heads/main", [tip], [rng.randrange(files)], f"change {made}\n\nBody of {made}.\n")
        made += 1
        if made // tag_every > tagged and tagged < tags:
            tagged += 1
            if tagged % 2:
                out.write(f"tag v{tagged}\nfrom {tip}\ntagger Rel <rel@example.com> {time} +0000\n".encode())
                data(f"Release {tagged}\n")
            else:
                out.write(f"reset refs/tags/lw{tagged}\nfrom {tip}\n\n".encode())
    for b in range(8):
        commit(f"refs/heads/branch{b}", [tip], [rng.randrange(files)], f"branch {b} work\n")
    for r in ("main", "next", "seen"):
        commit(f"refs/remotes/origin/{r}", [tip], [rng.randrange(files)], f"remote {r}\n")
    out.write(b"reset refs/heads/topic\nfrom 0000000000000000000000000000000000000000\n\n")


if __name__ == "__main__":
    main()
