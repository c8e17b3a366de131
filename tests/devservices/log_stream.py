#!/usr/bin/python3
"""The log-stream server for tests.

Serves gRPC over HTTP/2, with TLS when --cert and --key are given, else plain. Every call is
recorded, whatever its method: the method path, all request metadata, every LogLine of a call to
"/Vornel/SendLog", and how the call ended. A call to another method is answered UNIMPLEMENTED. With
--close-status, each SendLog call reads all of its lines and then ends with that status code (a
name such as PERMISSION_DENIED) and --close-message instead of OK. With --stall, each SendLog call is
recorded and then neither read nor answered until the server stops: a server that has stalled.
With --freeze-after-lines N, the whole server process stops itself (SIGSTOP) once a call has
brought N lines: a frozen server, which reads no socket any more and is only ever killed.

Record file (JSON), rewritten after every event:
  {"calls": [{"method": "/Vornel/SendLog",
              "metadata": [[key, value], ...],   # as received, in order
              "cert": [value, ...],              # the values of "corlith-cert"
              "peer": "ipv4:127.0.0.1:PORT",
              "lines": [{"timestamp": N, "line": TEXT, "pipe": TEXT}, ...],
              "ended": "open" | "closed" | "broken" | "stalled",
                  # broken: the client went away mid-stream; stalled: --stall held it
              "status": "OK" or the code name it was answered with}, ...]}

The Python stubs are generated from src/rpc/logs.proto at start-up into a temporary directory, with
protoc and grpc_python_plugin. Once listening, the service prints "listening PORT" on standard
output. SIGTERM stops it.
"""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

import grpc

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_PROTO = SOURCE_DIR / "src" / "rpc" / "logs.proto"
PYTHON_PLUGIN = "/usr/bin/grpc_python_plugin"
METHOD = "/Vornel/SendLog"


def load_stubs(proto, out_dir):
    """Generates logs_pb2 from `proto` into `out_dir` and imports it."""
    proto = pathlib.Path(proto)
    subprocess.run(
        ["protoc", f"--proto_path={proto.parent}", f"--python_out={out_dir}",
         f"--grpc_python_out={out_dir}", f"--plugin=protoc-gen-grpc_python={PYTHON_PLUGIN}",
         proto.name],
        check=True)
    sys.path.insert(0, str(out_dir))
    import logs_pb2  # noqa: E402  pylint: disable=import-outside-toplevel
    return logs_pb2


class Record:
    def __init__(self, path):
        self.path = path
        self.lock = threading.RLock()
        self.data = {"calls": []}
        self.save()

    def save(self):
        with self.lock:
            tmp = self.path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(self.data, f, indent=1, ensure_ascii=False)
            os.replace(tmp, self.path)

    def add_call(self, call):
        with self.lock:
            self.data["calls"].append(call)
            self.save()

    def update(self, call, **fields):
        with self.lock:
            call.update(fields)
            self.save()

    def add_line(self, call, line):
        with self.lock:
            call["lines"].append(line)
            self.save()


