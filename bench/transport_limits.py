#!/usr/bin/python3
"""Client side of bench/transport_limits.sh: what a server does when clients go away,
reuse stream ids, hold large requests open or never read their answers. Raw HTTP/2 (h2)
over 127.0.0.1, and grpcio where a well-behaved client is wanted.

Usage: transport_limits.py CASE PORT PID AREA [ARGUMENTS]

AREA is "lat_min,lat_max,lon_min,lon_max" of the map the server routes on; PID is the
server's process (CPU and memory are read from /proc). Every wait for an answer is bounded
(LIMIT, 30 s): past it the case prints "no answer in 30 s". The cases:

fin CALLS WAYPOINTS
    CALLS PlanRouteV2 calls through WAYPOINTS random waypoints each on one connection;
    once they run, the client closes its side (FIN) and the server's CPU seconds in the
    0.3-1.8 s after the close are printed.
reuse
    two calls on streams 1 and 3, both answered, then HEADERS on stream 1 again: prints
    what the server does (GOAWAY and its code, or nothing within 5 s).
memory CONNECTIONS STREAMS ROUNDS
    CONNECTIONS connections, each opening STREAMS streams at once that declare a 4 MiB
    message and send all of it that flow control allows but the last byte. Prints the
    server's RSS and VmSize growth once nothing moves (or after 30 s), the streams the server ended
    (refused or reset: by RST_STREAM code or gRPC status), the time a small PlanRouteV2
    call on a new connection takes meanwhile, and the RSS 10 s after all of them closed;
    ROUNDS rounds (the allocator keeps what the first one freed for the next).
starve silent|trickle
    a holder opens 4 connections x 2 streams, each declaring a message of 4,194,299 bytes
    (4 MiB of body with the prefix), sends 200 KB of each as flow control allows, then
    nothing (silent) or 1 KiB per stream each second (trickle). Meanwhile another client's
    small PlanRoute and a valid PlanRouteV2 of 4,194,299 bytes, each on a connection of
    its own: their answer times, and the holder's streams the server ended.
window0 CALLS WAYPOINTS
    a connection whose initial stream window is 0 (its answers can never be sent) sends
    CALLS PlanRouteV2 calls through WAYPOINTS random waypoints. Prints the size of one such
    answer, a small call's time on another connection while they run and once the server
    is idle again, and the RSS growth then.
big CALLS
    CALLS valid PlanRouteV2 calls of 4,194,299 bytes at once on one grpcio channel, each
    with a 30 s deadline: how many answer OK, and when the last one did.
"""
import os
import random
import select
import socket
import struct
import sys
import threading
import time

import grpc
import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings

from torvo_grpc import pb, pb_grpc, plan_route_request

SERVICE = "/torvo_router.TorvoEvRoutingService/"
PLAN_V2 = (SERVICE + "PlanRouteV2").encode()
PLAN = (SERVICE + "PlanRoute").encode()
LIMIT = 30.0
MIB = 1024 * 1024
STATUS_NAMES = {code.value[0]: code.name for code in grpc.StatusCode}
# The largest request message that still leaves the whole body (prefix included) at 4 MiB.
BIG = 4 * MIB - 5


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_mb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def framed(msg):
    return b"\0" + struct.pack(">I", len(msg)) + msg


def plan_request(area, waypoints, seed, span=None):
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
    )


def big_request(area, seed):
    """A short PlanRouteV2 trip of exactly BIG bytes: the vehicle's name, which the planner
    does not read, takes up the room."""
    req = plan_request(area, 0, seed, span=0.02)
    req.vehicle_config.battery_capacity_kwh = 60
    req.vehicle_config.vehicle_name = ""
    req.vehicle_config.vehicle_name = "x" * (BIG - req.ByteSize() - 6)
    while req.ByteSize() != BIG:  # the length prefixes grow with the name
        req.vehicle_config.vehicle_name = "x" * (len(req.vehicle_config.vehicle_name) + BIG - req.ByteSize())
    return req.SerializeToString()


def small_plan_route(area):
    """A PlanRoute of a few kilometres in the middle of the map."""
    lat, lon = (area[0] + area[1]) / 2, (area[2] + area[3]) / 2
    return plan_route_request((lat, lon), (lat + 0.02, lon + 0.02)).SerializeToString()


