#!/usr/bin/python3
"""Writes the starting inputs of the http2 fuzz target: what a gRPC client sends on one
connection, as python3-h2 frames it (client preface, SETTINGS, HEADERS, DATA, ...).

Usage: write_seeds.py DIR
"""
import os
import struct
import sys

import h2.config
import h2.connection
import h2.settings


def frame(message, compressed=False, length=None):
    """One gRPC length-prefixed message."""
    n = len(message) if length is None else length
    return struct.pack(">BI", 1 if compressed else 0, n) + message


def request_headers(method, extra=()):
    return [
        (":method", "POST"),
        (":scheme", "http"),
        (":path", "/fuzz.Probe/" + method),
        (":authority", "localhost"),
        ("content-type", "application/grpc"),
        ("te", "trailers"),
        *extra,
    ]


def client():
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8", validate_outbound_headers=False)
    )
    conn.initiate_connection()
    return conn


def unary(conn, sid, method, message, extra=(), compressed=False):
    conn.send_headers(sid, request_headers(method, extra))
    conn.send_data(sid, frame(message, compressed), end_stream=True)


def seeds():
    out = {}

    c = client()
    unary(c, 1, "Echo", b"hello", [("grpc-timeout", "5S"), ("x-echo", "there"), ("x-bin", "AAEC")])
    out["echo"] = c.data_to_send()

    c = client()
    unary(c, 1, "Count", b"\x03tail")
    unary(c, 3, "Fail", b"\x05not found: \xc3\xa9 %")
    unary(c, 5, "Count", b"\x02")
    out["three_streams"] = c.data_to_send()

    c = client()
    c.send_headers(1, request_headers("Hang", [("grpc-timeout", "1n")]))
    c.send_data(1, frame(b"x"), end_stream=True)
    c.send_headers(3, request_headers("Hang"))
    c.send_data(3, frame(b"y"), end_stream=True)
    c.reset_stream(3)
    out["deadline_and_reset"] = c.data_to_send()

    c = client()
    c.send_headers(1, request_headers("Echo"))
    c.send_data(1, frame(b"abc") + frame(b"\xffdef"))
    c.send_headers(1, [("x-trailer", "1")], end_stream=True)
    out["two_messages_and_trailers"] = c.data_to_send()

    c = client()
    unary(c, 1, "Echo", b"zipped", [("grpc-encoding", "gzip")], compressed=True)
    c.send_headers(3, request_headers("Echo"))
    c.send_data(3, frame(b"", length=5 * 1024 * 1024), end_stream=True)
    out["compressed_and_oversized"] = c.data_to_send()

    c = client()
    c.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":path", "/other.Service/X?q=1"),
                       (":authority", "localhost")], end_stream=True)
    unary(c, 3, "Missing", b"")
    out["unknown_paths"] = c.data_to_send()

    c = client()
    c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16,
                       h2.settings.SettingCodes.MAX_FRAME_SIZE: 16384})
    c.send_headers(1, request_headers("Count"))
    message = frame(b"\x03" + b"p" * 40)
    for i in range(0, len(message), 7):
        c.send_data(1, message[i:i + 7], pad_length=3)
    c.end_stream(1)
    c.ping(b"12345678")
    c.increment_flow_control_window(1000)
    c.increment_flow_control_window(1000, stream_id=1)
    c.close_connection()
    out["settings_padding_ping_goaway"] = c.data_to_send()
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for name, data in seeds().items():
        with open(os.path.join(sys.argv[1], name + ".h2"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
