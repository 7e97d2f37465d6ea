#!/usr/bin/python3
"""Client side of bench/transport_limits.sh: what a server does when clients go away,
reuse stream ids or hold large requests open. Raw HTTP/2 (h2) over 127.0.0.1.

Usage: transport_limits.py fin    PORT PID AREA CALLS WAYPOINTS
       transport_limits.py reuse  PORT
       transport_limits.py memory PORT PID AREA CONNECTIONS STREAMS

AREA is "lat_min,lat_max,lon_min,lon_max" of the map the server routes on.

fin:    CALLS PlanRouteV2 calls through WAYPOINTS random waypoints each on one connection;
        once they run, the client closes its side (FIN) and the server's CPU seconds in
        the 0.3-1.8 s after the close are printed.
reuse:  two calls on streams 1 and 3, both answered, then HEADERS on stream 1 again:
        prints what the server does (GOAWAY and its code, or nothing within 5 s).
memory: CONNECTIONS connections, each with STREAMS requests declaring a 4 MiB message
        and sending all of it that flow control allows but the last byte. Prints the
        server's RSS growth once nothing moves, the time a small PlanRouteV2 call on a
        new connection takes meanwhile, and the RSS 10 s after all of them closed; two
        rounds (the allocator keeps what the first one freed for the second).
"""
import importlib
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events

PATH = b"/torvo_router.TorvoEvRoutingService/PlanRouteV2"


def stubs():
    proto_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proto")
    out = tempfile.mkdtemp(prefix="transport_limits_")
    try:
        subprocess.run(["/usr/bin/protoc", "-I" + proto_dir, "-I/usr/include", "--python_out=" + out,
                        os.path.join(proto_dir, "torvo_router.proto")], check=True)
        sys.path.insert(0, out)
        return importlib.import_module("torvo_router_pb2")
    finally:
        shutil.rmtree(out, True)


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def framed(msg):
    return b"\0" + struct.pack(">I", len(msg)) + msg


