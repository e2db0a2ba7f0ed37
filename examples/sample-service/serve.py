#!/usr/bin/python3
"""A loopback stand-in for the product's web service, for trying the
application out: it hosts one sample game package (its download, release
notes, single files and a small catalogue the sample Hub reads).

    serve.py PORT_FILE    listens on 127.0.0.1 (a free port, or $SAMPLE_PORT)
                          and writes its base URL to PORT_FILE
"""
import hashlib
import http.server
import io
import json
import os
import sys
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
GAME_ID = "star-catcher"
VERSION = "1.0.0"
NOTES = {"releases": [{"version": VERSION, "notes": "The first release of Star Catcher."}]}


def build_package():
    """The package: the manifest and the game's files under dist/."""
    files = {"zephub.manifest.json": json.dumps({"id": GAME_ID, "version": VERSION})}
    for name in sorted(os.listdir(os.path.join(HERE, "game"))):
        with open(os.path.join(HERE, "game", name), "rb") as f:
            files["dist/" + name] = f.read()
    # Some weight, so the progress bar has something to show.
    files["dist/stars.dat"] = b"".join(b"star %08d\n" % i for i in range(400000))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return buf.getvalue(), files


PACKAGE, FILES = build_package()
SHA256 = hashlib.sha256(PACKAGE).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("[sample-service] " + (fmt % args) + "\n")

    def send(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def package(self):
        etag = '"' + SHA256[:16] + '"'
        rng = self.headers.get("range")
        if rng and rng.startswith("bytes=") and self.headers.get("if-range", etag) == etag:
            start_text, _, end_text = rng[6:].partition("-")
            start = int(start_text or 0)
            end = int(end_text) + 1 if end_text else len(PACKAGE)
            if start >= len(PACKAGE):
                return self.send(416, b"", "text/plain", [("Content-Range", "bytes */%d" % len(PACKAGE))])
            end = min(end, len(PACKAGE))
            return self.send(206, PACKAGE[start:end], "application/zip",
                             [("ETag", etag), ("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(PACKAGE)))])
        return self.send(200, PACKAGE, "application/zip", [("ETag", etag)])

    def do_GET(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        base = self.server.base
        if path == "/games/%s/%s-%s.zip" % (GAME_ID, GAME_ID, VERSION) or path == "/api/hosted-package/%s/%s" % (GAME_ID, VERSION):
            return self.package()
        if path == "/api/sample/catalog":
            game = {"id": GAME_ID, "version": VERSION, "title": "Star Catcher",
                    "download": {"url": "%s/games/%s/%s-%s.zip" % (base, GAME_ID, GAME_ID, VERSION),
                                 "size": len(PACKAGE), "sha256": SHA256},
                    "notes": {"en-US": "/api/hosted-notes/%s/%s" % (GAME_ID, VERSION)}}
            return self.send(200, json.dumps({"games": [game]}).encode())
        if path == "/api/hosted-notes/%s/%s" % (GAME_ID, VERSION):
            return self.send(200, json.dumps(NOTES).encode())
        prefix = "/api/hosted-files/%s/%s/" % (GAME_ID, VERSION)
        if path.startswith(prefix) and path[len(prefix):] in FILES:
            data = FILES[path[len(prefix):]]
            return self.send(200, data if isinstance(data, bytes) else data.encode(), "application/octet-stream")
        return self.send(404, b'{"error":"not found"}')

    do_HEAD = do_GET


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("SAMPLE_PORT", "0"))), Handler)
    server.base = "http://127.0.0.1:%d" % server.server_address[1]
    if len(sys.argv) > 1:
        with open(sys.argv[1] + ".tmp", "w") as f:
            f.write(server.base)
        os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    sys.stderr.write("[sample-service] %s hosts %s %s\n" % (server.base, GAME_ID, VERSION))
    server.serve_forever()


if __name__ == "__main__":
    main()
