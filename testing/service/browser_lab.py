"""What the browser tests share: the stand-in service and larimowin programs started in a
temporary folder, and headless Chromium driven through chromedriver's HTTP interface.

A test needing Chromium skips (exit code 77) when it is missing, except under CI=true,
where it fails: there scripts/install-deps browser has installed it.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

DEADLINE = 8.0  # seconds for each wait
SKIP = 77
CHROMIUM = "/usr/bin/chromium"


def free_port(ip="127.0.0.1"):
    with socket.socket() as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def wait_for(what, fn, limit=DEADLINE):
    end = time.time() + limit
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


def browser_missing():
    """The exit code for a missing browser, or None when it is there."""
    if shutil.which("chromedriver") and os.path.exists(CHROMIUM):
        return None
    print("chromium or chromedriver missing: scripts/install-deps browser")
    return 1 if os.environ.get("CI") == "true" else SKIP


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.sid = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            return {"error": e.read().decode(errors="replace")}
        except (urllib.error.URLError, OSError):
            return None

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.sid, path), body)

    def find(self, css):
        v = self.s("POST", "/elements", {"using": "css selector", "value": css})
        if not isinstance(v, list):
            return []
        return [next(iter(e.values())) for e in v]

    def text(self, element):
        return self.s("GET", "/element/%s/text" % element)

    def click(self, element):
        return self.s("POST", "/element/%s/click" % element, {})

    def type(self, css, text):
        self.s("POST", "/element/%s/value" % self.find(css)[0], {"text": text})

    def screenshot(self, path):
        import base64
        png = self.s("GET", "/screenshot")
        if isinstance(png, str):
            with open(path, "wb") as f:
                f.write(base64.b64decode(png))


class Lab:
    """Processes started in one temporary folder, all stopped and removed by close()."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="larimo-browser-")
        self.procs = []
        self.drivers = []
        self.env = dict(os.environ, LOGGER_DISCARD="1", DISPLAY="", BROWSER="true")

    def close(self):
        # Chromium outlives its driver: the session is ended first, also after a failure.
        for d in self.drivers:
            d.s("DELETE", "")
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, args, env=None, out=subprocess.DEVNULL):
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT if out is not
                             subprocess.DEVNULL else subprocess.DEVNULL, env=env or self.env)
        self.procs.append(p)
        return p

    def service(self, program, accounts):
        """Starts the stand-in service; returns its API URL."""
        out = open(os.path.join(self.work, "service.out"), "w+")
        settings = os.path.join(self.work, "service.toml")
        self.start([program, "-certs", "browser-test", "-client-settings", settings,
                    "-accounts", accounts], out=out)
        self.client_settings = settings

        def api_line():
            out.seek(0)
            for line in out.read().splitlines():
                if line.startswith("api "):
                    return line[4:]
            return None
        return wait_for("the stand-in service", api_line)

    def larimowin(self, program, api, name, ip="127.0.0.1"):
        """Starts a larimowin of its own (program folder, home, machine id) on a free port of
        `ip`, which is also the LAN address it reports, so that two programs on this machine
        find a direct path to each other; returns its local URL."""
        base = os.path.join(self.work, name)
        exe_dir = os.path.join(base, "bin")
        home = os.path.join(base, "home")
        os.makedirs(exe_dir)
        os.makedirs(home)
        # A private copy of the program, so its settings file and config.toml stay here.
        exe = os.path.join(exe_dir, "larimowin")
        try:
            os.link(program, exe)
        except OSError:
            shutil.copy2(program, exe)
        shutil.copy2(self.client_settings, os.path.join(exe_dir, "service.toml"))
        machine_id = os.path.join(base, "machine-id")
        with open(machine_id, "w") as f:
            f.write(os.urandom(16).hex() + "\n")
        env = dict(self.env, HOME=home, LARIMO_MACHINE_ID_FILE=machine_id, LARIMO_LOCAL_IPV4=ip)
        port = free_port(ip)
        self.start([exe, "-server", api, "-local", "%s:%d" % (ip, port)], env=env)

        def up():
            try:
                with socket.create_connection((ip, port), timeout=0.2):
                    return True
            except OSError:
                return False
        wait_for("larimowin " + name, up)
        return "http://%s:%d/" % (ip, port)

    def browser(self):
        """Starts chromedriver and a headless Chromium session; downloads land in
        self.downloads."""
        port = free_port()
        self.start(["chromedriver", "--port=%d" % port])
        d = Driver(port)
        wait_for("chromedriver", lambda: d.call("GET", "/status") is not None)
        self.downloads = os.path.join(self.work, "downloads")
        os.mkdir(self.downloads)
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": CHROMIUM,
            "args": ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--user-data-dir=" + os.path.join(self.work, "chrome"),
                     "--window-size=1000,800"],
            "prefs": {"download.default_directory": self.downloads,
                      "download.prompt_for_download": False}}}}}
        v = d.call("POST", "/session", caps)
        if not isinstance(v, dict) or "sessionId" not in v:
            raise SystemExit("no browser session: %r" % (v,))
        d.sid = v["sessionId"]
        self.drivers.append(d)
        d.s("POST", "/goog/cdp/execute", {"cmd": "Browser.setDownloadBehavior", "params": {
            "behavior": "allow", "downloadPath": self.downloads}})
        return d

    def log_in(self, d, local, phone, password):
        """Opens the local URL, follows the redirect to the web application and logs in."""
        d.s("POST", "/url", {"url": local})
        wait_for("the redirect to the web application",
                 lambda: "/web/index.html" in (d.s("GET", "/url") or ""))
        wait_for("the log-in form", lambda: d.find("#username"))
        d.type("#username", phone)
        d.type("#password", password)
        d.click(d.find("#submit")[0])
