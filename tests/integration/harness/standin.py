"""The platform stand-in: a test CA and server certificate, and an https (and http) server on a
loopback address of its own that serves test pages, answers the sign-on endpoints as each test
scripts them and collects the reports pages post back.
"""

import collections
import contextlib
import errno
import hashlib
import http.server
import json
import os
import random
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse

from .common import (
    APP_HOST, DEEP_HOST, DOMAIN, FOREIGN_HOST, full_env, HarnessError, HarnessTimeout, HOST_NAMES,
    HOSTS_FILE, _mkdtemp, _rmtree, _run, SYSTEM_BUNDLE, WWW_HOST,
)
from .namespaces import check_mount_namespace

# The bare domain is not covered by the wildcard, so it gets its own name.
CERT_NAMES = (APP_HOST, WWW_HOST, "*." + DOMAIN, DEEP_HOST, FOREIGN_HOST, DOMAIN)

_CERT_PROFILE = "v1 rsa2048 days3650 " + " ".join(CERT_NAMES)
_REPORT_PATH = "/__report"
_CONTROL_PREFIX = "/__test/"
_rng = random.SystemRandom()  # independent of any seed a test sets


def _openssl(args, cwd):
    _run(["openssl"] + args, timeout=60, check=True, env=full_env({"OPENSSL_CONF": None}))


def _make_certs(folder):
    san = ",".join("DNS:" + n for n in CERT_NAMES)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={san}\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n")
    p = lambda name: os.path.join(folder, name)  # noqa: E731
    _openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"),
              "-out", p("ca.pem"), "-days", "3650", "-subj", "/CN=Vetmo Integration Test CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign",
              "-addext", "subjectKeyIdentifier=hash"], folder)
    _openssl(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"),
              "-out", p("server.csr"), "-subj", "/CN=" + APP_HOST], folder)
    _openssl(["x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
              "-set_serial", str(_rng.randrange(1, 2**63)), "-days", "3650",
              "-extfile", p("server.ext"), "-out", p("server.pem")], folder)
    for name in ("ca.key", "server.key"):
        os.chmod(p(name), 0o600)
    with open(p("profile"), "w") as f:
        f.write(_CERT_PROFILE + "\n")


_CERT_FILES = ("ca.pem", "ca.key", "server.pem", "server.key", "profile")


def ensure_certs(cache_dir=None):
    """The test CA and the server certificate, as a dict of paths (ca_cert, server_cert,
    server_key). Cached in `cache_dir` (default $VETMO_BUILD_DIR/test-ca); without a build
    folder they are made fresh in a private temp folder. Parallel callers race safely: each
    builds in its own folder and renames it into place; a loser uses the winner's."""
    if cache_dir is None:
        build = os.environ.get("VETMO_BUILD_DIR")
        cache_dir = os.path.join(build, "test-ca") if build else _mkdtemp("ca-")
    os.makedirs(cache_dir, mode=0o700, exist_ok=True)
    tag = hashlib.sha256(_CERT_PROFILE.encode()).hexdigest()[:12]
    final = os.path.join(cache_dir, tag)
    complete = lambda: all(os.path.isfile(os.path.join(final, n)) for n in _CERT_FILES)  # noqa
    if not complete():
        work = tempfile.mkdtemp(prefix=".new-", dir=cache_dir)
        try:
            _make_certs(work)
            os.rename(work, final)
        except OSError as e:
            if e.errno not in (errno.EEXIST, errno.ENOTEMPTY):
                raise
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if not complete():
            raise HarnessError(f"test certificates missing in {final}")
    return {"ca_cert": os.path.join(final, "ca.pem"),
            "server_cert": os.path.join(final, "server.pem"),
            "server_key": os.path.join(final, "server.key")}


# ---------------------------------------------------------------------------------------------
# The platform stand-in: state shared by the https and http servers

