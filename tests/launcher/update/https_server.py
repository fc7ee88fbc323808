# A loopback HTTPS server for the download's tests. Three listeners on
# 127.0.0.1: one with a certificate for localhost from the test CA, one with a
# certificate for another host from the same CA, one with a certificate from
# an unknown CA. Prints "ports <good> <otherhost> <unknownca>" and serves until
# it is ended. Each request is logged to the log file as one line: the path,
# the User-Agent, Accept and X-GitHub-Api-Version headers, tab-separated.
import http.server, socketserver, ssl, sys, threading, time, urllib.parse

good_cert, good_key, other_cert, other_key, unknown_cert, unknown_key, log_path = sys.argv[1:8]
log_lock = threading.Lock()
MIB = 1024 * 1024


def body_of(size):
    return bytes((i * 7 + 3) & 0xFF for i in range(256)) * (size // 256) + b"x" * (size % 256)


BIG = body_of(MIB)
RELEASES = (b'[{"tag_name":"v9.0.0","html_url":"https://example/r","body":"b","published_at":"2026-01-01",'
            b'"assets":[{"name":"g-linux-x86_64.zip","browser_download_url":"https://dl.example/g-linux-x86_64.zip",'
            b'"digest":"sha256:' + b"c" * 64 + b'","size":5}]}]')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, length=True, extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with log_lock, open(log_path, "a") as f:
            f.write("\t".join([self.path, self.headers.get("User-Agent", "-"), self.headers.get("Accept", "-"),
                               self.headers.get("X-GitHub-Api-Version", "-")]) + "\n")
        p = self.path.split("?")[0]
        port = self.server.server_address[1]
        if p == "/ok":
            self.send_body(200, body_of(100000))
        elif p == "/nolength":
            self.send_body(200, body_of(100000), length=False)
        elif p == "/empty":
            self.send_body(200, b"")
        elif p == "/missing":
            self.send_body(404, b"no such file here")
        elif p == "/to-https":
            self.send_body(302, b"", extra=[("Location", "https://localhost:%d/ok" % port)])
        elif p == "/to-http":
            self.send_body(302, b"", extra=[("Location", "http://localhost:%d/ok" % port)])
        elif p == "/big":
            self.send_body(200, BIG)
        elif p == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"s" * 10)
            self.wfile.flush()
            time.sleep(30)
        elif p == "/file":
            # A file the test made, named by its path after the '?'.
            with open(urllib.parse.unquote(self.path.split("?", 1)[1]), "rb") as f:
                self.send_body(200, f.read())
        elif p == "/repos/acme/game/releases":
            self.send_body(200, RELEASES)
        elif p == "/repos/acme/huge/releases":
            self.send_body(200, b" " * (8 * MIB) + b"[]")
        else:
            self.send_body(404, b"")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that end a transfer early, or refuse the certificate


def serve(cert, key):
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


ports = [serve(good_cert, good_key), serve(other_cert, other_key), serve(unknown_cert, unknown_key)]
print("ports %d %d %d" % tuple(ports), flush=True)
threading.Event().wait()
