"""Integration test harness: a loopback stand-in of the platform, a private keyring, a virtual
desktop and the shell process, all ended by pid when a test is done.

Platform() must be entered inside a private mount namespace (the test runner starts every test
under `unshare -m --propagation private`): it bind-mounts its own /etc/hosts and CA bundle, which
is only harmless when nobody else sees those mounts.
"""

import atexit
import collections
import contextlib
import errno
import hashlib
import http.server
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

DOMAIN = "vetmo.ir"
APP_HOST = "app.vetmo.ir"
WWW_HOST = "www.vetmo.ir"
DEEP_HOST = "deep.sub.vetmo.ir"
GAME_HOST = "game.vetmo.ir"
FOREIGN_HOST = "foreign.test"
PANEL_URL = "https://app.vetmo.ir/app/tesmira?standalone=1&sv=1.1.0.13"
HOST_NAMES = (DOMAIN, APP_HOST, WWW_HOST, DEEP_HOST, GAME_HOST, FOREIGN_HOST)
# The bare domain is not covered by the wildcard, so it gets its own name.
CERT_NAMES = (APP_HOST, WWW_HOST, "*." + DOMAIN, DEEP_HOST, FOREIGN_HOST, DOMAIN)

SIGNIN_SERVICE = "ir.vetmo.desktop.signin"
SIGNIN_USERNAME = "shared"

HOSTS_FILE = "/etc/hosts"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
LOCALE_VARS = ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")

_CERT_PROFILE = "v1 rsa2048 days3650 " + " ".join(CERT_NAMES)
_REPORT_PATH = "/__report"
_CONTROL_PREFIX = "/__test/"
_rng = random.SystemRandom()  # independent of any seed a test sets


class HarnessError(RuntimeError):
    """A part of the test environment could not be set up."""


class HarnessTimeout(AssertionError):
    """A bounded wait ran out."""


# ---------------------------------------------------------------------------------------------
# Temp folders and processes

_temp_root_path = None
_live = []  # every process started here; ended at exit if a test left one behind
_live_shells = []


def _temp_root():
    global _temp_root_path
    if _temp_root_path is None:
        _temp_root_path = tempfile.mkdtemp(prefix="vetmo-it-")
        atexit.register(_cleanup_at_exit)
    return _temp_root_path


def _keep_temp():
    return os.environ.get("VETMO_IT_KEEP", "") not in ("", "0")


def _mkdtemp(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=_temp_root())


def _rmtree(path):
    if path and not _keep_temp():
        shutil.rmtree(path, ignore_errors=True)


def _cleanup_at_exit():
    for shell in list(_live_shells):
        with contextlib.suppress(Exception):
            shell.terminate()
    for proc in list(_live):
        _end_process(proc)
    if _temp_root_path and not _keep_temp():
        shutil.rmtree(_temp_root_path, ignore_errors=True)


def full_env(env=None):
    """os.environ with `env` laid over it; a value of None removes the variable."""
    merged = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            merged.pop(key, None)
        else:
            merged[key] = str(value)
    return merged


def _popen(argv, **kwargs):
    argv = list(argv)
    # A child started from the main thread dies with the harness even when the harness itself is
    # killed hard (a runner's time-out), so nothing outlives a test. The death signal follows the
    # thread that forked, so children of other threads go without it.
    if threading.current_thread() is threading.main_thread() and shutil.which("setpriv"):
        argv = ["setpriv", "--pdeathsig", "KILL", "--"] + argv
    proc = subprocess.Popen(argv, **kwargs)
    _live.append(proc)
    return proc


def _end_process(proc, grace=3.0):
    """SIGTERM, then SIGKILL after `grace` seconds; always reaps."""
    if proc is None:
        return
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                proc.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=5)
    if proc.returncode is not None and proc in _live:
        _live.remove(proc)