class _Route:
    __slots__ = ("status", "body", "content_type", "headers", "delay", "hang", "body_size",
                 "body_rate", "remaining", "methods")

    def __init__(self, status=200, body=None, content_type="application/json", headers=None,
                 delay=0, times=None, hang=False, body_size=None, body_rate=None, methods=None):
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ValueError("times must be None or a positive int")
        if body_size is not None and (not isinstance(body_size, int) or body_size < 0):
            raise ValueError("body_size must be None or an int >= 0")
        self.status = int(status)
        self.body = _body_bytes(body)
        self.content_type = content_type
        self.headers = dict(headers or {})
        self.delay = float(delay or 0)
        self.hang = bool(hang)
        self.body_size = body_size
        self.body_rate = int(body_rate) if body_rate else 2 * 1024 * 1024
        self.remaining = times
        self.methods = methods


def _body_bytes(body):
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body).encode()


def _norm_host(host):
    return (host or "").strip().lower().rstrip(".")


class _State:
    def __init__(self):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.stop = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            self.replies = {}  # (host, path) -> {"sticky": route or None, "queue": deque}
            self.pages = {}  # (host, path) -> route
            self.records = []
            self.report_list = []
            self.bad_reports = []

    def add_reply(self, host, path, route):
        with self.lock:
            slot = self.replies.setdefault((host, path),
                                           {"sticky": None, "queue": collections.deque()})
            if route.remaining is None:
                slot["sticky"] = route
            else:
                slot["queue"].append(route)

    def add_page(self, host, path, route):
        with self.lock:
            self.pages[(host, path)] = route

    def take(self, host, path, method):
        with self.lock:
            for key in ((host, path), ("*", path)):
                slot = self.replies.get(key)
                if slot and slot["queue"]:
                    route = slot["queue"][0]
                    route.remaining -= 1
                    if route.remaining <= 0:
                        slot["queue"].popleft()
                    return route
                if slot and slot["sticky"]:
                    return slot["sticky"]
            if method in ("GET", "HEAD"):
                for key in ((host, path), ("*", path)):
                    if key in self.pages:
                        return self.pages[key]
        return None

    def record(self, entry):
        with self.lock:
            self.records.append(entry)

    def add_report(self, report):
        with self.changed:
            self.report_list.append(report)
            self.changed.notify_all()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vetmo-standin"
    timeout = 30  # reading a request; a hung or streaming reply waits on the stop event

    def log_message(self, *args):
        pass

    def version_string(self):
        return self.server_version

    def do_GET(self):
        self.close_connection = True
        try:
            self._serve()
        except (ConnectionError, socket.timeout, ssl.SSLError):
            pass

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    # -- reading

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _target(self):
        raw = self.path
        if not raw.startswith("/"):
            parts = urllib.parse.urlsplit(raw)
            return (parts.path or "/"), parts.query, _norm_host(parts.hostname)
        raw = raw.split("#", 1)[0]
        path, _, query = raw.partition("?")
        return path, query, None

    def _host(self):
        host = self.headers.get("Host", "")
        if host.startswith("["):
            host = host.split("]", 1)[0] + "]"
        else:
            host = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
        return _norm_host(host) or APP_HOST

    # -- writing

    def _send(self, status, body=b"", content_type=None, headers=None):
        self.send_response(status)
        merged = {}
        if content_type:
            merged["Content-Type"] = content_type
        lower = {k.lower(): k for k in merged}
        for key, value in (headers or {}).items():
            merged.pop(lower.get(key.lower(), key), None)
            merged[key] = value
        for key, value in merged.items():
            self.send_header(key, str(value))
        bodyless = status < 200 or status in (204, 304)
        if not bodyless:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if not bodyless and self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def _send_json(self, status, value, headers=None):
        self._send(status, json.dumps(value).encode(), "application/json", headers)

    # -- dispatch

    def _serve(self):
        state = self.server.state
        body = self._read_body()
        path, query, absolute_host = self._target()
        host = absolute_host or self._host()
        if path == _REPORT_PATH:
            return self._report(body)
        if path.startswith(_CONTROL_PREFIX) and self.server.scheme == "https":
            return self._control(path, query, body)
        state.record({
            "method": self.command, "host": host, "path": path, "query": query,
            "headers": self._header_dict(), "body": body, "scheme": self.server.scheme,
        })
        route = state.take(host, path, self.command)
        if route is None:
            return self._send(404, b"not found\n", "text/plain; charset=utf-8")
        if route.delay and state.stop.wait(route.delay):
            return
        if route.hang:
            state.stop.wait()
            return
        if route.body_size is not None:
            return self._stream_zeros(route)
        self._send(route.status, route.body, route.content_type, route.headers)

    def _header_dict(self):
        out = {}
        for key, value in self.headers.items():
            key = key.lower()
            out[key] = out[key] + ", " + value if key in out else value
        return out

    def _stream_zeros(self, route):
        self.send_response(route.status)
        if route.content_type:
            self.send_header("Content-Type", route.content_type)
        for key, value in route.headers.items():
            self.send_header(key, str(value))
        self.send_header("Content-Length", str(route.body_size))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        interval = 0.05
        chunk = max(1, int(route.body_rate * interval))
        left = route.body_size
        stop = self.server.state.stop
        while left > 0 and not stop.is_set():
            n = min(chunk, left)
            self.wfile.write(b"\0" * n)
            self.wfile.flush()
            left -= n
            stop.wait(interval)

    _CORS = {"Access-Control-Allow-Origin": "*"}

    def _report(self, body):
        if self.command == "OPTIONS":
            allow = self.headers.get("Access-Control-Request-Headers") or "*"
            return self._send(204, headers=dict(self._CORS, **{
                "Access-Control-Allow-Methods": "POST, OPTIONS",
                "Access-Control-Allow-Headers": allow,
                "Access-Control-Allow-Private-Network": "true",
                "Access-Control-Max-Age": "600"}))
        if self.command != "POST":
            return self._send(405, headers=dict(self._CORS, Allow="POST, OPTIONS"))
        try:
            report = json.loads(body.decode())
        except (UnicodeDecodeError, ValueError):
            report = None
        if not isinstance(report, dict):
            with self.server.state.lock:
                self.server.state.bad_reports.append(body[:500].decode(errors="replace"))
            return self._send(400, b"a report is a JSON object\n", "text/plain", self._CORS)
        self.server.state.add_report(report)
        self._send(204, headers=self._CORS)

    def _control(self, path, query, body):
        state = self.server.state
        if path == "/__test/reply" and self.command == "POST":
            try:
                fields = json.loads(body.decode() or "{}")
                host, rpath, route = _route_from_control(fields)
            except (ValueError, TypeError, KeyError) as e:
                return self._send_json(400, {"error": str(e)})
            state.add_reply(host, rpath, route)
            return self._send_json(200, {"ok": True})
        if path == "/__test/requests" and self.command == "GET":
            params = urllib.parse.parse_qs(query)
            found = self.server.platform.requests(params.get("path", [None])[0],
                                                  params.get("host", [None])[0])
            for entry in found:
                entry["body"] = entry["body"].decode(errors="replace")
            return self._send_json(200, found)
        if path == "/__test/reports" and self.command == "GET":
            return self._send_json(200, self.server.platform.reports())
        if path == "/__test/reset" and self.command == "POST":
            state.reset()
            return self._send_json(200, {"ok": True})
        self._send_json(404, {"error": f"no control call {self.command} {path}"})


