#!/usr/bin/python3
"""The README's "Call it" commands, run as a reader would run them, so that they stay true.

Usage: readme_call_e2e.py --readme README.md --server BIN --demo-data TOOL

Writes the demo data set as scripts/run does (the tool's default size), starts the server on a
free port of 127.0.0.1 with the data options of scripts/run (and a closed local port as the
compute node, which PlanRouteV2 never asks), takes the shell block of the README's "Call it"
section, replaces its address (127.0.0.1:50052, written exactly once) with the server's and runs
it with bash in an empty folder that holds a link to proto/. The call must succeed and plan at
least one charging stop, and the output must be the one the README shows. Exit status 0 means
every check held; each failed check prints one line.
"""
import argparse
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_e2e as e2e  # noqa: E402  (processes, checks)

README_ADDRESS = "127.0.0.1:50052"


def code_blocks(readme_text):
    """The indented code blocks of the README's "Call it" section, dedented; None without it."""
    m = re.search(r"^## Call it\n(.*?)(?=^## |\Z)", readme_text, re.S | re.M)
    if m is None:
        return None
    blocks, current = [], []
    for line in m.group(1).split("\n"):
        if line.startswith("    ") or (current and line == ""):
            current.append(line)
        elif current:
            blocks.append(current)
            current = []
    if current:
        blocks.append(current)
    return [textwrap.dedent("\n".join(b)).strip("\n") + "\n" for b in blocks]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readme", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--demo-data", required=True)
    opts = ap.parse_args()

    root = os.path.dirname(os.path.abspath(opts.readme))
    with open(opts.readme, encoding="utf-8") as f:
        blocks = code_blocks(f.read())
    if not e2e.check(blocks is not None, "the README has a 'Call it' section"):
        return
    # The commands, then the output they print.
    if not e2e.eq(len(blocks), 2, "code blocks in 'Call it'"):
        return
    block, shown = blocks
    e2e.check("PlanRouteV2" in block, "the first block calls PlanRouteV2")
    if not e2e.eq(block.count(README_ADDRESS), 1, f"times the snippet names {README_ADDRESS}"):
        return

    work = tempfile.mkdtemp(prefix="readme_call_")
    atexit.register(shutil.rmtree, work, True)
    data = os.path.join(work, "demo-data")
    p = subprocess.run([opts.demo_data, data], capture_output=True, text=True, timeout=e2e.PATIENCE * 4)
    if not e2e.eq(p.returncode, 0, "the demo data tool's exit status\n" + p.stdout + p.stderr):
        return
    # The reader's checkout: the snippet runs from the repository's root, where proto/ is.
    checkout = os.path.join(work, "checkout")
    os.makedirs(checkout)
    os.symlink(os.path.join(root, "proto"), os.path.join(checkout, "proto"))

    closed = f"http://127.0.0.1:{e2e.free_port()}"
    server = e2e.start_server(opts.server, [
        "--spine-global-graph", os.path.join(data, "global_routing_graph.bin"),
        "--spine-overlay", os.path.join(data, "spine_overlay_v1.bin"),
        "--charger-overlay", os.path.join(data, "charger-overlay.json"),
        "--compute-node", closed])
    try:
        script = block.replace(README_ADDRESS, server.addr)
        run = subprocess.run(["bash", "-e", "-c", script], cwd=checkout, capture_output=True, text=True,
                             timeout=e2e.PATIENCE * 4)
        out = run.stdout
        print(out, end="")
        if not e2e.eq(run.returncode, 0, "the snippet's exit status\n" + run.stderr):
            return
        e2e.check(re.search(r"^success: True ok$", out, re.M) is not None, f"the call succeeded:\n{out}")
        m = re.search(r"^[0-9.]+ km, charging stops: (\d+), arrival at [0-9.]+ %$", out, re.M)
        if e2e.check(m is not None, f"the summary line:\n{out}"):
            stops = int(m.group(1))
            e2e.check(stops >= 1, f"at least one charging stop, got {stops}")
            e2e.eq(len(re.findall(r"^  .+: [0-9]+ % -> [0-9]+ %, [0-9]+ min$", out, re.M)), stops,
                   "one line per charging stop")
        e2e.eq(out, shown, "the output the README shows")
    finally:
        server.kill()


if __name__ == "__main__":
    main()
    if e2e.failures:
        print(f"{len(e2e.failures)} check(s) failed", flush=True)
        sys.exit(1)
    print("ok")