def _run(argv, env=None, timeout=20, input=None, check=False):
    """Runs a helper tool to completion within `timeout` seconds; returns CompletedProcess."""
    try:
        res = subprocess.run(argv, env=env, input=input, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise HarnessTimeout(f"{argv[0]} did not finish within {timeout}s") from e
    if check and res.returncode != 0:
        raise HarnessError(f"{' '.join(argv)} failed ({res.returncode}): "
                           f"{res.stderr.decode(errors='replace').strip()}")
    return res


def wait_until(predicate, timeout=20, interval=0.05, message="condition"):
    """Polls `predicate` until it returns a true value (which is returned) or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            text = message() if callable(message) else message
            raise HarnessTimeout(f"timed out after {timeout}s waiting for {text}")
        time.sleep(interval)


def _read_line(stream, timeout):
    """First line from a pipe, or None when it closes or `timeout` passes."""
    fd = stream.fileno()
    deadline = time.monotonic() + timeout
    buf = b""
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            buf += chunk
    line = buf.split(b"\n", 1)[0].decode(errors="replace").strip()
    return line or None


def _tail(path, limit=2000):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    return data[-limit:].decode(errors="replace")


# ---------------------------------------------------------------------------------------------
# Mount namespace safety

def _mnt_ns(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/mnt")
    except OSError:
        return None


def _parent_pid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return int(stat.rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def _outermost_mnt_ns():
    """The mount namespace of PID 1, or of the ancestor nearest to it that can be read."""
    ns = _mnt_ns(1)
    if ns:
        return ns
    outer = None
    pid = os.getppid()
    seen = set()
    while pid > 1 and pid not in seen:
        seen.add(pid)
        ns = _mnt_ns(pid)
        if ns:
            outer = ns
        pid = _parent_pid(pid)
    return outer


def _unescape_mount(text):
    return text.encode().decode("unicode_escape") if "\\" in text else text


def _mount_of(path):
    """(mount point, optional fields) of the mount that holds `path`; the top one when stacked."""
    best = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, _ = line.partition(" - ")
            fields = left.split()
            if len(fields) < 6:
                continue
            point = _unescape_mount(fields[4])
            inside = path == point or point == "/" or path.startswith(point.rstrip("/") + "/")
            if inside and (best is None or len(point) >= len(best[0])):
                best = (point, fields[6:])
    return best


def mount_namespace_problem():
    """None when bind-mounting over /etc/hosts and the CA bundle stays private to this test;
    otherwise the reason it would not."""
    how = "run it as root under `unshare -m --propagation private`"
    if os.geteuid() != 0:
        return f"the platform stand-in must run as root (it bind-mounts {HOSTS_FILE}); {how}"
    own = _mnt_ns("self")
    outer = _outermost_mnt_ns()
    if own is None or outer is None:
        return f"cannot tell whether this is a private mount namespace; {how}"
    if own == outer:
        return f"not in a private mount namespace: the mounts would change the machine; {how}"
    for target in (HOSTS_FILE, SYSTEM_BUNDLE):
        found = _mount_of(target)
        if found and any(opt.startswith("shared:") for opt in found[1]):
            return (f"{found[0]} has shared mount propagation, so a mount over {target} would "
                    f"reach other namespaces; {how}")
    return None


def check_mount_namespace():
    problem = mount_namespace_problem()
    if problem:
        raise HarnessError(problem)


# ---------------------------------------------------------------------------------------------
# Certificates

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


# ---------------------------------------------------------------------------------------------
# Private session bus and keyring

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <!-- No service directories: nothing is activated behind the test's back, so a missing
       Secret Service stays missing and no unowned daemon is left running. -->
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class KeyringError(HarnessError):
    """A keyring helper call failed (as opposed to finding no item)."""


class Keyring:
    """A private D-Bus session bus and, with run_service, an unlocked Secret Service on it."""

    def __init__(self, run_service=True, password="vetmo-test-keyring"):
        self.run_service = run_service
        self.password = password
        self.env = {}
        self._bus = None
        self._service = None
        self._dir = None

    def __enter__(self):
        try:
            self._dir = _mkdtemp("keyring-")
            home = os.path.join(self._dir, "home")
            run = os.path.join(self._dir, "run")
            for d in (home, run):
                os.mkdir(d, 0o700)
            config = os.path.join(self._dir, "bus.conf")
            with open(config, "w") as f:
                f.write(_BUS_CONFIG.format(socket=os.path.join(self._dir, "bus")))
            self._bus_log = os.path.join(self._dir, "dbus.log")
            with open(self._bus_log, "wb") as log:
                self._bus = _popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                    "--print-address=1"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=log)
            address = _read_line(self._bus.stdout, 10)
            if not address:
                raise HarnessError("dbus-daemon gave no address: " + _tail(self._bus_log))
            self.env = {"DBUS_SESSION_BUS_ADDRESS": address, "NO_AT_BRIDGE": "1",
                        "HOME": home, "XDG_RUNTIME_DIR": run}
            if self.run_service:
                self.start_service()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.stop_service()
        _end_process(self._bus)
        if self._bus and self._bus.stdout:
            self._bus.stdout.close()
        self._bus = None
        _rmtree(self._dir)
        return False

    def _tool_env(self):
        return full_env(dict(self.env, DISPLAY=None, WAYLAND_DISPLAY=None))

    def start_service(self):
        """Starts the Secret Service and waits until it owns its bus name."""
        if self._service:
            return
        log_path = os.path.join(self._dir, "keyring.log")
        with open(log_path, "ab") as log:
            self._service = _popen(["gnome-keyring-daemon", "--unlock", "--components=secrets",
                                    "--foreground"], stdin=subprocess.PIPE, stdout=log,
                                   stderr=log, env=self._tool_env())
        self._service.stdin.write(self.password.encode())
        self._service.stdin.close()
        res = _run(["gdbus", "wait", "--session", "--timeout", "5", "org.freedesktop.secrets"],
                   env=self._tool_env(), timeout=15)
        if res.returncode != 0:
            raise HarnessError("the Secret Service did not appear: " + _tail(log_path))

    def stop_service(self):
        _end_process(self._service)
        self._service = None

    def has_service(self):
        """Whether org.freedesktop.secrets has an owner on the bus."""
        res = _run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                    "--object-path", "/org/freedesktop/DBus",
                    "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
                   env=self._tool_env(), check=True)
        return b"true" in res.stdout

    def _ids(self):
        return ["service", SIGNIN_SERVICE, "username", SIGNIN_USERNAME]

    def store(self, secret_text, label="Vetmo shared sign-in", attributes=None):
        """Makes the shared sign-in item the only one with its ids, holding `secret_text`
        (extra `attributes` are added to the two ids; an item under another schema would
        otherwise stay beside it)."""
        self.clear()
        extra = []
        for key, value in (attributes or {}).items():
            extra += [key, value]
        res = _run(["secret-tool", "store", "--label=" + label] + self._ids() + extra,
                   env=self._tool_env(), input=secret_text.encode())
        if res.returncode != 0:
            raise KeyringError("secret-tool store: " + res.stderr.decode(errors="replace"))

    def lookup(self):
        """The shared item's secret, or None when there is no such item."""
        res = _run(["secret-tool", "lookup"] + self._ids(), env=self._tool_env())
        if res.returncode == 0:
            return res.stdout.decode()
        if res.stderr.strip():
            raise KeyringError("secret-tool lookup: " + res.stderr.decode(errors="replace"))
        return None

    def clear(self):
        """Deletes the shared item; no item is not an error."""
        res = _run(["secret-tool", "clear"] + self._ids(), env=self._tool_env())
        if res.returncode != 0 and res.stderr.strip():
            raise KeyringError("secret-tool clear: " + res.stderr.decode(errors="replace"))

    def items(self):
        """Every item carrying the shared item's ids: dicts of label, schema and attributes."""
        res = _run(["secret-tool", "search", "--all", "--unlock"] + self._ids(),
                   env=self._tool_env())
        if res.returncode != 0 and res.stderr.strip().startswith(b"secret-tool:"):
            raise KeyringError("secret-tool search: " + res.stderr.decode(errors="replace"))
        # secret-tool prints each item's header, label and schema on stdout but its attributes
        # on stderr; both come item by item in the same order.
        items, current = [], None
        for line in res.stdout.decode(errors="replace").splitlines():
            if line.startswith("[") and line.endswith("]"):
                current = {"label": None, "schema": None, "attributes": {}}
                items.append(current)
            elif current is not None and " = " in line:
                key, value = line.split(" = ", 1)
                if key in ("label", "schema"):
                    current[key] = value
        groups = []
        for line in res.stderr.decode(errors="replace").splitlines():
            if line.startswith("attribute.") and " = " in line:
                key, value = line[len("attribute."):].split(" = ", 1)
                if not groups or key in groups[-1]:
                    groups.append({})
                groups[-1][key] = value
        for item, attrs in zip(items, groups):
            item["attributes"] = attrs
        return items


    def pause_service(self):
        """Stops the Secret Service process (SIGSTOP): it keeps its bus name and its callers'
        connections, and answers nothing until resume_service()."""
        self._service.send_signal(signal.SIGSTOP)

    def resume_service(self):
        self._service.send_signal(signal.SIGCONT)


# ---------------------------------------------------------------------------------------------
# A peer shell: another of the platform's desktop shells on this machine

class PeerShell:
    """Stands in for another desktop shell of the platform that follows the shared formats and
    nothing more: the record is a keyring item written and looked up with `secret-tool` (the
    generic schema, with target=default beside service and username), the sign-out stamp and
    the device lock are plain files in the sign-in folder `signin_dir`."""

    STALE_AGE = 20.0
    RETRY_PAUSE = 0.04

    def __init__(self, keyring, signin_dir):
        self.keyring = keyring
        self.dir = signin_dir

    def _attrs(self):
        # secret-tool names no schema of its own: the generic one is given as the attribute in
        # which a keyring client keeps its schema name, so writes and lookups are a peer's.
        return ["xdg:schema", "org.freedesktop.Secret.Generic", "service", SIGNIN_SERVICE,
                "username", SIGNIN_USERNAME, "target", "default"]

    def _tool(self, argv, input=None):
        return _run(["secret-tool"] + argv, env=self.keyring._tool_env(), input=input)

    # -- the record

    def store_record(self, text, label="Vetmo shared sign-in"):
        res = self._tool(["store", "--label=" + label] + self._attrs(), input=text.encode())
        if res.returncode != 0:
            raise KeyringError("secret-tool store: " + res.stderr.decode(errors="replace"))

    def lookup_record(self):
        """The record's text as this peer finds it, or None."""
        res = self._tool(["lookup"] + self._attrs())
        if res.returncode == 0:
            return res.stdout.decode()
        if res.stderr.strip():
            raise KeyringError("secret-tool lookup: " + res.stderr.decode(errors="replace"))
        return None

    def delete_record(self):
        res = self._tool(["clear"] + self._attrs())
        if res.returncode != 0 and res.stderr.strip():
            raise KeyringError("secret-tool clear: " + res.stderr.decode(errors="replace"))

    # -- the files

    def _path(self, name):
        return os.path.join(self.dir, name)

    def read_stamp(self):
        try:
            with open(self._path("signed-out-at")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return 0

    def raise_stamp(self):
        stamp = max(int(time.time() * 1000), self.read_stamp() + 1)
        with open(self._path("signed-out-at"), "w") as f:
            f.write(f"{stamp}\n")
        return stamp

    @contextlib.contextmanager
    def lock(self, timeout=3.0):
        """The device lock: exclusive creation (0666) holding the pid, a file older than 20 s
        taken as stale, attempts 40 ms apart, removed by its holder."""
        os.makedirs(self.dir, mode=0o777, exist_ok=True)
        path = self._path("device.lock")
        start = time.monotonic()
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                break
            except FileExistsError:
                with contextlib.suppress(OSError):
                    if time.time() - os.stat(path).st_mtime > self.STALE_AGE:
                        os.unlink(path)
                        continue
                if time.monotonic() - start >= timeout:
                    raise HarnessTimeout("the device lock stayed busy") from None
                time.sleep(self.RETRY_PAUSE)
        try:
            os.write(fd, f"{os.getpid()}\n".encode())
            os.close(fd)
            yield
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)

    # -- what the peer does

    def sign_in(self, text):
        with self.lock():
            self.store_record(text)

    def sign_out(self):
        """Deletes the record and raises the stamp, under the lock; gives the new stamp."""
        with self.lock():
            self.delete_record()
            return self.raise_stamp()


# ---------------------------------------------------------------------------------------------
# Virtual desktop

def _xauth_entry(display_number, cookie):
    def field(data):
        return struct.pack(">H", len(data)) + data
    # FamilyWild matches any host name, so the entry holds however the client names the display.
    return (struct.pack(">H", 0xFFFF) + field(b"") + field(str(display_number).encode()) +
            field(b"MIT-MAGIC-COOKIE-1") + field(cookie))


class Desktop:
    """Xvfb on a free display (with a private cookie) and openbox on it."""

    def __init__(self, width=1920, height=1080, depth=24):
        self.size = (width, height, depth)
        self.env = {}
        self.display = None
        self._xvfb = None
        self._wm = None
        self._dir = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        self._dir = _mkdtemp("desktop-")
        auth = os.path.join(self._dir, "Xauthority")
        cookie = os.urandom(16)
        with open(auth, "wb") as f:
            f.write(_xauth_entry(0, cookie))
        # -displayfd lets Xvfb take the first free display under its own lock files, so
        # parallel tests never race for a number.
        read_fd, write_fd = os.pipe()
        xlog = os.path.join(self._dir, "xvfb.log")
        with os.fdopen(read_fd, "rb") as reader:
            try:
                with open(xlog, "wb") as log:
                    # -noreset: by default the server resets when its last client leaves,
                    # and a client that connects during the reset (the window manager right
                    # after the readiness probe) is turned away.
                    self._xvfb = _popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                         "%dx%dx%d" % self.size, "-nolisten", "tcp",
                                         "-noreset", "-auth", auth], pass_fds=[write_fd],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            finally:
                os.close(write_fd)  # ours; Xvfb holds its own copy
            number = _read_line(reader, 15)
        if not number or not number.isdigit():
            raise HarnessError("Xvfb did not start: " + _tail(xlog))
        self.display = f":{number}"
        with open(auth, "wb") as f:
            f.write(_xauth_entry(int(number), cookie))
        self.env = {"DISPLAY": self.display, "XAUTHORITY": auth, "GDK_BACKEND": "x11",
                    "WAYLAND_DISPLAY": ""}
        wait_until(lambda: self._x(["xdpyinfo"]).returncode == 0, timeout=15,
                   message=lambda: "xdpyinfo on " + self.display + ": " + _tail(xlog))

        home = os.path.join(self._dir, "home")
        os.mkdir(home, 0o700)
        wm_log = os.path.join(self._dir, "openbox.log")
        with open(wm_log, "wb") as log:
            self._wm = _popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL, stdout=log,
                              stderr=log, env=self._tool_env(HOME=home, XDG_CONFIG_HOME=None,
                                                             DBUS_SESSION_BUS_ADDRESS=None))

        def wm_ready():
            if self._wm.poll() is not None:
                raise HarnessError("openbox exited: " + _tail(wm_log))
            out = self._x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout
            return b"window id" in out
        wait_until(wm_ready, timeout=15, message="openbox to manage " + self.display)
        # The window manager announces itself before it has finished starting, and a window
        # mapped in that gap is left unmapped for good; a probe window that it takes in shows
        # that it is running. A probe lost in the gap is replaced by the next one.
        wait_until(self._probe_managed, timeout=30, interval=0,
                   message="openbox to take in a first window on " + self.display)

    def _probe_managed(self):
        title = "harness-ready-" + os.urandom(4).hex()
        probe = _popen(["xmessage", "-title", title, "ready"], env=self._tool_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                found = self.windows(re.escape(title))
                if found:
                    probe.kill()
                    probe.wait(10)
                    wait_until(lambda: found[0] not in self.clients(), timeout=10,
                               message="the probe window to go")
                    return True
                time.sleep(0.05)
            return False
        finally:
            _end_process(probe)

    def __exit__(self, *exc):
        _end_process(self._wm)
        _end_process(self._xvfb)
        self._wm = self._xvfb = None
        _rmtree(self._dir)
        return False

    def _tool_env(self, **extra):
        return full_env(dict(self.env, **extra))

    def _x(self, argv, timeout=10):
        return _run(argv, env=self._tool_env(), timeout=timeout)

    def wm_running(self):
        return self._wm is not None and self._wm.poll() is None

    def clients(self):
        """The top-level windows the window manager manages (_NET_CLIENT_LIST), hidden ones
        included."""
        out = self._x(["xprop", "-root", "_NET_CLIENT_LIST"]).stdout.decode()
        _, sep, ids = out.partition("#")
        return [int(w.strip(), 16) for w in ids.split(",") if w.strip()] if sep else []

    def windows(self, name=None):
        """Visible managed windows whose name matches the regular expression `name` (all when
        None); the root and the window manager's own windows are left out."""
        res = self._x(["xdotool", "search", "--onlyvisible", "--name", name or ""])
        managed = set(self.clients())
        return [int(w) for w in res.stdout.split() if int(w) in managed]

    def wait_window(self, name=None, timeout=20):
        """The first visible window matching `name`, waiting at most `timeout` seconds."""
        return wait_until(lambda: (self.windows(name) or [None])[0], timeout=timeout,
                          interval=0.1, message=f"a visible window named {name!r}")

    def title(self, wid):
        return self._x(["xdotool", "getwindowname", str(wid)]).stdout.decode().rstrip("\n")

    def geometry(self, wid):
        """(x, y, width, height) of the window's client area, in root coordinates."""
        out = self._x(["xwininfo", "-id", str(wid)]).stdout.decode()
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        try:
            return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                    int(values["Width"]), int(values["Height"]))
        except (KeyError, ValueError) as e:
            raise HarnessError(f"no geometry for window {wid}: {out.strip()}") from e

    def state(self, wid):
        """The window's _NET_WM_STATE atoms."""
        out = self._x(["xprop", "-id", str(wid), "_NET_WM_STATE"]).stdout.decode()
        _, sep, atoms = out.partition("=")
        return {a.strip() for a in atoms.split(",") if a.strip()} if sep else set()

    def screenshot(self, path):
        res = self._x(["import", "-window", "root", path], timeout=30)
        if res.returncode != 0:
            raise HarnessError("import: " + res.stderr.decode(errors="replace"))
        return path


