"""Tests of the log-stream dev server (log_stream.py) and the ALPN front (front.py), driven by
Python gRPC and TLS clients on the loopback interface."""

import importlib
import json
import pathlib
import socket
import ssl
import subprocess
import sys
import threading
import time

import grpc
import pytest

HERE = pathlib.Path(__file__).resolve().parent
PROTO = HERE.parents[1] / "src" / "rpc" / "logs.proto"
PYTHON = "/usr/bin/python3"
NO_PROXY = [("grpc.enable_http_proxy", 0)]
HOST = "logs.test"


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    out = tmp_path_factory.mktemp("stubs")
    subprocess.run(
        ["protoc", f"--proto_path={PROTO.parent}", f"--python_out={out}",
         f"--grpc_python_out={out}", "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
         PROTO.name],
        check=True)
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("logs_pb2"), importlib.import_module("logs_pb2_grpc")
    finally:
        sys.path.remove(str(out))


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    """A self-signed server certificate for HOST and 127.0.0.1: (cert path, key path)."""
    d = tmp_path_factory.mktemp("certs")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", f"/CN={HOST}",
         "-addext", f"subjectAltName=DNS:{HOST},IP:127.0.0.1",
         "-keyout", str(d / "server.key"), "-out", str(d / "server.pem")],
        check=True, capture_output=True)
    return d / "server.pem", d / "server.key"


class Service:
    """A dev service run as a child process, started once it has printed "listening PORT"."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([PYTHON, str(HERE / script), *map(str, args)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            self.stop()
            pytest.fail(f"{script} did not start: {line!r}")
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def services():
    started = []

    def start(script, *args):
        s = Service(script, *args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def read(path):
    return json.loads(pathlib.Path(path).read_text(encoding="utf-8"))


def send_log(pb, channel, lines, cert_name="web01.c1234"):
    stub = pb[1].VornelStub(channel)
    return stub.SendLog(iter(lines), metadata=[("corlith-cert", cert_name)], timeout=20)


def test_log_stream_records_every_line_and_the_metadata(pb, services, tmp_path):
    record = tmp_path / "record.json"
    server = services("log_stream.py", "--port", 0, "--record", record)
    lines = [pb[0].LogLine(timestamp=1700000000, line="lock file not found", pipe="stdout"),
             pb[0].LogLine(timestamp=0, line="", pipe="stderr"),
             pb[0].LogLine(timestamp=1700000001, line="caf\u00e9 \ufffd", pipe="stdout")]
    with grpc.insecure_channel(f"127.0.0.1:{server.port}", options=NO_PROXY) as channel:
        reply = send_log(pb, channel, lines)
    assert reply.message == "received 3 lines"
    [call] = read(record)["calls"]
    assert call["method"] == "/Vornel/SendLog"
    assert call["cert"] == ["web01.c1234"]
    assert ["corlith-cert", "web01.c1234"] in call["metadata"]
    assert call["lines"] == [
        {"timestamp": 1700000000, "line": "lock file not found", "pipe": "stdout"},
        {"timestamp": 0, "line": "", "pipe": "stderr"},
        {"timestamp": 1700000001, "line": "caf\u00e9 \ufffd", "pipe": "stdout"},
    ]
    assert (call["ended"], call["status"]) == ("closed", "OK")


def test_log_stream_answers_the_close_status_after_reading_every_line(pb, services, tmp_path):
    record = tmp_path / "record.json"
    server = services("log_stream.py", "--port", 0, "--record", record,
                      "--close-status", "PERMISSION_DENIED", "--close-message", "node unknown")
    with grpc.insecure_channel(f"127.0.0.1:{server.port}", options=NO_PROXY) as channel:
        with pytest.raises(grpc.RpcError) as raised:
            send_log(pb, channel, [pb[0].LogLine(line="one", pipe="stdout")])
    assert raised.value.code() == grpc.StatusCode.PERMISSION_DENIED
    assert raised.value.details() == "node unknown"
    [call] = read(record)["calls"]
    assert [l["line"] for l in call["lines"]] == ["one"]
    assert call["status"] == "PERMISSION_DENIED"


def wait_for(path, done, timeout=10.0):
    """The record file once `done` holds for it; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            data = read(path)
            if done(data):
                return data
        except (OSError, ValueError):
            pass
        if time.monotonic() > deadline:
            pytest.fail(f"record never reached the expected state: {path}")
        time.sleep(0.05)


