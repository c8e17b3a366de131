#!/usr/bin/python3
"""A plain HTTP server that answers every request with status 200 and a body that never ends.

    endless_http.py PORT

Records each request line as {"requests": [...]} in $SANDBOX_RECORD and creates
$SANDBOX_READY_FILE once listening (the node sandbox's service conventions).
"""

import json
import os
import socket
import sys
import threading

CHUNK = b"9" * 65536


def main(port):
    requests = []
    lock = threading.Lock()

    def save():
        record = os.environ.get("SANDBOX_RECORD")
        if record:
            with open(record + ".tmp", "w", encoding="utf-8") as f:
                json.dump({"requests": requests}, f)
            os.replace(record + ".tmp", record)

    def serve(conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(4096)
                if not more:
                    return
                data += more
            with lock:
                requests.append(data.split(b"\r\n", 1)[0].decode(errors="replace"))
                save()
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                             b'{"total_number_of_packages_with_update": ')
                while True:
                    conn.sendall(CHUNK)
            except OSError:
                pass

    server = socket.create_server(("127.0.0.1", port))
    save()
    ready = os.environ.get("SANDBOX_READY_FILE")
    if ready:
        open(ready, "w").close()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main(int(sys.argv[1]))
