#!/usr/bin/python3
"""A TLS server that names the authorities it accepts for client certificates.

Asks every client for a certificate, names the CAs of --client-ca as the acceptable issuers (in
the CertificateRequest of TLS 1.2 and the certificate_authorities extension of TLS 1.3), and lists
--client-sigalgs as the signature schemes it accepts when given. A client may send no certificate,
and one that does not verify is still taken. Every HTTP GET is answered with HTTP/1.0 200 and a
text page that shows the client certificate it received ("Client certificate" followed by its
text) or "no client certificate available".

It runs "openssl s_server -www", whose CA list comes from -CAfile (Python's ssl module cannot name
CAs). Once listening, it prints "listening PORT" on standard output; SIGTERM ends it.
"""

import argparse
import signal
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server key (PEM)")
    parser.add_argument("--client-ca", required=True, help="the CAs named to clients (PEM)")
    parser.add_argument("--client-sigalgs", help="signature schemes accepted, e.g. ECDSA+SHA256")
    parser.add_argument("--tls", choices=["1.2", "1.3"], help="only this TLS version")
    parser.add_argument("--verbose", action="store_true", help="show openssl's diagnostics")
    args = parser.parse_args()

    argv = ["openssl", "s_server", "-accept", "%s:%d" % (args.host, args.port),
            "-cert", args.cert, "-key", args.key, "-CAfile", args.client_ca, "-verify", "1",
            "-www"]
    if args.client_sigalgs:
        argv += ["-client_sigalgs", args.client_sigalgs]
    if args.tls:
        argv += ["-tls1_2" if args.tls == "1.2" else "-tls1_3"]
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=None if args.verbose else subprocess.DEVNULL, text=True)

    def stop(*_):
        child.terminate()
        child.wait()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    ready = False
    for line in child.stdout:
        if not ready and line.strip() == "ACCEPT":
            ready = True
            print("listening %d" % args.port, flush=True)
    sys.exit(child.wait())


if __name__ == "__main__":
    main()
