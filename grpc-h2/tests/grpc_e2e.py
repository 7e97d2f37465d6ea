#!/usr/bin/python3
"""Client scenarios for the gRPC server layer tests (run by grpc_server_test).

Usage: grpc_e2e.py <scenario> <port> [handshake-dir]

The server under test serves the probe service "test.Probe" (see grpc_server_test.cpp).
Raw scenarios speak HTTP/2 through h2 to see exactly what goes on the wire; grpcio
scenarios check what a stock gRPC client makes of it. Exit status 0 means every check held.
"""
import os
import socket
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

PORT = int(sys.argv[2])
HANDSHAKE = sys.argv[3] if len(sys.argv) > 3 else None
EXTRA = sys.argv[4] if len(sys.argv) > 4 else None
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what, flush=True)


def eq(actual, expected, what):
    check(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")


def frame(msg, flag=0):
    return bytes([flag]) + struct.pack(">I", len(msg)) + msg


def signal_file(name):
    with open(os.path.join(HANDSHAKE, name), "w") as f:
        f.write("go")


def wait_file(name):
    path = os.path.join(HANDSHAKE, name)
    until = time.time() + 30
    while not os.path.exists(path):
        if time.time() > until:
            raise TimeoutError("no handshake " + name)
        time.sleep(0.005)


GRPC = (b":status", b"200"), (b"content-type", b"application/grpc")


def status_headers(code, message=None, extra=()):
    h = [*GRPC, *extra, (b"grpc-status", str(code).encode())]
    if message is not None:
        h.append((b"grpc-message", message))
    return h


class Raw:
    """One HTTP/2 connection with prior knowledge; collects each stream's answer."""

    def __init__(self, settings=None, ack_data=True, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", PORT))
        self.sock.settimeout(timeout)
        # Outbound checks off: some scenarios send what a strict client would refuse to.
        cfg = h2.config.H2Configuration(client_side=True, header_encoding=None, validate_outbound_headers=False,
                                        normalize_outbound_headers=False)
        self.conn = h2.connection.H2Connection(cfg)
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.ack_data = ack_data
        self.streams = {}
        self.ended = []  # stream ids in the order their answers ended
        self.goaway = None
        self.write_closed = False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.write_closed:
            self.sock.sendall(data)

    def request(self, path, body=b"", end=True, method=b"POST", extra=()):
        sid = self.conn.get_next_available_stream_id()
        headers = [(b":method", method), (b":scheme", b"http"), (b":path", path),
                   (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc"),
                   (b"te", b"trailers"), *extra]
        self.streams[sid] = {"headers": None, "data": b"", "trailers": None, "ended": False, "reset": None}
        self.conn.send_headers(sid, headers, end_stream=end and not body)
        self.flush()
        if body:
            self.send(sid, body, end)
        return sid

    def send(self, sid, body, end):
        while body:
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if room <= 0:
                self.pump()
                continue
            chunk, body = body[:room], body[room:]
            self.conn.send_data(sid, chunk, end_stream=end and not body)
            self.flush()

    def pump(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise EOFError("server closed the connection")
        for ev in self.conn.receive_data(data):
            st = self.streams.get(getattr(ev, "stream_id", None))
            if isinstance(ev, h2.events.ResponseReceived):
                st["headers"] = list(ev.headers)
            elif isinstance(ev, h2.events.DataReceived):
                st["data"] += ev.data
                if self.ack_data:
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.TrailersReceived):
                st["trailers"] = list(ev.headers)
            elif isinstance(ev, h2.events.StreamEnded):
                st["ended"] = True
                self.ended.append(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset) and st is not None:
                st["reset"] = ev.error_code
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.goaway = ev.error_code
            elif isinstance(ev, h2.events.PingAckReceived):
                self.acked = True
        self.flush()

    def wait(self, sid, until_reset=False):
        st = self.streams[sid]
        while not ((st["ended"] and not until_reset) or st["reset"] is not None):
            self.pump()
        return st

    def wait_headers(self, sid):
        st = self.streams[sid]
        while st["headers"] is None:
            self.pump()
        return st

    def close(self):
        self.sock.close()


def call(path, body=b"", **kw):
    r = Raw()
    st = r.wait(r.request(path, body, **kw))
    r.close()
    return st


def expect_status_only(st, headers, what):
    eq(st["headers"], headers, what + " headers")
    eq(st["data"], b"", what + " body")
    eq(st["trailers"], None, what + " trailers")
    check(st["ended"], what + " ends the stream")


def expect_ok(st, body, what):
    eq(st["headers"], list(GRPC), what + " headers")
    eq(st["data"], body, what + " body")
    eq(st["trailers"], [(b"grpc-status", b"0")], what + " trailers")


# ---- raw HTTP/2 scenarios


def raw_unary():
    expect_ok(call(b"/test.Probe/Echo", frame(b"hello")), frame(b"hello"), "echo")
    expect_ok(call(b"/test.Probe/Empty", frame(b"")), b"\0\0\0\0\0", "empty answer")
    # Several calls on one connection, answered independently.
    r = Raw()
    sids = [r.request(b"/test.Probe/Echo", frame(b"m%d" % i)) for i in range(20)]
    for i, sid in enumerate(sids):
        expect_ok(r.wait(sid), frame(b"m%d" % i), f"echo {i} on a shared connection")
    r.close()


def raw_fallback():
    fallback = [(b":status", b"200"), (b"grpc-status", b"12"), (b"content-type", b"application/grpc")]
    for path in [b"/test.Probe/echo", b"/test.Probe/Echo/", b"/test.probe/Echo", b"/other.Probe/Echo",
                 b"/test.Probe", b"/", b"/test.Probe/Nope?x=1"]:
        r = Raw()
        # The body never ends: the answer must come without reading it, then a reset.
        sid = r.request(path, frame(b"unread"), end=False)
        st = r.wait(sid, until_reset=True)
        eq(st["headers"], fallback, f"fallback headers for {path!r}")
        eq(st["data"], b"", f"fallback body for {path!r}")
        check(st["ended"], f"fallback for {path!r} ends the stream")
        eq(st["reset"], 0, f"reset after the fallback for {path!r} (NO_ERROR)")
        r.close()


def raw_query_and_get():
    expect_ok(call(b"/test.Probe/Echo?x=1&y", frame(b"q")), frame(b"q"), "query ignored")
    st = call(b"/test.Probe/Echo", method=b"GET")
    expect_status_only(st, status_headers(13, b"Missing%20request%20message."), "GET with empty body")
    st = call(b"/test.Probe/Echo", b"")
    expect_status_only(st, status_headers(13, b"Missing%20request%20message."), "POST with empty body")


def raw_oversized_prefix():
    r = Raw()
    sid = r.request(b"/test.Probe/Echo", b"\0" + struct.pack(">I", 4194305), end=False)
    st = r.wait(sid, until_reset=True)
    expect_status_only(st, status_headers(11, b"Error,%20message%20length%20too%20large:%20found%204194305%20"
                                              b"bytes,%20the%20limit%20is:%204194304%20bytes"),
                       "oversized prefix")
    eq(st["reset"], 0, "reset after the early answer (NO_ERROR)")
    # The connection stays usable.
    expect_ok(r.wait(r.request(b"/test.Probe/Echo", frame(b"after"))), frame(b"after"), "next call")
    r.close()


def raw_compression():
    st = call(b"/test.Probe/Echo", frame(b"x", flag=1))
    expect_status_only(st, status_headers(13, b"protocol%20error:%20received%20message%20with%20compressed-flag"
                                              b"%20but%20no%20grpc-encoding%20was%20specified"), "flag 1")
    st = call(b"/test.Probe/Echo", frame(b"x", flag=2))
    expect_status_only(st, status_headers(13, b"protocol%20error:%20received%20message%20with%20invalid%20"
                                              b"compression%20flag:%202%20(valid%20flags%20are%200%20and%201),"
                                              b"%20while%20sending%20request"), "flag 2")
    st = call(b"/test.Probe/Echo", frame(b"x"), extra=[(b"grpc-encoding", b"gzip")])
    expect_status_only(st, status_headers(12, b"Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't"
                                              b"%20supported", extra=[(b"grpc-accept-encoding", b"identity")]),
                       "grpc-encoding gzip")
    st = call(b"/test.Probe/Echo", frame(b"x"), extra=[(b"grpc-encoding", b"")])
    expect_status_only(st, status_headers(12, b"Content%20is%20compressed%20with%20%60%60%20which%20isn't"
                                              b"%20supported", extra=[(b"grpc-accept-encoding", b"identity")]),
                       "empty grpc-encoding")
    expect_ok(call(b"/test.Probe/Echo", frame(b"id"), extra=[(b"grpc-encoding", b"identity")]), frame(b"id"),
              "grpc-encoding identity")
    expect_ok(call(b"/test.Probe/Echo", frame(b"u"), extra=[(b"grpc-encoding", b"gz\xc3\xa9")]), frame(b"u"),
              "unreadable grpc-encoding counts as identity")


def raw_truncated():
    for body in [frame(b"hello")[:7], frame(b"ok") + b"\0\0", b"\0"]:
        st = call(b"/test.Probe/Echo", body)
        expect_status_only(st, status_headers(13, b"Unexpected%20EOF%20decoding%20stream."), f"body {body!r}")


def raw_percent():
    text = 'a b"#<>?`{}%~\x7f\x01\té'.encode()
    st = call(b"/test.Probe/Fail", frame(b"3:" + text))
    expect_status_only(st, status_headers(3, b"a%20b%22%23%3C%3E%3F%60%7B%7D%~%7F%01%09%C3%A9"), "escaped")
    st = call(b"/test.Probe/Fail", frame(b"5:"))
    expect_status_only(st, status_headers(5), "empty message leaves grpc-message out")


def raw_stream_status():
    st = call(b"/test.Probe/Count", frame(b"3!"))
    eq(st["headers"], list(GRPC), "stream headers")
    eq(st["data"], frame(b"item 0") + frame(b"item 1") + frame(b"item 2"), "stream body")
    eq(st["trailers"], [(b"grpc-status", b"10"), (b"grpc-message", b"stopped%20early")], "status item trailers")
    st = call(b"/test.Probe/Count", frame(b"2"))
    eq(st["data"], frame(b"item 0") + frame(b"item 1"), "stream body")
    eq(st["trailers"], [(b"grpc-status", b"0")], "end of stream trailers")


def raw_two_messages():
    expect_ok(call(b"/test.Probe/Echo", frame(b"first") + frame(b"second")), frame(b"first"), "first wins")
    st = call(b"/test.Probe/Echo", frame(b"ok") + frame(b"\xff"))
    expect_status_only(st, status_headers(13, b"failed%20to%20decode%20Protobuf%20message:%20invalid%20wire%20"
                                              b"type%20value:%207"), "malformed second message")


def raw_deadline():
    # EXTRA: the grpc-timeout of the call that hangs.
    st = call(b"/test.Probe/Hang", frame(b""), extra=[(b"grpc-timeout", EXTRA.encode())])
    expect_status_only(st, [(b":status", b"200"), (b"grpc-status", b"1"), (b"grpc-message", b"Timeout%20expired")],
                       "deadline answer")
    for bad in [b"abc", b"5", b"123456789S", b"5s", b"-1S", b""]:
        expect_ok(call(b"/test.Probe/Echo", frame(b"t"), extra=[(b"grpc-timeout", bad)]), frame(b"t"),
                  f"malformed grpc-timeout {bad!r} is ignored")
    expect_ok(call(b"/test.Probe/Echo", frame(b"t"), extra=[(b"grpc-timeout", b"99999999H")]), frame(b"t"),
              "far deadline")


def raw_reset_pending():
    a = Raw()
    sid = a.request(b"/test.Probe/Hang", frame(b""))
    wait_file("go1")
    a.conn.reset_stream(sid, error_code=8)  # CANCEL
    a.flush()
    b = Raw()
    b.request(b"/test.Probe/Hang", frame(b""))
    wait_file("go2")
    b.close()
    # The first connection still serves.
    expect_ok(a.wait(a.request(b"/test.Probe/Echo", frame(b"alive"))), frame(b"alive"), "after reset")
    a.close()


def raw_stalled_stream():
    r = Raw(settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    sid = r.request(b"/test.Probe/Count", frame(b"1000"))
    st = r.wait_headers(sid)
    eq(st["headers"], list(GRPC), "stream head comes at once")
    wait_file("go1")
    eq(st["data"], b"", "nothing sent through a closed window")
    r.conn.reset_stream(sid, error_code=8)
    r.flush()
    r.close()
    expect_ok(call(b"/test.Probe/Echo", frame(b"next")), frame(b"next"), "server still serves")


def raw_malformed():
    junk = [b"GARBAGE" * 200, b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + b"\0" * 64,
            b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
            b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x06\x04\x00\x00\x00\x00\x00" + b"\xff" * 40,
            b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x40\x00\x01\x05\x00\x00"]
    for data in junk:
        s = socket.create_connection(("127.0.0.1", PORT))
        s.settimeout(20)
        s.sendall(data)
        try:
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
        except OSError:
            pass
        s.close()
    # Abrupt closes: in the middle of a request body, and with calls still pending.
    r = Raw()
    r.request(b"/test.Probe/Echo", frame(b"0123456789")[:8], end=False)
    r.close()
    r = Raw()
    r.request(b"/test.Probe/Count", frame(b"100000"))
    r.request(b"/test.Probe/Echo", frame(b"x" * 100000))
    r.close()
    s = socket.create_connection(("127.0.0.1", PORT))
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x40")
    s.close()
    expect_ok(call(b"/test.Probe/Echo", frame(b"still")), frame(b"still"), "server still serves")


def raw_side_by_side():
    r = Raw(timeout=60)
    blocked = r.request(b"/test.Probe/Block", frame(b""))
    wait_file("go1")  # the first call now holds a worker
    expect_ok(r.wait(r.request(b"/test.Probe/Echo", frame(b"beside"))), frame(b"beside"), "second call")
    check(not r.streams[blocked]["ended"], "the first call is still running")
    signal_file("echoed")
    expect_ok(r.wait(blocked), frame(b"released"), "first call")
    r.close()


def raw_cancel_spin():
    # EXTRA: "deadline=<grpc-timeout>", "reset" or "close".
    way, _, timeout = EXTRA.partition("=")
    r = Raw()
    extra = [(b"grpc-timeout", timeout.encode())] if way == "deadline" else []
    sid = r.request(b"/test.Probe/Spin", frame(b""), extra=extra)
    if way == "deadline":
        # The deadline ends the call by itself.
        expect_status_only(r.wait(sid), [(b":status", b"200"), (b"grpc-status", b"1"),
                                         (b"grpc-message", b"Timeout%20expired")], "deadline answer")
        r.close()
        return
    wait_file("go1")  # the operation runs
    if way == "reset":
        r.conn.reset_stream(sid, error_code=8)  # CANCEL
        r.flush()
        expect_ok(r.wait(r.request(b"/test.Probe/Echo", frame(b"alive"))), frame(b"alive"), "after reset")
    else:
        # A lost connection: reset, not a half-close (which would still wait for the answer).
        r.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    r.close()


def raw_white_space():
    expect_ok(call(b"/test.Probe/Echo", frame(b"ws"), extra=[(b"x-note", b"trailing "), (b"x-tab", b"\tlead")]),
              frame(b"ws"), "metadata with surrounding white space")
    st = call(b"/test.Probe/Echo", frame(b"x"), extra=[(b"grpc-encoding", b"gzip ")])
    expect_status_only(st, status_headers(12, b"Content%20is%20compressed%20with%20%60gzip%20%60%20which%20isn't"
                                              b"%20supported", extra=[(b"grpc-accept-encoding", b"identity")]),
                       "grpc-encoding with a trailing space")


def raw_lower_stream_id():
    r = Raw()
    r.conn.send_headers(5, [(b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/test.Probe/Hang"),
                            (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc")])
    r.flush()
    # HEADERS opening stream 3 after stream 5, encoded with the connection's own HPACK state.
    block = r.conn.encoder.encode([(b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/test.Probe/Echo"),
                                   (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc")])
    r.sock.sendall(struct.pack(">I", len(block))[1:] + bytes([0x1, 0x5]) + struct.pack(">I", 3) + block)
    try:
        while r.goaway is None:
            r.pump()
    except (EOFError, OSError):
        pass
    eq(r.goaway, 1, "GOAWAY with PROTOCOL_ERROR")
    r.close()
    expect_ok(call(b"/test.Probe/Echo", frame(b"next")), frame(b"next"), "server still serves")


def raw_rapid_reset():
    r = Raw()
    headers = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/test.Probe/Hang"),
               (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc")]
    sent = 0
    try:
        for batch in range(40):
            for _ in range(100):
                sid = r.conn.get_next_available_stream_id()
                r.conn.send_headers(sid, headers)
                r.conn.send_data(sid, frame(b""), end_stream=True)
                r.conn.reset_stream(sid, error_code=8)
                sent += 1
            r.flush()
    except (BrokenPipeError, ConnectionResetError, h2.exceptions.ProtocolError):
        pass
    r.sock.settimeout(20)
    try:
        while r.goaway is None:
            r.pump()
    except (EOFError, OSError):
        pass
    eq(r.goaway, 11, f"GOAWAY with ENHANCE_YOUR_CALM after {sent} resets")
    r.close()
    expect_ok(call(b"/test.Probe/Echo", frame(b"next")), frame(b"next"), "server still serves")


def raw_half_close():
    # The client closes its side while its call runs: nobody is left to read the answer,
    # so the server abandons the call and closes the connection without answering.
    r = Raw()
    sid = r.request(b"/test.Probe/Spin", frame(b""))
    wait_file("go1")  # the operation runs
    r.sock.shutdown(socket.SHUT_WR)
    r.write_closed = True
    try:
        while True:
            r.pump()
    except (EOFError, ConnectionResetError):
        closed = True
    except TimeoutError:
        closed = False
    check(closed, "the server closes the connection")
    st = r.streams[sid]
    eq((st["headers"], st["data"], st["trailers"]), (None, b"", None), "no answer after the half-close")
    r.close()
    expect_ok(call(b"/test.Probe/Echo", frame(b"next")), frame(b"next"), "server still serves")


def raw_frame(r, kind, flags, sid, payload):
    """Writes one frame as is, past h2's own checks."""
    r.sock.sendall(struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload)


def raw_stream_id_reuse():
    request_headers = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/test.Probe/Echo"),
                       (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc")]
    # (case, what the client does after its first calls, GOAWAY codes that may end the connection)
    cases = [("closed id reused", "reuse", (1, 5)),
             ("trailers of an open stream", "trailers", None),
             ("trailers on a stream the server ended early", "late trailers", None)]
    for what, way, goaway in cases:
        r = Raw()
        if way == "reuse":
            # Streams 1 and 3 both finished, then HEADERS opening stream 1 again.
            first = r.request(b"/test.Probe/Echo", frame(b"one"))
            expect_ok(r.wait(first), frame(b"one"), what + ": first call")
            expect_ok(r.wait(r.request(b"/test.Probe/Echo", frame(b"three"))), frame(b"three"), what + ": second call")
            raw_frame(r, 0x1, 0x5, first, r.conn.encoder.encode(request_headers))
        elif way == "trailers":
            sid = r.request(b"/test.Probe/Echo", frame(b"trailed"), end=False)
            r.conn.send_headers(sid, [(b"x-trailer", b"1")], end_stream=True)
            r.flush()
            expect_ok(r.wait(sid), frame(b"trailed"), what + ": answered")
        else:
            # An unknown path is answered at once and its stream reset while the body is
            # still open; the client's trailers then cross the reset.
            sid = r.request(b"/test.Probe/Nope", frame(b"unread"), end=False)
            eq(r.wait(sid, until_reset=True)["reset"], 0, what + ": reset after the early answer")
            raw_frame(r, 0x1, 0x5, sid, r.conn.encoder.encode([(b"x-trailer", b"1")]))
        if goaway is not None:
            try:
                while r.goaway is None:
                    r.pump()
            except (EOFError, OSError):
                pass
            check(r.goaway in goaway, f"{what}: GOAWAY with PROTOCOL_ERROR or STREAM_CLOSED, got {r.goaway!r}")
        else:
            expect_ok(r.wait(r.request(b"/test.Probe/Echo", frame(b"more"))), frame(b"more"),
                      what + ": the connection still serves")
            eq(r.goaway, None, what + ": no GOAWAY")
        r.close()
    expect_ok(call(b"/test.Probe/Echo", frame(b"next")), frame(b"next"), "server still serves")


def settle(c):
    """Everything the server answers to what was sent so far comes before the PING's ack."""
    c.acked = False
    c.conn.ping(b"settled!")
    c.flush()
    while not c.acked:
        c.pump()


def send_what_windows_allow(r, sent, limit):
    """Sends zeros on each stream of `sent` (stream id -> bytes sent) up to `limit` bytes
    each, as far as the windows allow, until they allow no more; returns the bytes sent."""
    total = 0
    while True:
        moved = 0
        for sid in sent:
            if r.streams[sid]["reset"] is not None or r.streams[sid]["headers"] is not None:
                continue  # refused or answered: the server reads no more of it
            room = min(r.conn.local_flow_control_window(sid), r.conn.max_outbound_frame_size, limit - sent[sid])
            if room > 0:
                r.conn.send_data(sid, bytes(room))
                sent[sid] += room
                moved += room
        r.flush()
        settle(r)
        total += moved
        if moved == 0:
            return total


def declare(r, size):
    """Opens a request on Echo whose body so far is the prefix of a `size`-byte message."""
    return r.request(b"/test.Probe/Echo", b"\0" + struct.pack(">I", size), end=False)


STALLED = status_headers(8, b"request%20message%20stalled%20while%20other%20requests%20waited%20for%20memory")


def raw_stalled_budget():
    # One client holds budget: 4 connections x 2 streams, each declaring a 4 MiB message,
    # sending what its windows allow up to 200 KB, then nothing more.
    size = 4 * 1024 * 1024
    hogs = [Raw(timeout=30) for _ in range(4)]
    held = [(h, {declare(h, size): 0 for _ in range(2)}) for h in hogs]
    for h, sent in held:
        send_what_windows_allow(h, sent, 200_000)
    # Another client's whole 4 MiB request still gets its bytes, and a small one passes.
    big = bytes(range(256)) * (size // 256)
    expect_ok(call(b"/test.Probe/Echo", frame(b"small")), frame(b"small"), "a small request beside the stalled ones")
    expect_ok(call(b"/test.Probe/Echo", frame(big)), frame(big), "a 4 MiB request beside the stalled ones")
    # What made room: stalled streams answered RESOURCE_EXHAUSTED, none of them run.
    answered = 0
    for h, sent in held:
        settle(h)
        for sid in sent:
            st = h.streams[sid]
            if st["headers"] is not None:
                answered += 1
                eq(st["headers"], STALLED, f"stalled stream {sid}")
                check(st["ended"], f"stalled stream {sid} ends")
        h.close()
    check(answered >= 1, f"stalled streams lost their grants ({answered} of 8)")


def raw_unfinished_streams():
    # One connection opens 1200 streams before it has read the server's SETTINGS, each
    # declaring a 4 MiB message, then sends whatever the windows allow, all but the last
    # byte of each message.
    size = 4 * 1024 * 1024
    r = Raw(timeout=30)
    sent = {declare(r, size): 0 for _ in range(1200)}
    total = send_what_windows_allow(r, sent, size - 1)
    refused = [sid for sid in sent if r.streams[sid]["reset"] is not None]
    eq(len(refused), 200, "streams beyond the advertised 1000 refused")
    eq({r.streams[sid]["reset"] for sid in refused}, {7}, "refused with REFUSED_STREAM")
    eq(r.conn.remote_settings.max_concurrent_streams, 1000, "advertised limit")
    # The bytes the server holds: the connection's 64 KiB allowance, whole grants of the
    # 32 MiB budget, and what the client spent of their window on streams without a grant
    # (4 KiB each at most), however much the streams declared.
    check(total <= 65535 + 1000 * 4096 + (32 << 20), f"bytes sent without a message taken: {total}")
    check(total >= 6 * (size + 5), f"grants of the budget were used: {total}")
    signal_file("held")
    wait_file("go1")  # the test has read the server's stream count
    expect_ok(call(b"/test.Probe/Echo", frame(b"small")), frame(b"small"), "a call on another connection")
    eq(sum(1 for sid in sent if r.streams[sid]["headers"] is not None), 0, "no unfinished stream answered")
    r.close()


def raw_shared_budget():
    # Two connections, each with 8 requests declaring a 4 MiB message and sending only
    # its prefix. A stream gets window beyond the initial 64 KiB only for a whole message
    # that fits the server's 32 MiB: 7 in all.
    size = 4 * 1024 * 1024
    whole = (32 << 20) // (size + 5)
    conns = [Raw(timeout=30) for _ in range(2)]
    sids = [[declare(c, size) for _ in range(8)] for c in conns]

    def window(c, sid):
        try:
            return c.conn.local_flow_control_window(sid)
        except h2.exceptions.StreamClosedError:
            return 0  # taken back (after a second of stalling while others wait)

    def granted(c, streams):
        return sum(1 for sid in streams if window(c, sid) > 65535)

    for c in conns:
        settle(c)
    counts = [granted(c, s) for c, s in zip(conns, sids)]
    eq(sum(counts), whole, f"streams with window for a whole message ({counts} per connection)")
    # Small requests on another connection are served meanwhile.
    expect_ok(call(b"/test.Probe/Echo", frame(b"small")), frame(b"small"), "small request on a new connection")
    # The connection holding most closes: what it held goes to the other's waiting streams.
    first = counts.index(max(counts))
    conns[first].close()
    other, streams = conns[1 - first], sids[1 - first]
    other.sock.settimeout(0.05)
    until = time.time() + 30
    want = min(whole, sum(1 for sid in streams if other.streams[sid]["headers"] is None))
    while granted(other, streams) < want and time.time() < until:
        try:
            other.pump()
        except socket.timeout:
            pass
    eq(granted(other, streams), want, "the other connection takes up what was given back")
    other.close()


def raw_interleaved_large():
    r = Raw(timeout=60)
    bodies = {}
    for i in range(10):
        msg = bytes([i]) * 4194304
        sid = r.request(b"/test.Probe/Echo", b"", end=False)
        bodies[sid] = frame(msg)
    pending = {sid: 0 for sid in bodies}
    while pending:
        moved = False
        for sid in list(pending):
            body, off = bodies[sid], pending[sid]
            room = min(r.conn.local_flow_control_window(sid), r.conn.max_outbound_frame_size, 16384)
            if room <= 0:
                continue
            chunk = body[off:off + room]
            r.conn.send_data(sid, chunk, end_stream=off + len(chunk) == len(body))
            moved = True
            if off + len(chunk) == len(body):
                del pending[sid]
            else:
                pending[sid] = off + len(chunk)
        r.flush()
        if not moved:
            r.pump()
    for sid, body in bodies.items():
        st = r.wait(sid)
        eq(st["trailers"], [(b"grpc-status", b"0")], f"stream {sid} completes")
        check(st["data"] == body, f"stream {sid} echoes its 4 MiB message")
    r.close()


def sized(size, tag):
    """The answer of Sized and SizedNow for "<size>:<tag>"."""
    return ((tag + b".") * (size // (len(tag) + 1) + 1))[:size]


def read_all(r, sids):
    """Opens the client's windows and reads every answer."""
    r.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
    r.conn.increment_flow_control_window(1 << 24)
    r.flush()
    return [r.wait(sid) for sid in sids]


def raw_unread_answers():
    # The client's streams have no window, so answers wait whole on the server. Beyond
    # the server's limit of them (2 MiB), the connection's further calls wait too, whether
    # they would answer at once or run on the workers, while other connections are served.
    big = 5 << 20
    r = Raw(settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0}, timeout=60)
    first = r.request(b"/test.Probe/SizedNow", frame(b"%d:first" % big))
    r.wait_headers(first)
    held = [r.request(b"/test.Probe/SizedNow", frame(b"%d:%d" % (big, k))) for k in (1, 2, 3)]
    held.append(r.request(b"/test.Probe/Sized", frame(b"%d:4" % big)))
    settle(r)
    expect_ok(call(b"/test.Probe/Sized", frame(b"10:other")), frame(sized(10, b"other")), "another connection")
    check(all(r.streams[sid]["headers"] is None for sid in held), "the calls after the unread answer wait")
    signal_file("held")
    wait_file("go1")
    # Each held call runs once the client has taken enough, in order: every answer is
    # larger than the limit, so the next starts only when the one before is under way.
    sts = read_all(r, [first] + held)
    for tag, st in zip([b"first", b"1", b"2", b"3", b"4"], sts):
        expect_ok(st, frame(sized(big, tag)), f"answer {tag!r}")
    eq(r.ended, [first] + held, "answers end in the order of the calls")
    r.close()


def raw_unread_burst():
    # Calls that arrive together reach the workers before any of their answers exists;
    # a worker checks again when it would start one, and gives it back to its connection
    # once more than 2 MiB of answers wait unread.
    n, size = 30, 1 << 20
    r = Raw(settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0}, timeout=60)
    sids = [r.request(b"/test.Probe/Sized", frame(b"%d:%d:100" % (size, k))) for k in range(n)]
    settle(r)
    # Queued at the workers behind all of them: answered once each has started or gone back.
    expect_ok(call(b"/test.Probe/Sized", frame(b"10:other")), frame(sized(10, b"other")), "another connection")
    signal_file("held")
    wait_file("go1")
    for k, st in enumerate(read_all(r, sids)):
        expect_ok(st, frame(sized(size, b"%d" % k)), f"answer {k}")
    r.close()


# ---- grpcio scenarios


def grpc_error(fn, *args, **kw):
    import grpc
    try:
        fn(*args, **kw)
    except grpc.RpcError as e:
        return e.code(), e.details()
    return None


def grpcio_unary():
    import grpc
    with grpc.insecure_channel(f"127.0.0.1:{PORT}") as ch:
        echo = ch.unary_unary("/test.Probe/Echo")
        eq(echo(b"hello", timeout=20), b"hello", "echo")
        eq(echo(b"", timeout=20), b"", "empty echo")
        fail = ch.unary_unary("/test.Probe/Fail")
        eq(grpc_error(fail, b"3:initial_route required", timeout=20),
           (grpc.StatusCode.INVALID_ARGUMENT, "initial_route required"), "status from the operation")
        eq(grpc_error(fail, '12:not "implemented" {yet} é'.encode(), timeout=20),
           (grpc.StatusCode.UNIMPLEMENTED, 'not "implemented" {yet} é'), "message survives escaping")
        code, _ = grpc_error(ch.unary_unary("/test.Probe/Nope"), b"", timeout=20)
        eq(code, grpc.StatusCode.UNIMPLEMENTED, "unknown method")
        # grpcio sends the deadline as grpc-timeout and also enforces it itself, so two
        # clocks run out at the same moment: grpcio's own (DEADLINE_EXCEEDED) and the
        # server's, whose answer is CANCELLED "Timeout expired" (raw_deadline checks that
        # answer on the wire). Whichever reaches grpcio first is what a client sees.
        got = grpc_error(ch.unary_unary("/test.Probe/Hang"), b"", timeout=0.2)
        check(got is not None and (got[0] == grpc.StatusCode.DEADLINE_EXCEEDED
                                   or got == (grpc.StatusCode.CANCELLED, "Timeout expired")),
              f"client deadline: expected DEADLINE_EXCEEDED or the server's CANCELLED \"Timeout expired\", "
              f"got {got!r}")


def grpcio_limit():
    import grpc
    with grpc.insecure_channel(f"127.0.0.1:{PORT}") as ch:
        echo = ch.unary_unary("/test.Probe/Echo")
        big = bytes(range(256)) * (4194304 // 256)
        eq(echo(big, timeout=60) == big, True, "a message of exactly 4 MiB is accepted")
        eq(grpc_error(echo, big + b"!", timeout=60),
           (grpc.StatusCode.OUT_OF_RANGE,
            "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
           "one byte more is refused")


def grpcio_stream():
    import grpc
    with grpc.insecure_channel(f"127.0.0.1:{PORT}") as ch:
        count = ch.unary_stream("/test.Probe/Count")
        eq(list(count(b"5", timeout=20)), [b"item %d" % i for i in range(5)], "five items")
        eq(list(count(b"0", timeout=20)), [], "empty stream")
        eq(len(list(count(b"3000", timeout=60))), 3000, "long stream through the bounded queue")
        got = []
        try:
            for item in count(b"3!", timeout=20):
                got.append(item)
            check(False, "status item ends the stream with an error")
        except grpc.RpcError as e:
            eq((e.code(), e.details()), (grpc.StatusCode.ABORTED, "stopped early"), "status item")
        eq(got, [b"item 0", b"item 1", b"item 2"], "items before the status")


def grpcio_concurrent():
    import grpc
    channels = [grpc.insecure_channel(f"127.0.0.1:{PORT}", options=[("grpc.use_local_subchannel_pool", 1)])
                for _ in range(4)]
    futures = []
    for c, ch in enumerate(channels):
        echo = ch.unary_unary("/test.Probe/Echo")
        for i in range(250):
            msg = b"c%d-%d" % (c, i)
            futures.append((msg, echo.future(msg, timeout=60)))
    streams = [channels[i % 4].unary_stream("/test.Probe/Count")(b"50", timeout=60) for i in range(20)]
    bad = sum(1 for msg, f in futures if f.result() != msg)
    eq(bad, 0, "every concurrent echo answered with its own message")
    for s in streams:
        eq(len(list(s)), 50, "concurrent stream length")
    for ch in channels:
        ch.close()


if __name__ == "__main__":
    globals()[sys.argv[1]]()
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)
    print("ok")
