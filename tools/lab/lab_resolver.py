#!/usr/bin/env python3
"""A small DNS resolver for the lab: answers every A question with one address, AAAA and
other types with an empty answer, over UDP and TCP, and writes each question it saw to a log
(one line: client address, name, type). Standard library only."""

import argparse
import socket
import socketserver
import struct
import sys
import threading

TYPE_A = 1
CLASS_IN = 1


def parse_question(packet):
    """(id, flags, name, qtype, end of the question) of a query, or None when it is not one."""
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels, pos = [], 12
    while True:
        if pos >= len(packet):
            return None
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        if length > 63 or pos + length > len(packet):
            return None
        labels.append(packet[pos : pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(packet):
        return None
    qtype, qclass = struct.unpack("!HH", packet[pos : pos + 4])
    return ident, flags, ".".join(labels).lower(), qtype, qclass, pos + 4


def answer(packet, address):
    question = parse_question(packet)
    if question is None:
        return None, None
    ident, flags, name, qtype, qclass, end = question
    rd = flags & 0x0100
    records = b""
    count = 0
    if qtype == TYPE_A and qclass == CLASS_IN:
        # A pointer to the question's name (offset 12), TTL 0 so that nothing caches it.
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 0, 4) + socket.inet_aton(address)
        count = 1
    header = struct.pack("!HHHHHH", ident, 0x8000 | 0x0400 | rd | 0x0080, 1, count, 0, 0)
    return header + packet[12:end] + records, (name, qtype)


class Resolver:
    def __init__(self, address, log_path):
        self.address = address
        self.log = open(log_path, "a", buffering=1)
        self.lock = threading.Lock()

    def handle(self, packet, client):
        reply, seen = answer(packet, self.address)
        if seen is not None:
            with self.lock:
                self.log.write("%s %s %d\n" % (client, seen[0], seen[1]))
        return reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True, help="address to listen on (port 53)")
    parser.add_argument("--answer", required=True, help="address every A question gets")
    parser.add_argument("--log", required=True, help="file that records each question")
    parser.add_argument("--ready", required=True, help="file written once both sockets listen")
    args = parser.parse_args()
    resolver = Resolver(args.answer, args.log)

    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            packet, sock = self.request
            reply = resolver.handle(packet, self.client_address[0])
            if reply:
                sock.sendto(reply, self.client_address)

    class Tcp(socketserver.StreamRequestHandler):
        timeout = 5

        def handle(self):
            try:
                length = struct.unpack("!H", self.rfile.read(2))[0]
                reply = resolver.handle(self.rfile.read(length), self.client_address[0])
            except (OSError, struct.error):
                return
            if reply:
                self.wfile.write(struct.pack("!H", len(reply)) + reply)

    socketserver.ThreadingUDPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    servers = [
        socketserver.ThreadingUDPServer((args.listen, 53), Udp),
        socketserver.ThreadingTCPServer((args.listen, 53), Tcp),
    ]
    for server in servers:
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(args.ready, "w") as ready:
        ready.write("%s\n" % args.listen)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
