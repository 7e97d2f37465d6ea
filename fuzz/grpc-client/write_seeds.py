#!/usr/bin/python3
"""Writes the starting inputs of the grpc-client fuzz target: what a compute node's gRPC
server sends on one connection to the target's client, which has opened streams 1 and 3
(python3-h2 frames the answers: SETTINGS, HEADERS, DATA, trailers, ...).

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


def server():
    """A server connection that has read the client's preface and two requests."""
    client = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    client.initiate_connection()
    for sid, path in ((1, "/fuzz.Probe/First"), (3, "/fuzz.Probe/Second")):
        client.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", path),
                                  (":authority", "fuzz"), ("content-type", "application/grpc"),
                                  ("te", "trailers")])
        client.send_data(sid, frame(b"a"), end_stream=True)
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8", validate_outbound_headers=False))
    conn.initiate_connection()
    conn.receive_data(client.data_to_send())
    return conn


def ok_headers(extra=()):
    return [(":status", "200"), ("content-type", "application/grpc"), *extra]


def seeds():
    out = {}

    c = server()
    c.send_headers(1, ok_headers([("x-meta", "1")]))
    c.send_data(1, frame(b"one") + frame(b"two"))
    c.send_headers(1, [("grpc-status", "0")], end_stream=True)
    c.send_headers(3, ok_headers())
    c.send_data(3, frame(b"three")[:4])
    c.send_data(3, frame(b"three")[4:])
    c.send_headers(3, [("grpc-status", "5"), ("grpc-message", "not%20found: %C3%A9 %"),
                       ("grpc-status-details-bin", "AAEC")], end_stream=True)
    out["messages_and_trailers"] = c.data_to_send()

    c = server()
    c.send_headers(1, ok_headers([("grpc-status", "14"), ("grpc-message", "down")]), end_stream=True)
    c.send_headers(3, [(":status", "404"), ("content-type", "text/plain")], end_stream=True)
    out["trailers_only_and_http_error"] = c.data_to_send()

    c = server()
    c.send_headers(1, [(":status", "100")])
    c.send_headers(1, ok_headers())
    c.send_data(1, frame(b"zipped", compressed=True))
    c.send_headers(3, ok_headers())
    c.send_data(3, frame(b"", length=5 * 1024 * 1024))
    out["interim_compressed_oversized"] = c.data_to_send()

    c = server()
    c.send_headers(1, ok_headers())
    c.send_data(1, frame(b"partial")[:6])
    c.send_headers(1, [("grpc-status", "0")], end_stream=True)
    c.reset_stream(3, error_code=7)
    c.update_settings({h2.settings.SettingCodes.HEADER_TABLE_SIZE: 0,
                       h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1})
    c.ping(b"12345678")
    c.increment_flow_control_window(1000)
    c.close_connection(last_stream_id=1)
    out["partial_reset_settings_goaway"] = c.data_to_send()

    c = server()
    c.send_headers(1, ok_headers())
    c.send_data(1, frame(b"x") * 20, pad_length=10)
    c.send_headers(1, [("grpc-status", "99"), ("grpc-message", "%zz%4")], end_stream=True)
    c.send_headers(3, ok_headers())
    c.send_headers(3, [("grpc-status", "x1")], end_stream=True)
    out["odd_statuses"] = c.data_to_send()
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for name, data in seeds().items():
        with open(os.path.join(sys.argv[1], name + ".h2"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
