"""Reading a TLS ClientHello without consuming it: the server name and the offered ALPN protocols
that the dev services record and route by."""

import select
import socket
import time

HANDSHAKE = 0x16
CLIENT_HELLO = 1
EXT_SERVER_NAME = 0
EXT_ALPN = 16


def parse_client_hello(data):
    """(sni, alpn) from the first TLS record when it holds a whole ClientHello, else None.
    alpn is the list of offered protocols, or None when the extension is absent."""
    if len(data) < 5 or data[0] != HANDSHAKE:
        return None
    body = data[5:5 + int.from_bytes(data[3:5], "big")]
    try:
        if body[0] != CLIENT_HELLO:
            return None
        pos = 4 + 2 + 32                                       # header, version, random
        pos += 1 + body[pos]                                   # session id
        pos += 2 + int.from_bytes(body[pos:pos + 2], "big")    # cipher suites
        pos += 1 + body[pos]                                   # compression methods
        if pos + 2 > len(body):
            return None, None                                  # no extensions at all
        end = pos + 2 + int.from_bytes(body[pos:pos + 2], "big")
        pos += 2
        sni, alpn = None, None
        while pos + 4 <= end:
            kind = int.from_bytes(body[pos:pos + 2], "big")
            size = int.from_bytes(body[pos + 2:pos + 4], "big")
            ext = body[pos + 4:pos + 4 + size]
            pos += 4 + size
            if kind == EXT_SERVER_NAME and len(ext) >= 5:
                n = int.from_bytes(ext[3:5], "big")
                sni = ext[5:5 + n].decode("ascii", "replace")
            elif kind == EXT_ALPN and len(ext) >= 2:
                alpn, i = [], 2
                while i < len(ext):
                    n = ext[i]
                    alpn.append(ext[i + 1:i + 1 + n].decode("ascii", "replace"))
                    i += 1 + n
        return sni, alpn
    except IndexError:
        return None


def peek_hello(sock, timeout):
    """Waits until the first TLS record has arrived whole (or the client sent something else) and
    returns parse_client_hello's result, None when there is no hello."""
    deadline = time.monotonic() + timeout
    data = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        data = sock.recv(65536, socket.MSG_PEEK)
        if not data:
            return None
        if data[0] != HANDSHAKE:
            return None
        if len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
            return parse_client_hello(data)
        time.sleep(0.005)  # the rest of the record is on its way
    return None
