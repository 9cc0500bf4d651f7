#!/usr/bin/env python3
"""A sharing site that answers at once, for benchmarks: ping echoes its
number, /install.sh names a release, the account knows every token.
Usage: site.py PORT_FILE  (writes the port it listens on there)"""
import http.server, sys, urllib.parse


class Site(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/api/ping":
            self.answer(200, urllib.parse.parse_qs(url.query).get("n", [""])[0])
        elif url.path == "/install.sh":
            self.answer(200, "#!/bin/sh\n# Installs kestrune 0.1.25\n")
        elif url.path == "/api/cli/account":
            self.answer(200, '{"email":"bench@example.com"}')
        else:
            self.answer(404, "not found")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