_CONTROL_FIELDS = {"path", "status", "body", "body_text", "content_type", "delay_ms", "times",
                   "hang", "body_size", "body_rate", "host", "headers"}


def _route_from_control(fields):
    if not isinstance(fields, dict):
        raise TypeError("the reply script is a JSON object")
    unknown = set(fields) - _CONTROL_FIELDS
    if unknown:
        raise KeyError(f"unknown fields: {sorted(unknown)}")
    path = fields["path"]
    if not isinstance(path, str) or not path.startswith("/"):
        raise ValueError("path must be a string starting with /")
    if "body_text" in fields:
        body = str(fields["body_text"]).encode()
    elif "body" in fields:
        body = json.dumps(fields["body"]).encode()
    else:
        body = None
    route = _Route(status=fields.get("status", 200), body=body,
                   content_type=fields.get("content_type", "application/json"),
                   headers=fields.get("headers"), delay=(fields.get("delay_ms") or 0) / 1000.0,
                   times=fields.get("times"), hang=fields.get("hang", False),
                   body_size=fields.get("body_size"), body_rate=fields.get("body_rate"))
    return _norm_host(fields.get("host", APP_HOST)) or "*", path, route


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, platform, scheme, tls=None):
        self.platform = platform
        self.state = platform._state
        self.scheme = scheme
        self.tls = tls
        self._conns = set()
        self._conn_threads = []
        self._conn_lock = threading.Lock()
        super().__init__(address, _Handler)

    def server_bind(self):
        # HTTPServer.server_bind asks the resolver for our own name, which can stall.
        http.server.socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address):
        t = threading.Thread(target=self.process_request_thread, args=(request, client_address),
                             daemon=True)
        with self._conn_lock:
            self._conn_threads = [x for x in self._conn_threads if x.is_alive()] + [t]
        t.start()

    def finish_request(self, request, client_address):
        conn = request
        if self.tls:
            # The handshake runs here, on the connection's own thread, so a stalled client
            # cannot hold up accepting the others.
            request.settimeout(10)
            try:
                conn = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ValueError):
                return
        with self._conn_lock:
            self._conns.add(conn)
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            with self._conn_lock:
                self._conns.discard(conn)
            if conn is not request:
                with contextlib.suppress(OSError, ValueError):
                    conn.settimeout(1)
                    conn.unwrap()
                conn.close()

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, socket.timeout, ssl.SSLError)):
            super().handle_error(request, client_address)

    def stop(self):
        self.shutdown()
        with self._conn_lock:
            conns, threads = list(self._conns), list(self._conn_threads)
        for conn in conns:
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)
        self.server_close()
        deadline = time.monotonic() + 5
        for t in threads:
            t.join(max(0, deadline - time.monotonic()))