def test_log_stream_records_a_stream_the_client_abandons(pb, services, tmp_path):
    record = tmp_path / "record.json"
    server = services("log_stream.py", "--port", 0, "--record", record)
    release = threading.Event()

    def lines():
        yield pb[0].LogLine(line="before the end", pipe="stdout")
        release.wait(20)

    with grpc.insecure_channel(f"127.0.0.1:{server.port}", options=NO_PROXY) as channel:
        call = pb[1].VornelStub(channel).SendLog.future(
            lines(), metadata=[("corlith-cert", "web01.c1234")])
        wait_for(record, lambda r: r["calls"] and r["calls"][0]["lines"])
        call.cancel()
        # The request stream stays open until the service has seen the cancellation: ended first,
        # it would half-close the stream before the cancellation reached the service.
        try:
            [call_record] = wait_for(record, lambda r: r["calls"][0]["ended"] != "open")["calls"]
        finally:
            release.set()
    assert call_record["ended"] == "broken"
    assert [l["line"] for l in call_record["lines"]] == ["before the end"]


def test_log_stream_records_other_methods_as_unimplemented(pb, services, tmp_path):
    record = tmp_path / "record.json"
    server = services("log_stream.py", "--port", 0, "--record", record)
    with grpc.insecure_channel(f"127.0.0.1:{server.port}", options=NO_PROXY) as channel:
        other = channel.stream_unary("/vornel.Vornel/SendLog")
        with pytest.raises(grpc.RpcError) as raised:
            other(iter([b""]), timeout=20)
    assert raised.value.code() == grpc.StatusCode.UNIMPLEMENTED
    [call] = read(record)["calls"]
    assert call["method"] == "/vornel.Vornel/SendLog"
    assert call["status"] == "UNIMPLEMENTED"


def https_backend(cert):
    """A TLS server that answers every connection with one HTTP reply naming itself: (port,
    stop)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*cert)
    context.set_alpn_protocols(["http/1.1"])
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            try:
                with context.wrap_socket(conn, server_side=True) as tls:
                    tls.recv(65536)
                    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n"
                                b"Connection: close\r\n\r\nhttps backend")
            except (OSError, ssl.SSLError):
                pass

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1], listener.close


def https_get(port, cert, alpn):
    context = ssl.create_default_context(cafile=str(cert[0]))
    if alpn is not None:
        context.set_alpn_protocols(alpn)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname=HOST) as tls:
            tls.sendall(b"GET /api/window/now HTTP/1.1\r\nHost: logs.test\r\n\r\n")
            reply = b""
            while chunk := tls.recv(65536):
                reply += chunk
    return reply


def test_front_sends_h2_to_the_grpc_backend_and_the_rest_to_https(pb, cert, services, tmp_path):
    stream_record, front_record = tmp_path / "stream.json", tmp_path / "front.json"
    stream = services("log_stream.py", "--port", 0, "--record", stream_record,
                      "--cert", cert[0], "--key", cert[1])
    https_port, stop_https = https_backend(cert)
    try:
        front = services("front.py", "--port", 0, "--grpc", f"127.0.0.1:{stream.port}",
                         "--https", f"127.0.0.1:{https_port}", "--record", front_record)

        credentials = grpc.ssl_channel_credentials(root_certificates=cert[0].read_bytes())
        # HOST resolves nowhere: dial the loopback address and present the name.
        with grpc.secure_channel(f"127.0.0.1:{front.port}", credentials,
                                 options=NO_PROXY + [("grpc.ssl_target_name_override", HOST)]) as ch:
            reply = send_log(pb, ch, [pb[0].LogLine(line="through the front", pipe="stdout")])
        assert reply.message == "received 1 lines"
        assert [l["line"] for l in read(stream_record)["calls"][0]["lines"]] == \
            ["through the front"]

        assert https_get(front.port, cert, ["http/1.1"]).endswith(b"https backend")
        assert https_get(front.port, cert, None).endswith(b"https backend")
        with socket.create_connection(("127.0.0.1", front.port), timeout=20) as raw:
            raw.sendall(b"GET / HTTP/1.0\r\n\r\n")  # not TLS at all
            raw.recv(65536)
    finally:
        stop_https()

    connections = read(front_record)["connections"]
    assert "h2" in connections[0]["alpn_offered"]
    assert [(c["backend"], c["alpn_offered"], c["sni"]) for c in connections[1:]] == [
        ("https", ["http/1.1"], HOST),
        ("https", None, HOST),
        ("https", None, None),
    ]
    assert (connections[0]["backend"], connections[0]["sni"]) == ("grpc", HOST)
    assert all(c["error"] is None for c in connections)
