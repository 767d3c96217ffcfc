"""A release host for the updater as the running application meets it: HTTPS on 127.0.0.1 with a
certificate made for this run, update archives signed with a minisign key made for this run.
Nothing secret is kept in the repository; keys and certificate live in the given folder.

    host = ReleaseHost(folder)
    key = SigningKey(folder)
    host.publish("0.1.8", tar_gz({"kelvo": b"..."}), key, notes="Fixes")
    app = launch(env=host.env(key))     # KELVO_UPDATE_URL, KELVO_UPDATE_PUBKEY, KELVO_CA_FILE
"""
import base64
import http.server
import io
import json
import os
import ssl
import subprocess
import tarfile
import threading

PLATFORM = "linux-x86_64"
MANIFEST_PATH = "/releases/latest/update.json"


def run_tool(*argv):
    """Runs openssl or minisign with an argv; its output is shown only when it fails."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert done.returncode == 0, f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()}"


class SigningKey:
    """A minisign key pair without a password, in `folder`."""

    def __init__(self, folder, name="release"):
        self.folder = folder
        self.secret = os.path.join(folder, f"{name}.key")
        public = os.path.join(folder, f"{name}.pub")
        run_tool("minisign", "-G", "-W", "-p", public, "-s", self.secret)
        with open(public, "rb") as f:
            # The form the build configuration carries: base64 of the public-key file.
            self.pubkey = base64.b64encode(f.read()).decode()

    def sign(self, data, trusted_comment):
        """base64 of the signature file of `data`, with that trusted comment."""
        path = os.path.join(self.folder, "to-sign")
        with open(path, "wb") as f:
            f.write(data)
        run_tool("minisign", "-S", "-s", self.secret, "-m", path, "-x", path + ".minisig", "-t", trusted_comment)
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()


def tar_gz(members):
    """A tar.gz in memory of {name: bytes}, each a regular file with mode 0755."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(content))
    return out.getvalue()


class ReleaseHost:
    """HTTPS on 127.0.0.1 serving whatever `serve()` put at a path (404 elsewhere), in a thread
    of its own. `ca_file` is the self-signed certificate the application is told to trust."""

    def __init__(self, folder):
        self.ca_file = os.path.join(folder, "cert.pem")
        key_file = os.path.join(folder, "key.pem")
        run_tool("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key_file, "-out", self.ca_file, "-days", "1", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1")
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with host.lock:
                    host.requests.append(self.path)
                    status, body = host.routes.get(self.path, (404, b""))
                self.send_response(status)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.ca_file, key_file)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        # The handshake happens in the request's thread, so a stalled client holds up no other.
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def serve(self, path, body, status=200):
        with self.lock:
            self.routes[path] = (status, body)

    def requested(self):
        """The paths asked for so far, in order."""
        with self.lock:
            return list(self.requests)

    def publish(self, version, archive, key, notes=None, signed=None):
        """Serves the manifest of `version` and its archive, signed with `key` over `signed`
        (the archive itself unless told: another value makes a tampered release). The
        signature's trusted comment names the release as the updater requires. Answers the
        archive's address."""
        path = f"/releases/kelvo-{version}.tar.gz"
        signature = key.sign(archive if signed is None else signed, f"kelvo {PLATFORM} {version}")
        manifest = {"version": version, "platforms": {PLATFORM: {"url": self.url(path), "signature": signature}}}
        if notes is not None:
            manifest["notes"] = notes
        self.serve(MANIFEST_PATH, json.dumps(manifest).encode())
        self.serve(path, archive)
        return self.url(path)

    def env(self, key):
        """The test switches that point a non-release build at this host."""
        return {"KELVO_UPDATE_URL": self.url(MANIFEST_PATH), "KELVO_UPDATE_PUBKEY": key.pubkey,
                "KELVO_CA_FILE": self.ca_file}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