class Platform:
    """HTTPS (port 443) and HTTP (port 80) stand-in of the platform on a free 127.0.0.N, reached
    through a private /etc/hosts and trusted through a private CA bundle."""

    def __init__(self):
        self.ip = None
        self.env = {}
        self.ca_cert = None
        self._state = _State()
        self._stack = None

    # -- life cycle

    def __enter__(self):
        check_mount_namespace()
        if not os.path.isfile(SYSTEM_BUNDLE):
            raise HarnessError(f"{SYSTEM_BUNDLE} is missing (package ca-certificates)")
        stack = contextlib.ExitStack()
        try:
            folder = _mkdtemp("platform-")
            stack.callback(_rmtree, folder)
            certs = ensure_certs()
            self.ca_cert = certs["ca_cert"]
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(certs["server_cert"], certs["server_key"])
            tls.set_alpn_protocols(["http/1.1"])
            self._start_servers(tls, stack)

            hosts = os.path.join(folder, "hosts")
            with open(hosts, "w") as f:
                f.write(self._hosts_text())
            bundle = os.path.join(folder, "ca-certificates.crt")
            with open(SYSTEM_BUNDLE, "rb") as src, open(self.ca_cert, "rb") as ca:
                system, extra = src.read(), ca.read()
            with open(bundle, "wb") as f:
                f.write(system.rstrip(b"\n") + b"\n" + extra)
            os.chmod(hosts, 0o644)
            os.chmod(bundle, 0o644)
            for source, target in ((hosts, HOSTS_FILE), (bundle, SYSTEM_BUNDLE)):
                _run(["mount", "--bind", source, target], check=True)
                stack.callback(_run, ["umount", target])
            self.env = {"SSL_CERT_FILE": bundle}
        except BaseException:
            stack.close()
            raise
        self._stack = stack
        return self

    def __exit__(self, *exc):
        stack, self._stack = self._stack, None
        if stack:
            stack.close()
        return False

    def _start_servers(self, tls, stack):
        last = None
        for _ in range(60):
            ip = f"127.0.0.{_rng.randint(2, 250)}"
            servers = []
            try:
                servers.append(_Server((ip, 443), self, "https", tls))
                servers.append(_Server((ip, 80), self, "http"))
            except OSError as e:
                last = e
                for s in servers:
                    s.server_close()
                continue
            self.ip = ip
            for s in servers:
                t = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1},
                                     daemon=True, name=f"standin-{s.scheme}")
                t.start()
                stack.callback(t.join, 5)
                stack.callback(s.stop)
            # Unblock hung and streaming replies before the servers wait for their threads.
            stack.callback(self._state.stop.set)
            return
        raise HarnessError(f"no free 127.0.0.N for ports 443 and 80: {last}")

    def _hosts_text(self):
        keep = []
        with contextlib.suppress(OSError), open(HOSTS_FILE) as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if not any(_norm_host(w) in HOST_NAMES for w in words[1:]):
                    keep.append(line.rstrip("\n"))
        if not any("localhost" in line.split("#", 1)[0].split()[1:] for line in keep):
            keep.insert(0, "127.0.0.1 localhost")
        keep.append(f"{self.ip} " + " ".join(HOST_NAMES))
        return "\n".join(keep) + "\n"

    # -- scripting

    def url(self, path="/", host=APP_HOST, scheme="https"):
        return f"{scheme}://{host}{path}"

    def page(self, path, html, host=APP_HOST, headers=None,
             content_type="text/html; charset=utf-8"):
        """Serves `html` for GET/HEAD of `path` on `host` (query ignored; https and http).
        host "*" serves every host that has no page of its own there."""
        self._state.add_page(_norm_host(host) or "*", path,
                             _Route(200, html, content_type, headers, methods={"GET", "HEAD"}))

    def reply(self, path, status=200, body=None, host=APP_HOST, content_type="application/json",
              delay=0, times=None, hang=False, body_size=None, headers=None, body_rate=None):
        """Scripts the answer to any method on `path`. times=None: the sticky reply; times=N:
        used for the next N requests, queued in the order given, before the sticky one.
        hang: never answers (until the stand-in stops). body_size: Content-Length N, then
        zeros at body_rate bytes/s (default 2 MiB/s) until N are sent or the client leaves."""
        self._state.add_reply(_norm_host(host) or "*", path,
                              _Route(status, body, content_type, headers, delay, times, hang,
                                     body_size, body_rate))

    def reset(self):
        """Drops every page, reply, request record and report."""
        self._state.reset()

    # -- observing

    def requests(self, path=None, host=None):
        """Requests received so far (oldest first): dicts of method, host, path, query (the raw
        query text), headers (lower-case keys), body (bytes), scheme."""
        host = _norm_host(host) if host else None
        with self._state.lock:
            found = [dict(r) for r in self._state.records
                     if (path is None or r["path"] == path) and (host is None or r["host"] == host)]
        for r in found:
            r["headers"] = dict(r["headers"])
        return found

    def reports(self):
        with self._state.lock:
            return [dict(r) for r in self._state.report_list]

    def wait_report(self, key, timeout=20):
        """The first report whose "key" equals `key`, waiting at most `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._state.changed:
            while True:
                for report in self._state.report_list:
                    if report.get("key") == key:
                        return dict(report)
                left = deadline - time.monotonic()
                if left <= 0:
                    arrived = json.dumps(self._state.report_list)[:3000]
                    bad = self._state.bad_reports[:5]
                    raise HarnessTimeout(f"no report with key {key!r} within {timeout}s; "
                                         f"arrived: {arrived}" + (f"; not JSON objects: {bad}"
                                                                  if bad else ""))
                self._state.changed.wait(left)
