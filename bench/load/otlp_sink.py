"""A local OTLP/HTTP collector stand-in for the load scripts: reads every export request,
answers 200 at once, and on SIGTERM prints how many requests and bytes arrived per path."""
import signal
import sys
from collections import Counter
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

requests, sizes = Counter(), Counter()


class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        requests[self.path] += 1
        sizes[self.path] += len(body)
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def report(*_):
    for path in sorted(requests):
        print(f"collector: {path}: {requests[path]} requests, {sizes[path]} bytes", flush=True)
    sys.exit(0)


signal.signal(signal.SIGTERM, report)
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Sink).serve_forever()
