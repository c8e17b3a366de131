"""The dev services command starts its services, logs the requests they get, and stops cleanly."""

import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_until(proc, text, timeout=30):
    deadline = time.monotonic() + timeout
    lines = []
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
        if text in line:
            return lines
    raise AssertionError(f"{text!r} not seen in {lines}")


def test_starts_answers_and_stops_on_sigterm(tmp_path):
    front, exporter = free_port(), free_port()
    proc = subprocess.Popen(
        ["/usr/bin/python3", str(HERE / "devservices.py"), "--dir", str(tmp_path),
         "--port", str(front), "--exporter-port", str(exporter)],
        stdout=subprocess.PIPE, text=True)
    try:
        read_until(proc, "Ctrl-C stops them")
        body = urllib.request.urlopen(
            f"http://127.0.0.1:{exporter}/total_number_of_packages_with_update", timeout=5).read()
        assert b"total_number_of_packages_with_update" in body
        read_until(proc, "exporter: GET /total_number_of_packages_with_update")
        socket.create_connection(("127.0.0.1", front), timeout=5).close()  # the front listens
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=15) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    for port in (front, exporter):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            raise AssertionError(f"port {port} still answers after the stop")
        except ConnectionRefusedError:
            pass