class Handler(grpc.GenericRpcHandler):
    """Serves SendLog and records every call, SendLog or not."""

    def __init__(self, logs_pb2, record, close_status, close_message, stall=None,
                 freeze_after=None):
        self.freeze_after = freeze_after
        self.pb = logs_pb2
        self.record = record
        self.close_status = close_status
        self.close_message = close_message
        self.stall = stall  # an Event set when the server stops; None: serve normally

    def service(self, handler_call_details):
        method = handler_call_details.method
        metadata = [[k, v if isinstance(v, str) else v.decode("latin-1")]
                    for k, v in handler_call_details.invocation_metadata]
        call = {"method": method, "metadata": metadata,
                "cert": [v for k, v in metadata if k == "corlith-cert"],
                "peer": None, "lines": [], "ended": "open", "status": None}
        if method != METHOD:
            call.update(ended="closed", status="UNIMPLEMENTED")
            self.record.add_call(call)
            return None
        return grpc.stream_unary_rpc_method_handler(
            lambda requests, context: self.send_log(call, requests, context),
            request_deserializer=self.pb.LogLine.FromString,
            response_serializer=self.pb.ReceiveResponse.SerializeToString)

    def send_log(self, call, requests, context):
        call["peer"] = context.peer()
        self.record.add_call(call)
        if self.stall is not None:
            self.stall.wait()
            self.record.update(call, ended="stalled")
            return self.pb.ReceiveResponse()
        ended = threading.Event()  # set when the call is over: cancelled, or answered
        if not context.add_callback(ended.set):
            ended.set()
        try:
            for line in requests:
                self.record.add_line(
                    call, {"timestamp": line.timestamp, "line": line.line, "pipe": line.pipe})
                if self.freeze_after is not None and len(call["lines"]) >= self.freeze_after:
                    os.kill(os.getpid(), signal.SIGSTOP)
        except Exception:  # the client went away mid-stream
            self.record.update(call, ended="broken", status="CANCELLED")
            raise
        # A cancellation ends the requests too, and may reach the context a moment after they end;
        # a call the client closed stays open until it is answered below.
        if ended.wait(0.25) or not context.is_active():
            self.record.update(call, ended="broken", status="CANCELLED")
            return self.pb.ReceiveResponse()
        if self.close_status is not None:
            self.record.update(call, ended="closed", status=self.close_status.name)
            context.abort(self.close_status, self.close_message)
        self.record.update(call, ended="closed", status="OK")
        return self.pb.ReceiveResponse(message=f"received {len(call['lines'])} lines",
                                       elapsed_time=0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--cert", help="server certificate (PEM); with --key: TLS")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--record", required=True, help="record file (JSON)")
    parser.add_argument("--close-status", help="status code name every SendLog call ends with")
    parser.add_argument("--close-message", default="", help="its message")
    parser.add_argument("--stall", action="store_true",
                        help="read nothing of a SendLog call and never answer it")
    parser.add_argument("--freeze-after-lines", type=int,
                        help="stop the whole process once a call has brought this many lines")
    parser.add_argument("--proto", default=str(DEFAULT_PROTO))
    args = parser.parse_args()
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    close_status = None
    if args.close_status:
        try:
            close_status = grpc.StatusCode[args.close_status]
        except KeyError:
            parser.error(f"unknown status code {args.close_status}")

    with tempfile.TemporaryDirectory(prefix="log-stream-stubs-") as stubs:
        logs_pb2 = load_stubs(args.proto, stubs)
        record = Record(args.record)
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        stopped = threading.Event()
        server.add_generic_rpc_handlers(
            [Handler(logs_pb2, record, close_status, args.close_message,
                     stopped if args.stall else None, args.freeze_after_lines)])
        address = f"{args.host}:{args.port}"
        if args.cert:
            with open(args.key, "rb") as k, open(args.cert, "rb") as c:
                credentials = grpc.ssl_server_credentials([(k.read(), c.read())])
            port = server.add_secure_port(address, credentials)
        else:
            port = server.add_insecure_port(address)
        if port == 0:
            sys.exit(f"cannot listen on {address}")
        server.start()
        # The handlers only note the signal. A handler that set the event itself could run while
        # this thread holds the event's lock (inside wait, or inside a first handler's set: the
        # launcher passes SIGTERM on, so it comes twice) and would wait for that lock for ever.
        signalled = []
        signal.signal(signal.SIGTERM, lambda *_: signalled.append(True))
        signal.signal(signal.SIGINT, lambda *_: signalled.append(True))
        print(f"listening {port}", flush=True)
        while not signalled:
            time.sleep(0.05)  # so that a signal taken by one of gRPC's threads is handled soon
        stopped.set()
        server.stop(grace=None)


if __name__ == "__main__":
    main()
