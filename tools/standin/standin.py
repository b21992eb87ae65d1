#!/usr/bin/env python3
"""Stand-in for the subscriber service, the public-IP service and the vendor web site.

Standard library only, plus the openssl command to make a throw-away certificate authority
and server certificate in the state directory at start. See README.md beside this file for
the command line, the files it writes, the demo account and the control path.
"""

import argparse
import base64
import ctypes
import datetime
import http.server
import ipaddress
import itertools
import json
import os
import re
import secrets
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
import zlib

DEMO_EMAIL = "demo@korvane.test"
DEMO_PASSWORD = "korvane-demo"
DEMO_AUTH_CODE = "KORVANE-DEMO-CODE"
CONTROL_PATH = "/__control"
# Files served under /downloads/ from the state directory's "downloads" folder.
DOWNLOAD_NAME = re.compile(r"\A[A-Za-z0-9][A-Za-z0-9._+~-]{0,127}\Z")
# An update package's file name: korvane_<version>_<arch>.deb.
PACKAGE_NAME = re.compile(r"\Akorvane_([0-9][A-Za-z0-9.+~-]*)_([a-z0-9-]+)\.deb\Z")
# A hanging reply gives up after this long, so no handler thread outlives a test for long.
HANG_LIMIT_SECONDS = 120
CONNECTION_TIMEOUT_SECONDS = 60
MAX_BODY_BYTES = 1 << 20

DEFAULT_SERVERS = [
    {"country_code": "de", "country_name": "Germany", "name": "de-1", "host": "127.0.1.1",
     "load": 12.9, "recommended": True},
    {"country_code": "de", "country_name": "Germany", "name": "de-2", "host": "127.0.1.2",
     "load": 55.5, "recommended": False},
    {"country_code": "nl", "country_name": "Netherlands", "name": "nl-1", "host": "127.0.2.1",
     "load": 99.99, "recommended": True},
    {"country_code": "us", "country_name": "United States", "name": "us-1", "host": "127.0.3.1",
     "load": 40, "recommended": False, "ovpn": False},
    {"country_code": "jp", "country_name": "Japan", "name": "jp-1", "host": "localhost",
     "load": 7.2, "recommended": False},
]

FLAG_SIZES = {"640x480": (640, 480), "60x45": (60, 45)}

# The countries of the realistic list (--realistic): code, name as the service spells it, and
# how many servers the country has. Names in their own scripts, and one name that is hostile
# to markup and to placeholder filling, as a service may send them.
REALISTIC_COUNTRIES = [
    ("de", "Germany", 6), ("nl", "Netherlands", 4), ("us", "United States", 7),
    ("jp", "日本", 3), ("ru", "Россия", 3), ("ci", "Côte d'Ivoire", 1), ("fr", "France", 4),
    ("gb", "United Kingdom", 4), ("es", "España", 2), ("it", "Italia", 2), ("se", "Sverige", 2),
    ("no", "Norge", 1), ("fi", "Suomi", 1), ("dk", "Danmark", 1), ("pl", "Polska", 2),
    ("cz", "Česko", 1), ("at", "Österreich", 1), ("ch", "Schweiz", 2), ("be", "Belgique", 1),
    ("lu", "Luxembourg", 1), ("ie", "Ireland", 1), ("pt", "Portugal", 1), ("gr", "Ελλάδα", 1),
    ("tr", "Türkiye", 2), ("ua", "Україна", 2), ("ro", "România", 1), ("bg", "България", 1),
    ("hu", "Magyarország", 1), ("rs", "Србија", 1), ("hr", "Hrvatska", 1), ("is", "Ísland", 1),
    ("ee", "Eesti", 1), ("lv", "Latvija", 1), ("lt", "Lietuva", 1), ("il", "ישראל", 1),
    ("ae", "الإمارات", 1), ("in", "भारत", 2), ("cn", "中国", 1), ("kr", "대한민국", 2),
    ("tw", "臺灣", 1), ("hk", "香港", 2), ("sg", "Singapore", 3), ("th", "ประเทศไทย", 1),
    ("vn", "Việt Nam", 1), ("my", "Malaysia", 1), ("id", "Indonesia", 1),
    ("ph", "Pilipinas", 1), ("au", "Australia", 3), ("nz", "New Zealand", 1),
    ("ca", "Canada", 4), ("mx", "México", 2), ("br", "Brasil", 3), ("ar", "Argentina", 1),
    ("cl", "Chile", 1), ("co", "Colombia", 1), ("pe", "Perú", 1), ("za", "South Africa", 2),
    ("eg", "مصر", 1), ("ng", "Nigeria", 1), ("ke", "Kenya", 1), ("ma", "Maroc", 1),
    ("zz", "<b>Test</b> & Co %1 <img src=x>", 1),
]
# Only in the recommended list: the reply of "/hotspots" does not name it.
REALISTIC_RECOMMENDED_ONLY = "sg"
# The service has no flag picture for this country.
REALISTIC_FLAGLESS = "ci"