# ---------------------------------------------------------------------------------------------
# The shell under test

def _proc_stat(pid):
    """(state, pgrp, start time in ticks) of a process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[2]), int(fields[19])
    except (OSError, ValueError, IndexError):
        return None


class Shell:
    """The shell binary ($VETMO_BIN, or `bin`) in its own session and process group, with its
    output in files. `env` is laid over os.environ (None removes a variable)."""

    def __init__(self, args=(), env=None, bin=None, cwd=None, capture=True):
        path = bin or os.environ.get("VETMO_BIN")
        if not path:
            raise HarnessError("VETMO_BIN is not set")
        resolved = shutil.which(path) if os.sep not in path else path
        if not resolved or not os.access(resolved, os.X_OK):
            raise HarnessError(f"not an executable: {path}")
        self.argv = [resolved] + list(args)
        self._dir = _mkdtemp("shell-")
        self._out = os.path.join(self._dir, "stdout")
        self._err = os.path.join(self._dir, "stderr")
        if capture:
            with open(self._out, "wb") as out, open(self._err, "wb") as err:
                self.proc = _popen(self.argv, env=full_env(env), cwd=cwd,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   start_new_session=True)
        else:
            open(self._out, "wb").close()
            open(self._err, "wb").close()
            self.proc = _popen(self.argv, env=full_env(env), cwd=cwd, start_new_session=True)
        self.pid = self.proc.pid
        stat = _proc_stat(self.pid)
        self._start_ticks = stat[2] if stat else 0
        _live_shells.append(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.terminate()
        return False

    @property
    def returncode(self):
        return self.proc.returncode

    def _exited(self):
        """Whether the main process has ended, without reaping it (its pid, which is also the
        group id, stays ours while it is a zombie)."""
        if self.proc.returncode is not None:
            return True
        try:
            return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
        except ChildProcessError:
            return True

    def running(self):
        return not self._exited()

    def group_pids(self):
        """Live processes of the shell's process group (its web processes, say)."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                stat = _proc_stat(int(entry))
                if stat and stat[0] != "Z" and stat[1] == self.pid and stat[2] >= self._start_ticks:
                    found.append(int(entry))
        return found

    def wait(self, timeout=30):
        """The exit code (negative: killed by that signal); HarnessTimeout after `timeout`."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessTimeout(f"the shell (pid {self.pid}) still runs after {timeout}s; "
                                 f"stderr: {self.stderr()[-2000:]}") from None
        finally:
            if self.proc.returncode is not None and self.proc in _live:
                _live.remove(self.proc)

    def terminate(self, grace=3.0):
        """SIGTERM to the shell and its group, SIGKILL to whatever is left after `grace`
        seconds. Returns the exit code."""
        if self.proc.returncode is None:
            self._signal_group(signal.SIGTERM)
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline and not (self._exited() and not self.group_pids()):
                time.sleep(0.05)
            if not self._exited() or self.group_pids():
                self._signal_group(signal.SIGKILL)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                raise HarnessError(f"pid {self.pid} survived SIGKILL") from None
        else:
            self._signal_pids(signal.SIGTERM)
            with contextlib.suppress(HarnessTimeout):
                wait_until(lambda: not self.group_pids(), timeout=grace)
            self._signal_pids(signal.SIGKILL)
        with contextlib.suppress(HarnessTimeout):
            wait_until(lambda: not self.group_pids(), timeout=5)
        if self.proc in _live:
            _live.remove(self.proc)
        if self in _live_shells:
            _live_shells.remove(self)
        return self.proc.returncode

    def _signal_group(self, sig):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self.pid, sig)

    def _signal_pids(self, sig):
        for pid in self.group_pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)

    def send_signal(self, sig):
        if not self._exited():
            os.kill(self.pid, sig)

    def stdout(self):
        return _tail(self._out, limit=1 << 30)

    def stderr(self):
        return _tail(self._err, limit=1 << 30)

    def wait_stderr(self, substring, timeout=20):
        """Waits until standard error holds `substring`; returns the whole text. Fails at once
        when the shell has exited without writing it."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.stderr()
            if substring in text:
                return text
            if self._exited():
                text = self.stderr()
                if substring in text:
                    return text
                raise HarnessTimeout(f"the shell exited ({self.proc.poll()}) without writing "
                                     f"{substring!r}; stderr: {text[-2000:]}")
            if time.monotonic() >= deadline:
                raise HarnessTimeout(f"{substring!r} not on stderr within {timeout}s; "
                                     f"stderr: {text[-2000:]}")
            time.sleep(0.05)