def plan_request(pb, area, waypoints, seed, span=None):
    lat0, lat1, lon0, lon1 = area
    rng = random.Random(seed)

    def pt():
        if span is None:
            return rng.uniform(lat0 + 0.1, lat1 - 0.1), rng.uniform(lon0 + 0.1, lon1 - 0.1)
        mid = ((lat0 + lat1) / 2, (lon0 + lon1) / 2)
        return mid[0] + rng.uniform(-span, span), mid[1] + rng.uniform(-span, span)

    start, end = pt(), pt()
    return pb.PlanRouteRequest(
        current_position=pb.TorvoCurrentPosition(latitude=start[0], longitude=start[1]),
        destination=pb.PlanRouteWaypoint(latitude=end[0], longitude=end[1], label="end"),
        waypoints=[pb.PlanRouteWaypoint(latitude=p[0], longitude=p[1]) for p in (pt() for _ in range(waypoints))],
    ).SerializeToString()


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
        self.conn.initiate_connection()
        self.ended = {}
        self.goaway = None
        self.out = bytearray()
        self.flush()

    def flush(self):
        self.out += self.conn.data_to_send()
        if not self.out:
            return
        if self.sock.getblocking():
            self.sock.sendall(self.out)
            self.out.clear()
            return
        try:
            n = self.sock.send(self.out)
            del self.out[:n]
        except BlockingIOError:
            pass

    def open(self, body, end=True):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(b":method", b"POST"), (b":scheme", b"http"), (b":path", PATH),
                                     (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc"),
                                     (b"te", b"trailers")])
        self.conn.send_data(sid, body, end_stream=end)
        self.ended[sid] = False
        return sid

    def take(self, data):
        for ev in self.conn.receive_data(data):
            if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                self.ended[ev.stream_id] = True
            elif isinstance(ev, h2.events.DataReceived):
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.goaway = ev.error_code
        self.flush()

    def pump(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise EOFError
        self.take(data)


def call_time(port, body):
    c = Client(port)
    t = time.time()
    sid = c.open(framed(body))
    c.flush()
    while not c.ended[sid]:
        c.pump()
    c.sock.close()
    return time.time() - t


def fin(port, pid, area, calls, waypoints):
    pb = stubs()
    call_time(port, plan_request(pb, area, waypoints, 0))  # warm-up: maps the files in
    c = Client(port)
    for k in range(calls):
        c.open(framed(plan_request(pb, area, waypoints, k + 1)))
    c.flush()
    time.sleep(0.5)  # the calls run
    busy_before = cpu_s(pid)
    time.sleep(0.2)
    busy = (cpu_s(pid) - busy_before) / 0.2
    c.sock.shutdown(socket.SHUT_WR)
    closed = time.time()
    time.sleep(0.3)
    a = cpu_s(pid)
    time.sleep(max(0.0, closed + 1.8 - time.time()))
    b = cpu_s(pid)
    c.sock.close()
    print(f"load before the close {busy:.1f} cores; CPU 0.3-1.8 s after the FIN: {b - a:.2f} s")
    return b - a


def reuse(port):
    c = Client(port)
    body = framed(b"")
    first = c.open(body)
    second = c.open(body)
    c.flush()
    c.sock.settimeout(10)
    while not (c.ended[first] and c.ended[second]):
        c.pump()
    block = c.conn.encoder.encode([(b":method", b"POST"), (b":scheme", b"http"), (b":path", PATH),
                                   (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc")])
    c.sock.sendall(struct.pack(">I", len(block))[1:] + bytes([0x1, 0x4]) + struct.pack(">I", first) + block)
    c.sock.settimeout(5)
    try:
        while c.goaway is None:
            c.pump()
    except (EOFError, OSError):
        pass
    names = {1: "PROTOCOL_ERROR", 5: "STREAM_CLOSED"}
    print("HEADERS on stream 1 after 3:",
          "no answer within 5 s" if c.goaway is None else f"GOAWAY {names.get(c.goaway, c.goaway)}")


def hold(port, connections, streams):
    """Opens the connections with their unfinished requests; returns them and the bytes
    sent once nothing has moved for 2 s."""
    size = 4 * 1024 * 1024
    clients = []
    sent = {}
    for _ in range(connections):
        c = Client(port)
        c.sock.setblocking(False)
        for _ in range(streams):
            sid = c.open(b"\0" + struct.pack(">I", size), end=False)
            sent[(c, sid)] = 0
        clients.append(c)
    by_sock = {c.sock: c for c in clients}
    chunk = b"x" * 16384
    idle_since = time.time()
    while time.time() - idle_since < 2:
        moved = False
        for c in clients:
            for sid in list(c.ended):
                room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size,
                           size - 1 - sent[(c, sid)])
                if room > 0:
                    c.conn.send_data(sid, chunk[:room])
                    sent[(c, sid)] += room
                    moved = True
            c.flush()
        ready, _, _ = select.select(list(by_sock), [], [], 0.05)
        for s in ready:
            try:
                data = s.recv(1 << 16)
            except BlockingIOError:
                continue
            if data:
                by_sock[s].take(data)
                moved = True
        if moved:
            idle_since = time.time()
    return clients, sum(sent.values())


def memory(port, pid, area, connections, streams, rounds=2):
    pb = stubs()
    small = plan_request(pb, area, 0, 7, span=0.02)
    call_time(port, small)
    time.sleep(1)
    before = rss_mb(pid)
    print(f"RSS {before:.0f} MB before")
    for k in range(rounds):
        clients, accepted = hold(port, connections, streams)
        held = rss_mb(pid)
        answer = call_time(port, small)
        for c in clients:
            c.sock.close()
        time.sleep(10)
        after = rss_mb(pid)
        print(f"  round {k + 1}: +{held - before:.0f} MB with {connections}x{streams} unfinished 4 MiB requests "
              f"({accepted / 1048576:.0f} MiB of bodies accepted); a small call meanwhile: {answer:.2f} s; "
              f"10 s after they closed: {after - before:+.0f} MB")


if __name__ == "__main__":
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "reuse":
        reuse(port)
    else:
        pid = int(sys.argv[3])
        area = tuple(map(float, sys.argv[4].split(",")))
        if what == "fin":
            fin(port, pid, area, int(sys.argv[5]), int(sys.argv[6]))
        else:
            memory(port, pid, area, int(sys.argv[5]), int(sys.argv[6]))