def log(text):
    print("standin: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Certificates and material


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def san_entry(name):
    try:
        ipaddress.ip_address(name)
        return "IP:" + name
    except ValueError:
        return "DNS:" + name


def make_ca(directory, stem, subject):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", stem + ".key", "-out", stem + ".pem", "-days", "7", "-subj", subject,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    os.chmod(os.path.join(directory, stem + ".key"), 0o600)


def make_leaf(directory, ca_stem, stem, subject, extensions):
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", subject, cwd=directory)
    os.chmod(os.path.join(directory, stem + ".key"), 0o600)
    ext_file = os.path.join(directory, stem + ".ext")
    with open(ext_file, "w", encoding="ascii") as f:
        f.write("\n".join(extensions) + "\n")
    openssl("x509", "-req", "-in", stem + ".csr", "-CA", ca_stem + ".pem", "-CAkey",
            ca_stem + ".key", "-CAcreateserial", "-days", "7", "-out", stem + ".pem",
            "-extfile", ext_file, cwd=directory)


def make_tls_material(state_dir, host, extra_names):
    """The CA the client trusts (ca.pem) and the server certificate it signs."""
    make_ca(state_dir, "ca", "/CN=Korvane stand-in CA")
    names = []
    for name in ["127.0.0.1", "localhost", host, *extra_names]:
        if name not in names:
            names.append(name)
    make_leaf(state_dir, "ca", "server", "/CN=" + host, [
        "basicConstraints=CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=serverAuth",
        "subjectKeyIdentifier=hash",
        "authorityKeyIdentifier=keyid,issuer",
        "subjectAltName=" + ",".join(san_entry(n) for n in names),
    ])


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def load_vpn_material(state_dir, material_dir):
    """The account's OpenVPN CA, client certificate and key, and its dial-up account."""
    if material_dir:
        vpn = {"ca": read_text(os.path.join(material_dir, "ca.pem")),
               "pbk": read_text(os.path.join(material_dir, "client.crt")),
               "prk": read_text(os.path.join(material_dir, "client.key"))}
        dialup_file = os.path.join(material_dir, "dialup.json")
    else:
        # Dummy but well-formed PEM material, made fresh at every start.
        make_ca(state_dir, "vpn-ca", "/CN=Korvane stand-in VPN CA")
        make_leaf(state_dir, "vpn-ca", "vpn-client", "/CN=" + DEMO_EMAIL,
                  ["basicConstraints=CA:FALSE", "extendedKeyUsage=clientAuth"])
        vpn = {"ca": read_text(os.path.join(state_dir, "vpn-ca.pem")),
               "pbk": read_text(os.path.join(state_dir, "vpn-client.pem")),
               "prk": read_text(os.path.join(state_dir, "vpn-client.key"))}
        dialup_file = None
    dialup = {"user": "demo-dialup", "password": secrets.token_hex(8),
              "shared_key": secrets.token_hex(8)}
    if dialup_file and os.path.exists(dialup_file):
        with open(dialup_file, encoding="utf-8") as f:
            dialup.update(json.load(f))
    return vpn, dialup


def png_bytes(width, height, rgb):
    """A plain-colour PNG picture."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    row = b"\x00" + bytes(rgb) * width
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------------------------------------
# Service state


class Service:
    """Accounts, tokens, servers and the switchable error modes, behind one lock."""

    def __init__(self, args, vpn, dialup, servers):
        self.lock = threading.Lock()
        self.exit_addresses = set(args.exit_address or [])
        self.vpn = vpn
        self.dialup = dialup
        self.servers = servers
        self.flagless = {s["country_code"].lower() for s in servers if s.get("flag") is False}
        self.api_url = ""
        self.tokens = {}  # token -> "valid" | "expired"
        self.flags = {}
        self.stopping = threading.Event()
        self.log_path = os.path.join(args.state_dir, "requests.log")
        self.downloads_dir = os.path.join(args.state_dir, "downloads")
        self.offered_package = args.offered_package
        self.log_lock = threading.Lock()
        self.in_flight = {}  # listener -> requests being answered now
        self.reset()

    def reset(self):
        with self.lock:
            self.overrides = {}
            self.refresh_mode = "ok"
            self.refreshed_tokens = "valid"
            self.subscription_active = True

    # -- control -------------------------------------------------------------------------

    def control(self, command):
        """Applies one control object; see README.md."""
        if command.get("reset"):
            self.reset()
        with self.lock:
            for path in command.get("clear_override", []):
                self.overrides.pop(path, None)
            for override in command.get("override", []):
                self.overrides[override["path"]] = dict(override)
            if "refresh" in command:
                self.refresh_mode = command["refresh"]
            if "refreshed_tokens" in command:
                self.refreshed_tokens = command["refreshed_tokens"]
            if "subscription_active" in command:
                self.subscription_active = bool(command["subscription_active"])
            if command.get("expire_tokens"):
                for token in self.tokens:
                    self.tokens[token] = "expired"
        if command.get("clear_log"):
            with self.log_lock:
                open(self.log_path, "w", encoding="utf-8").close()

    def take_override(self, path):
        with self.lock:
            override = self.overrides.get(path)
            if override is None:
                return None
            times = override.get("times")
            if times is not None:
                if times <= 1:
                    del self.overrides[path]
                else:
                    override["times"] = times - 1
            return dict(override)

    # -- tokens --------------------------------------------------------------------------

    def issue_token(self, state="valid"):
        token = "tok-" + secrets.token_urlsafe(18)
        with self.lock:
            self.tokens[token] = state
        return token

    def token_state(self, headers):
        value = headers.get("Authorization", "")
        if not value.startswith("Bearer "):
            return None, None
        token = value[len("Bearer "):].strip()
        with self.lock:
            return token, self.tokens.get(token)

    def refresh(self, token):
        with self.lock:
            mode = self.refresh_mode
            issued_state = self.refreshed_tokens
            if mode == "ok":
                self.tokens.pop(token, None)
        if mode == "expired":
            return 401, {"error": "token_expired"}
        if mode != "ok":
            return 401, {"error": "refresh_failed", "message": "The token cannot be refreshed."}
        return 200, {"data": {"token": self.issue_token(issued_state)}}

    # -- replies -------------------------------------------------------------------------

    def account(self, scope):
        parts = set(scope.split(",")) if scope else set()
        ends = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=30)
        with self.lock:
            active = self.subscription_active
        data = {"email": DEMO_EMAIL}
        if "subscription" in parts:
            data["subscription"] = {"data": {"status": active, "ends_at": {
                "date": ends.strftime("%Y-%m-%d %H:%M:%S.%f"), "timezone": "UTC"}}}
        if "appp" in parts:
            data["appp"] = {"data": {"username": self.dialup["user"],
                                     "password": self.dialup["password"],
                                     "shared_key": self.dialup["shared_key"]}}
        if "vpn" in parts:
            data["vpn"] = {"data": dict(self.vpn)}
        return {"data": data}

    def hotspots(self, recommended_only):
        ids = {}
        items = []
        for server in self.servers:
            if recommended_only and not server.get("recommended"):
                continue
            if not recommended_only and server.get("recommended_only"):
                continue
            code = server["country_code"]
            country_id = server.get("country_id") or ids.setdefault(code, len(ids) + 1)
            config = {"host": server["host"]}
            if server.get("ovpn", True):
                config["ovpn"] = self.api_url + "/ovpn/" + urllib.parse.quote(server["name"])
            items.append({"country": {"id": country_id, "code": code,
                                      "name": server["country_name"]},
                          "is_recom": bool(server.get("recommended")),
                          "load": server.get("load", 0), "name": server["name"],
                          "config": config})
        return {"data": items}

    def ovpn_config(self, name):
        for server in self.servers:
            if server["name"] == name:
                return {"success": True, "data": {"content":
                        "client\nremote %s 1194\nproto udp\ndev tun\n" % server["host"]}}
        return None

    def flag(self, size, code):
        if size not in FLAG_SIZES or not code.isalpha() or not 2 <= len(code) <= 3:
            return None
        if code.lower() in self.flagless:
            return None
        key = (size, code.lower())
        with self.lock:
            if key not in self.flags:
                seed = zlib.crc32(code.lower().encode())
                colour = (seed & 0xFF, (seed >> 8) & 0xFF, (seed >> 16) & 0xFF)
                self.flags[key] = png_bytes(*FLAG_SIZES[size], colour)
            return self.flags[key]

    def version(self):
        # The program's own build, so a start offers no update unless a test asks for one or
        # the service was started with a package to offer.
        if self.offered_package:
            name, version = self.offered_package
            return {"data": {"version": version,
                             "version_int": int(re.sub(r"[^0-9]", "", version.split("-")[0])),
                             "url": self.api_url + "/downloads/" + name,
                             "changelog": "Stand-in release notes for %s." % version}}
        return {"data": {"version": "1.2.3.10", "version_int": 12310,
                         "url": self.api_url + "/downloads/korvane_1.2.3.10_amd64.deb",
                         "changelog": "Stand-in release notes."}}

    def download(self, name):
        """The bytes of a file the test put into the downloads folder, or None."""
        if not DOWNLOAD_NAME.match(name):
            return None
        try:
            with open(os.path.join(self.downloads_dir, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def begin_request(self, listener):
        """Counts a request as being answered; returns how many are, itself included."""
        with self.log_lock:
            self.in_flight[listener] = self.in_flight.get(listener, 0) + 1
            return self.in_flight[listener]

    def end_request(self, listener):
        with self.log_lock:
            self.in_flight[listener] -= 1

    def record(self, listener, connection, method, parsed, headers, body):
        line = json.dumps({"listener": listener, "method": method, "path": parsed.path,
                           "query": parsed.query, "headers": dict(headers.items()),
                           "body": body.decode("utf-8", "replace"), **connection})
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")


# ---------------------------------------------------------------------------------------------
# HTTP handlers


class Handler(http.server.BaseHTTPRequestHandler):
    service = None  # set per server class
    listener = ""
    server_version = "KorvaneStandIn/1"
    # Bytes a second of the reply's body; 0 is as fast as the line goes.
    rate = 0
    # Connections stay open between requests, as a real service's do; a reply that is not the
    # service's own (an override) still ends its connection.
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # requests go to requests.log instead
        pass

    def setup(self):
        self.request.settimeout(CONNECTION_TIMEOUT_SECONDS)
        # Small replies go out at once instead of waiting for the peer's delayed ACK.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection_number = self.server.next_connection_number()
        super().setup()

    def connection_facts(self):
        """Which connection carried the request, and for TLS whether its session was resumed."""
        facts = {"connection": self.connection_number}
        if isinstance(self.request, ssl.SSLSocket):
            facts["tls_resumed"] = self.request.session_reused
        return facts

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def read_body(self):
        announced = int(self.headers.get("Content-Length") or 0)
        if announced > MAX_BODY_BYTES:
            # The unread rest would be taken for the next request.
            self.close_connection = True
        length = min(announced, MAX_BODY_BYTES)
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, status, body, content_type="application/json", headers=None,
              content_length=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        length = len(body) if content_length is None else int(content_length)
        self.send_header("Content-Length", str(length))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if not self.rate:
            self.wfile.write(body)
            return
        # A slow line: a tenth of the rate every tenth of a second, so a client shows progress
        # and can cancel midway; the service's stop ends it early.
        step = max(1, self.rate // 10)
        try:
            for start in range(0, len(body), step):
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
                if self.service.stopping.wait(0.1):
                    break
            else:
                return
        except OSError:  # the client went (a cancelled download)
            pass
        self.close_connection = True

    def handle_any(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if parsed.path == CONTROL_PATH and self.listener == "https":
            self.handle_control(method, body)
            return
        in_flight = self.service.begin_request(self.listener)
        try:
            facts = {**self.connection_facts(), "in_flight": in_flight, "at": time.monotonic()}
            self.service.record(self.listener, facts, method, parsed, self.headers, body)
            self.answer(method, parsed, body)
        finally:
            self.service.end_request(self.listener)

    def answer(self, method, parsed, body):
        """The override's reply, or the service's own."""
        override = self.service.take_override(parsed.path)
        self.rate = int((override or {}).get("rate") or 0)
        if override is not None:
            # A fault ends its connection, as it did before, so what follows meets a new one.
            if any(override.get(key) for key in ("hang", "close", "hold")) or \
                    "content_length" in override:
                self.close_connection = True
            if self.apply_override(override):
                return
        if self.listener == "http":
            self.reply(200, "<html><body>Korvane</body></html>", "text/html")
            return
        status, reply = self.route(method, parsed, body)
        if isinstance(reply, bytes):
            kind = "image/png" if parsed.path.startswith("/flags/") else "application/octet-stream"
            self.reply(status, reply, kind)
        else:
            self.reply(status, reply)

    def apply_override(self, override):
        """True when the override has answered (or dropped) the request."""
        if override.get("hang"):
            self.service.stopping.wait(HANG_LIMIT_SECONDS)
            self.close_connection = True
            return True
        if override.get("close"):
            self.close_connection = True
            return True
        if override.get("delay_ms"):
            self.service.stopping.wait(override["delay_ms"] / 1000.0)
        if "status" not in override and "body" not in override:
            return False
        body = override.get("body", "")
        if "body_base64" in override:
            body = base64.b64decode(override["body_base64"])
        self.reply(override.get("status", 200), body,
                   override.get("content_type", "application/json"),
                   override.get("headers"), override.get("content_length"))
        if override.get("hold"):
            self.wfile.flush()
            self.service.stopping.wait(HANG_LIMIT_SECONDS)
            self.close_connection = True
        return True

    def handle_control(self, method, body):
        if method != "POST":
            self.reply(405, {"error": "method", "message": "POST a JSON object"})
            return
        try:
            command = json.loads(body or b"{}")
            self.service.control(command)
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            self.reply(400, {"error": "control", "message": str(error)})
            return
        self.reply(200, {"ok": True})

    def bearer(self):
        """(token, None) for a valid token, else (None, the error reply)."""
        token, state = self.service.token_state(self.headers)
        if state == "valid":
            return token, None
        if state == "expired":
            return None, (401, {"error": "token_expired"})
        return None, (401, {"error": "unauthorized", "message": "Unauthenticated."})

    def route(self, method, parsed, body):
        path = parsed.path
        query = urllib.parse.parse_qs(parsed.query)
        service = self.service
        if method == "POST" and path in ("/login", "/authcode"):
            try:
                data = json.loads(body)
            except ValueError:
                return 400, {"error": "bad_request", "message": "The body is not JSON."}
            if not isinstance(data, dict):
                return 400, {"error": "bad_request", "message": "The body is not an object."}
            if path == "/login":
                ok = data.get("email") == DEMO_EMAIL and data.get("password") == DEMO_PASSWORD
            else:
                ok = data.get("auth_code") == DEMO_AUTH_CODE
            if not ok:
                # The service's own message codes: the client maps them to its texts.
                code = ("invalid_user_credentials" if path == "/login"
                        else "invalid_activation_code")
                return 401, {"error": code, "message": code}
            return 200, {"data": {"token": service.issue_token()}}
        if method != "GET":
            return 405, {"error": "method", "message": "Method not allowed."}
        if path == "/refresh":
            token, state = service.token_state(self.headers)
            if state is None:
                return 401, {"error": "unauthorized", "message": "Unauthenticated."}
            return service.refresh(token)
        if path.startswith("/flags/"):
            parts = path.split("/")
            picture = None
            if len(parts) == 4 and parts[3].endswith(".png"):
                picture = service.flag(parts[2], parts[3][:-4])
            if picture is None:
                return 404, {"error": "not_found", "message": "No such flag."}
            return 200, picture
        if path == "/versions/windows/ru":
            return 200, service.version()
        if path.startswith("/downloads/"):
            data = service.download(path[len("/downloads/"):])
            if data is None:
                return 404, {"error": "not_found", "message": "No such file."}
            return 200, data
        if path.startswith("/ovpn/"):
            config = service.ovpn_config(urllib.parse.unquote(path[len("/ovpn/"):]))
            if config is None:
                return 404, {"success": False, "message": "No such server."}
            return 200, config
        _, error = self.bearer()
        if error:
            return error
        if path in ("/ip", "/ip/json"):
            address = self.client_address[0]
            protected = address in service.exit_addresses
            return 200, {"ip": address, "protected": protected,
                         "country_code": "DE" if protected else "US"}
        if path == "/user":
            return 200, service.account(query.get("scope", [""])[0])
        if path == "/hotspots":
            return 200, service.hotspots(False)
        if path == "/hotspots/recommended":
            return 200, service.hotspots(True)
        return 404, {"error": "not_found", "message": "No such path."}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context=None):
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        self.connection_numbers = itertools.count(1)
        self.connection_numbers_lock = threading.Lock()
        super().__init__(address, handler)
        if context is not None:
            # The handshake happens in the handler thread, so a stuck client blocks no one.
            self.socket = context.wrap_socket(self.socket, server_side=True,
                                              do_handshake_on_connect=False)

    def next_connection_number(self):
        with self.connection_numbers_lock:
            return next(self.connection_numbers)

    def handle_error(self, request, client_address):
        # Failed handshakes and dropped connections are expected (tests provoke them).
        log("connection from %s ended: %s" % (client_address[0], sys.exc_info()[1]))


def handler_class(service, listener):
    return type("Handler_" + listener, (Handler,), {"service": service, "listener": listener})


# ---------------------------------------------------------------------------------------------
# Main


def realistic_servers():
    """A list as a user meets it: 62 countries and over 100 servers in the service's own order,
    which is not grouped by country, with loads that are not whole numbers."""
    servers = []
    for index, (code, name, count) in enumerate(REALISTIC_COUNTRIES):
        for number in range(1, count + 1):
            servers.append({
                "country_code": code, "country_name": name, "country_id": index + 1,
                "name": "%s-%d" % (code, number) if code != "zz" else "zz-<i>1</i> & %1",
                "host": "127.0.%d.%d" % (10 + index, number),
                "load": zlib.crc32(("load" + code + str(number)).encode()) % 10001 / 100.0,
                "recommended": number == 1 and index % 5 == 0
                or code == REALISTIC_RECOMMENDED_ONLY,
                "recommended_only": code == REALISTIC_RECOMMENDED_ONLY,
                "flag": code != REALISTIC_FLAGLESS,
            })
    # A fixed shuffle: the same list at every start, the servers of a country scattered.
    servers.sort(key=lambda server: zlib.crc32(server["name"].encode()))
    return servers


def load_servers(path, realistic=False):
    if realistic:
        return realistic_servers()
    if not path:
        return DEFAULT_SERVERS
    with open(path, encoding="utf-8") as f:
        servers = json.load(f)
    for server in servers:
        for key in ("country_code", "country_name", "name", "host"):
            if not isinstance(server.get(key), str):
                raise ValueError("server entry without text %r: %r" % (key, server))
    return servers


def url_host(host):
    return "[%s]" % host if ":" in host else host


def offer_package(path, downloads_dir):
    """Copies an update package and its signature (path + ".sig", when there is one) into the
    downloads folder; returns its file name and version, or None without a package."""
    if not path:
        return None
    name = os.path.basename(path)
    match = PACKAGE_NAME.match(name)
    if not match:
        raise ValueError("not a package name korvane_<version>_<arch>.deb: %r" % name)
    os.makedirs(downloads_dir, exist_ok=True)
    for suffix in ("", ".sig"):
        if suffix and not os.path.exists(path + suffix):
            continue
        with open(path + suffix, "rb") as source, \
                open(os.path.join(downloads_dir, name + suffix), "wb") as target:
            target.write(source.read())
    return name, match.group(1)


def write_ready(state_dir, ready):
    handle, temporary = tempfile.mkstemp(dir=state_dir, prefix=".ready")
    with os.fdopen(handle, "w", encoding="utf-8") as f:
        json.dump(ready, f)
    os.replace(temporary, os.path.join(state_dir, "ready"))


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--exit-address", action="append")
    parser.add_argument("--vpn-material")
    parser.add_argument("--servers")
    parser.add_argument("--realistic", action="store_true")
    parser.add_argument("--cert-name", action="append", default=[])
    parser.add_argument("--exit-with-parent", action="store_true")
    parser.add_argument("--offer-package")
    return parser.parse_args(argv)


def exit_with_parent():
    """Asks the kernel for SIGTERM when the parent process ends (a test that crashed)."""
    pr_set_pdeathsig = 1
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() == 1:  # the parent is already gone
        raise OSError("the parent process has ended")


def main(argv):
    args = parse_args(argv)
    args.state_dir = os.path.abspath(args.state_dir)
    try:
        if args.exit_with_parent:
            exit_with_parent()
        os.makedirs(args.state_dir, exist_ok=True)
        make_tls_material(args.state_dir, args.host, args.cert_name)
        vpn, dialup = load_vpn_material(args.state_dir, args.vpn_material)
        servers = load_servers(args.servers, args.realistic)
        args.offered_package = offer_package(args.offer_package,
                                             os.path.join(args.state_dir, "downloads"))
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        detail = getattr(error, "stderr", b"") or b""
        log("cannot start: %s %s" % (error, detail.decode(errors="replace")))
        return 1

    service = Service(args, vpn, dialup, servers)
    open(service.log_path, "a", encoding="utf-8").close()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.num_tickets = 0  # the client resumes no session; tickets only cost time
    context.load_cert_chain(os.path.join(args.state_dir, "server.pem"),
                            os.path.join(args.state_dir, "server.key"))
    https = Server((args.host, args.https_port), handler_class(service, "https"), context)
    http_server = Server((args.host, args.http_port), handler_class(service, "http"))
    host = url_host(args.host)
    https_port = https.server_address[1]
    http_port = http_server.server_address[1]
    service.api_url = "https://%s:%d" % (host, https_port)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in (https, http_server)]
    for thread in threads:
        thread.start()
    write_ready(args.state_dir, {"https_port": https_port, "http_port": http_port,
                                 "api_url": service.api_url,
                                 "ip_url": service.api_url + "/ip",
                                 "site_url": "http://%s:%d" % (host, http_port)})
    print("ready", flush=True)
    # The kernel's parent-death signal follows the thread that started us, not the process:
    # also watch for being handed to init, so a crashed test never leaves the service behind.
    parent = os.getppid()
    while not stop.wait(1):
        if args.exit_with_parent and os.getppid() != parent:
            break
    service.stopping.set()
    for s in (https, http_server):
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