class Client:
    """One HTTP/2 connection over a non-blocking socket. Request bodies are queued and sent
    as the server's flow control allows; `step` moves the bytes of a set of clients."""

    def __init__(self, port, window=None):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
        if window is not None:
            codes = h2.settings.SettingCodes
            self.conn.local_settings = h2.settings.Settings(client=True, initial_values={
                codes.MAX_CONCURRENT_STREAMS: 100, codes.INITIAL_WINDOW_SIZE: window})
        self.conn.initiate_connection()
        self.ended, self.status, self.reset, self.sent, self.received = {}, {}, {}, {}, {}
        self.queued = {}  # stream id -> [body bytes not yet sent, whether END_STREAM follows them]
        self.goaway = None
        self.eof = False
        self.out = bytearray()

    def open(self, path, body, end=True):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path),
                                     (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc"),
                                     (b"te", b"trailers")])
        self.ended[sid] = False
        self.sent[sid] = self.received[sid] = 0
        self.queued[sid] = [memoryview(body), end]
        return sid

    def feed(self, sid, data):
        """More body for an unfinished stream."""
        if sid in self.queued:
            self.queued[sid][0] = memoryview(bytes(self.queued[sid][0]) + data)
        else:
            self.queued[sid] = [memoryview(data), False]

    def unsent(self, sid):
        return len(self.queued[sid][0]) if sid in self.queued else 0

    def push(self):
        """Hands h2 what the windows allow of the queued bodies, one frame per stream in
        turn as an HTTP/2 client's scheduler would; returns the bytes."""
        moved, more = 0, True
        while more and len(self.out) < MIB:
            more = False
            for sid, (rest, end) in list(self.queued.items()):
                if self.ended[sid]:
                    del self.queued[sid]
                    continue
                room = max(0, min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size,
                                  len(rest)))
                if room > 0:
                    self.conn.send_data(sid, rest[:room].tobytes(), end_stream=end and room == len(rest))
                    self.sent[sid] += room
                    moved += room
                    more = True
                elif not len(rest) and end:
                    self.conn.end_stream(sid)
                if room == len(rest):
                    del self.queued[sid]
                else:
                    self.queued[sid][0] = rest[room:]
            self.out += self.conn.data_to_send()
        return moved

    def send_some(self):
        self.out += self.conn.data_to_send()
        if self.out and not self.eof:
            try:
                del self.out[:self.sock.send(self.out)]
            except BlockingIOError:
                pass
            except OSError:
                self.eof = True

    def receive_some(self):
        try:
            data = self.sock.recv(1 << 16)
        except BlockingIOError:
            return False
        except OSError:
            data = b""
        if not data:
            self.eof = True
            return False
        for ev in self.conn.receive_data(data):
            if isinstance(ev, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                for name, value in ev.headers:
                    if name == b"grpc-status":
                        self.status[ev.stream_id] = int(value)
            if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                self.ended[ev.stream_id] = True
            if isinstance(ev, h2.events.StreamReset):
                self.reset[ev.stream_id] = ev.error_code
            elif isinstance(ev, h2.events.DataReceived):
                self.received[ev.stream_id] += len(ev.data)
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.goaway = ev.error_code
        return True

    def outcome(self, sid):
        """The gRPC status of the stream's answer and the server's RST_STREAM, e.g. "OK" or
        "RESOURCE_EXHAUSTED, RST_STREAM NO_ERROR"."""
        said = []
        if sid in self.status:
            said.append(STATUS_NAMES.get(self.status[sid], f"status {self.status[sid]}"))
        if sid in self.reset:
            try:
                said.append("RST_STREAM " + h2.errors.ErrorCodes(self.reset[sid]).name)
            except ValueError:
                said.append(f"RST_STREAM {self.reset[sid]}")
        if said:
            return ", ".join(said)
        return "connection closed" if self.eof else "no status"

    def close(self):
        self.sock.close()
        self.eof = True


def ended_early(clients):
    """What the server did to the streams it ended before their request was whole, e.g.
    "3000 RST_STREAM REFUSED_STREAM", or "none"."""
    counts = {}
    for c in clients:
        for sid, ended in c.ended.items():
            if ended:
                counts[c.outcome(sid)] = counts.get(c.outcome(sid), 0) + 1
    return ", ".join(f"{n} {what}" for what, n in sorted(counts.items())) or "none"


def step(clients, timeout):
    """Sends and receives what the sockets allow, waiting at most `timeout` seconds for
    them; returns whether any body bytes were sent or any frames received."""
    moved = sum(c.push() for c in clients) > 0
    live = {c.sock: c for c in clients if not c.eof}
    for c in live.values():
        c.send_some()
    readable, writable, _ = select.select(list(live), [s for s, c in live.items() if c.out], [], timeout)
    for s in writable:
        live[s].send_some()
    for s in readable:
        moved |= live[s].receive_some()
    return moved


def wait_for(done, clients, limit):
    end = time.time() + limit
    while not done() and time.time() < end:
        step(clients, min(0.05, max(0.0, end - time.time())))
    return done()


def call(port, path, body, limit=LIMIT):
    """One call on a connection of its own: (seconds until its answer ended, or None after
    `limit` s; its outcome; the answer's bytes)."""
    c = Client(port)
    t = time.time()
    sid = c.open(path, framed(body))
    wait_for(lambda: c.ended[sid] or c.eof, [c], limit)
    took = time.time() - t if c.ended[sid] else None
    outcome = c.outcome(sid)
    c.close()
    return took, outcome, c.received[sid]


def answered(result, limit=LIMIT):
    took, outcome, _ = result
    return f"no answer in {limit:.0f} s" if took is None else f"{took:.2f} s ({outcome})"


def fin(port, pid, area, calls, waypoints):
    call(port, PLAN_V2, plan_request(area, waypoints, 0).SerializeToString())  # warm-up: maps the files in
    c = Client(port)
    for k in range(calls):
        c.open(PLAN_V2, framed(plan_request(area, waypoints, k + 1).SerializeToString()))
    wait_for(lambda: not c.queued and not c.out, [c], LIMIT)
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
    c.close()
    print(f"load before the close {busy:.1f} cores; CPU 0.3-1.8 s after the FIN: {b - a:.2f} s")


def reuse(port):
    c = Client(port)
    first = c.open(PLAN_V2, framed(b""))
    second = c.open(PLAN_V2, framed(b""))
    wait_for(lambda: c.ended[first] and c.ended[second], [c], 10)
    block = c.conn.encoder.encode([(b":method", b"POST"), (b":scheme", b"http"), (b":path", PLAN_V2),
                                   (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc")])
    c.out += c.conn.data_to_send()
    c.out += struct.pack(">I", len(block))[1:] + bytes([0x1, 0x4]) + struct.pack(">I", first) + block
    wait_for(lambda: c.goaway is not None or c.eof, [c], 5)
    c.close()
    names = {1: "PROTOCOL_ERROR", 5: "STREAM_CLOSED"}
    print("HEADERS on stream 1 after 3:",
          "no answer within 5 s" if c.goaway is None else f"GOAWAY {names.get(c.goaway, c.goaway)}")


def open_held(port, connections, streams, declared, first):
    """CONNECTIONS connections, each opening STREAMS streams at once (before the server's
    settings arrive, as a client that ignores them would) whose message declares
    `declared` bytes: every stream's length prefix goes first, then `first` bytes of
    each body are queued."""
    body = bytes(first - 5)
    clients = []
    for _ in range(connections):
        c = Client(port)
        for _ in range(streams):
            c.open(PLAN_V2, b"\0" + struct.pack(">I", declared), end=False)
        c.push()
        for sid in c.ended:
            c.feed(sid, body)
        clients.append(c)
    return clients


def hold(port, connections, streams, limit=LIMIT):
    """Opens the connections with their unfinished 4 MiB requests; returns them and whether
    nothing moved for 2 s within `limit` s (a server that takes grants back from stalled
    streams and grants the next ones keeps the bytes moving)."""
    clients = open_held(port, connections, streams, 4 * MIB, 4 * MIB + 4)
    start = idle_since = time.time()
    while time.time() - idle_since < 2:
        if time.time() - start > limit:
            return clients, False
        if step(clients, 0.05):
            idle_since = time.time()
    return clients, True


def memory(port, pid, area, connections, streams, rounds):
    small = plan_request(area, 0, 7, span=0.02).SerializeToString()
    call(port, PLAN_V2, small)
    time.sleep(1)
    before, vm_before = status_mb(pid, "VmRSS"), status_mb(pid, "VmSize")
    print(f"RSS {before:.0f} MB before")
    for k in range(rounds):
        clients, quiet = hold(port, connections, streams)
        held, vm = status_mb(pid, "VmRSS"), status_mb(pid, "VmSize")
        accepted = sum(sum(c.sent.values()) for c in clients)
        refused = ended_early(clients)  # none of them ends its request
        small_call = call(port, PLAN_V2, small)
        for c in clients:
            c.close()
        time.sleep(10)
        after = status_mb(pid, "VmRSS")
        print(f"  round {k + 1}: RSS {held - before:+.0f} MB, VmSize {vm - vm_before:+.0f} MB with {connections}x{streams} "
              f"unfinished 4 MiB requests{'' if quiet else f' (still moving after {LIMIT:.0f} s)'} ({accepted / MIB:.0f} MiB of bodies accepted; streams ended by the server: "
              f"{refused}); a small call meanwhile: {answered(small_call)}; 10 s after they closed: "
              f"RSS {after - before:+.0f} MB")


def starve(port, pid, area, mode):
    small, big = small_plan_route(area), big_request(area, 3)
    call(port, PLAN, small)
    holders = open_held(port, 4, 2, BIG, 5 + 200_000)
    stop = threading.Event()

    def hold_on():
        tick = time.time() + 3  # the first 200 KB go out meanwhile, as far as windows allow
        while not stop.is_set():
            step(holders, 0.05)
            if mode == "trickle" and time.time() >= tick:
                tick += 1
                for c in holders:
                    for sid, ended in c.ended.items():
                        if not ended and not c.unsent(sid) and c.sent[sid] < BIG + 5:
                            c.feed(sid, bytes(min(1024, BIG + 5 - c.sent[sid])))

    holder = threading.Thread(target=hold_on)
    holder.start()
    time.sleep(3)
    sent = sum(sum(c.sent.values()) for c in holders)
    small_call = call(port, PLAN, small)
    big_call = call(port, PLAN_V2, big)
    stop.set()
    holder.join()
    reset = ended_early(holders)
    for c in holders:
        c.close()
    print(f"small PlanRoute {answered(small_call)}; 4 MiB PlanRouteV2 {answered(big_call)}; "
          f"the holder sent {sent / 1000:.0f} KB in its first 3 s; its streams the server ended: {reset}")


def settle(pid, clients, limit=60):
    """Serves the clients until the server's CPU use over half a second falls below a
    tenth of a core; whether it did within `limit` s."""
    end = time.time() + limit
    while time.time() < end:
        a, t = cpu_s(pid), time.time()
        while time.time() - t < 0.5:
            step(clients, 0.1)
        if (cpu_s(pid) - a) / (time.time() - t) < 0.1:
            return True
    return False


def window0(port, pid, area, calls, waypoints):
    small = plan_request(area, 0, 7, span=0.02).SerializeToString()
    one = call(port, PLAN_V2, plan_request(area, waypoints, 0).SerializeToString())
    time.sleep(1)
    before = status_mb(pid, "VmRSS")
    c = Client(port, window=0)
    for k in range(calls):
        c.open(PLAN_V2, framed(plan_request(area, waypoints, k + 1).SerializeToString()))
    wait_for(lambda: not c.queued and not c.out, [c], LIMIT)
    time.sleep(0.2)
    running = call(port, PLAN_V2, small)
    idle = settle(pid, [c])
    held = status_mb(pid, "VmRSS")
    after = call(port, PLAN_V2, small)
    c.close()
    print(f"one answer {one[2] / 1e6:.2f} MB ({answered(one)}); a small call on another connection while the "
          f"{calls} run: {answered(running)}, once the server is {'idle' if idle else 'still busy after 60 s'}: "
          f"{answered(after)}; RSS then {held - before:+.0f} MB")


def big(port, area, calls):
    requests = [pb.PlanRouteRequest.FromString(big_request(area, k)) for k in range(calls)]
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = pb_grpc.TorvoEvRoutingServiceStub(channel)
        grpc.channel_ready_future(channel).result(timeout=LIMIT)
        t = time.time()
        futures = [stub.PlanRouteV2.future(r, timeout=LIMIT) for r in requests]
        codes, last = {}, 0.0
        for f in futures:
            try:
                f.result()
                code = "OK"
            except grpc.RpcError as e:
                code = e.code().name
            last = max(last, time.time() - t)
            codes[code] = codes.get(code, 0) + 1
    others = ", ".join(f"{n} {code}" for code, n in codes.items() if code != "OK")
    print(f"{codes.get('OK', 0)} of {calls} answered OK, the last after {last:.2f} s" + (f"; {others}" if others else ""))


if __name__ == "__main__":
    what, port = sys.argv[1], int(sys.argv[2])
    pid = int(sys.argv[3])
    area = tuple(map(float, sys.argv[4].split(",")))
    numbers = [int(a) for a in sys.argv[5:] if a.isdigit()]
    if what == "fin":
        fin(port, pid, area, *numbers)
    elif what == "reuse":
        reuse(port)
    elif what == "memory":
        memory(port, pid, area, *numbers)
    elif what == "starve":
        starve(port, pid, area, sys.argv[5])
    elif what == "window0":
        window0(port, pid, area, *numbers)
    elif what == "big":
        big(port, area, *numbers)
    else:
        sys.exit(f"unknown case {what}")