def make_env(platform=None, keyring=None, desktop=None, **extra):
    """The environment additions for a shell: the parts' envs, a private HOME, XDG folders and
    XDG_RUNTIME_DIR (0700) and VETMO_SIGNIN_DIR (not created), the locale variables emptied,
    no reachable session bus without a keyring and no display without a desktop; `extra`
    last (None removes a variable)."""
    env = {}
    for part in (platform, keyring, desktop):
        if part is not None:
            env.update(part.env)
    base = _mkdtemp("env-")
    home = os.path.join(base, "home")
    run = os.path.join(base, "run")
    for d in (home, run):
        os.mkdir(d, 0o700)
    env.update({
        "HOME": home, "XDG_RUNTIME_DIR": run,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "VETMO_SIGNIN_DIR": os.path.join(base, "signin"),
        "NO_AT_BRIDGE": "1",
    })
    if keyring is None:
        # Never the machine's own bus (and its real keyring); an empty address would make
        # GLib autolaunch a bus nobody ends.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(base, "no-bus")
    if desktop is None:
        env["DISPLAY"] = ""
        env["WAYLAND_DISPLAY"] = ""
    for var in LOCALE_VARS:
        env[var] = ""  # empty counts as unset for every locale reader
    # The machine's own speech program is never run by a test: a refusing stand-in comes first
    # on PATH unless the test brings its own PATH.
    env["PATH"] = _no_speech_bin() + ":" + os.environ.get("PATH", "/usr/bin:/bin")
    env.update(extra)
    return env


def _no_speech_bin():
    path = os.path.join(_temp_root(), "no-speech-bin")
    if not os.path.isdir(path):
        os.makedirs(path, exist_ok=True)
        script = os.path.join(path, "spd-say")
        with open(script + ".new", "w") as f:
            f.write("#!/bin/sh\necho 'spd-say: not run under the test harness' >&2\nexit 1\n")
        os.chmod(script + ".new", 0o755)
        os.replace(script + ".new", script)
    return path
