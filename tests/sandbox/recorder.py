"""A sandbox service that listens on 127.0.0.1 at the ports given as arguments and records every
connection: {"connections": [{"port": 443, "first_bytes_hex": "1603..."}, ...]}.

It rewrites SANDBOX_RECORD after each connection and creates SANDBOX_READY_FILE once it listens.
It answers nothing: a client sees its connection accepted, then closed.
"""

import json
import os
import selectors
import socket
import sys

FIRST_BYTES = 64
READ_TIMEOUT = 0.5


def write_record(path, connections):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"connections": connections}, f)
    os.rename(tmp, path)


def main(ports):
    record_path = os.environ["SANDBOX_RECORD"]
    selector = selectors.DefaultSelector()
    for port in ports:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        selector.register(listener, selectors.EVENT_READ, port)
    connections = []
    write_record(record_path, connections)
    open(os.environ["SANDBOX_READY_FILE"], "w").close()
    while True:
        for key, _ in selector.select():
            conn, _ = key.fileobj.accept()
            conn.settimeout(READ_TIMEOUT)
            try:
                data = conn.recv(FIRST_BYTES)
            except OSError:
                data = b""
            conn.close()
            connections.append({"port": key.data, "first_bytes_hex": data.hex()})
            write_record(record_path, connections)


if __name__ == "__main__":
    main([int(p) for p in sys.argv[1:]])
