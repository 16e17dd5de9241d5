"""A plain static file server over HTTPS on loopback, as any web host would
serve a release's mirror or registry tree: files by path, content types by
file name extension, nothing else."""

import functools
import ssl
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


class _RecordingHandler(SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        self.server.seen.append(self.path)


class StaticHttpsServer:
    """Serves directory at url (https://127.0.0.1:PORT/) with the server
    certificate of a private_ca.PrivateCa; seen lists the paths asked for."""

    def __init__(self, directory, ca):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0),
                                         functools.partial(_RecordingHandler, directory=directory))
        self.httpd.seen = []
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(ca.cert_file, ca.key_file)
        self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    @property
    def seen(self):
        return self.httpd.seen

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
