#!/usr/bin/env python3
"""Browser test: the set-up of `make run` (the stand-in service and larimowin pointed at
it) driven by headless Chromium through chromedriver. Opens the local URL, follows the
redirect to the web application, logs in with the demo account and waits for a folder of
this PC to be listed; writes a screenshot.

usage: browser_test.py LARIMOWIN LARIMO_SERVICE ACCOUNTS SCREENSHOT
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

DEADLINE = 8.0  # seconds for each wait


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, fn, limit=DEADLINE):
    end = time.time() + limit
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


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


def main():
    larimowin, service, accounts, shot = sys.argv[1:5]
    if not shutil.which("chromedriver") or not os.path.exists("/usr/bin/chromium"):
        print("chromium or chromedriver missing: scripts/install-deps browser")
        return 77
    work = tempfile.mkdtemp(prefix="larimo-browser-")
    procs = []
    try:
        # A private copy of the program, so its settings file and config.toml stay here.
        exe_dir = os.path.join(work, "bin")
        os.mkdir(exe_dir)
        exe = os.path.join(exe_dir, "larimowin")
        try:
            os.link(larimowin, exe)
        except OSError:
            shutil.copy2(larimowin, exe)
        home = os.path.join(work, "home")
        os.mkdir(home)
        env = dict(os.environ, HOME=home, LOGGER_DISCARD="1", DISPLAY="", BROWSER="true")
        out = open(os.path.join(work, "service.out"), "w+")
        procs.append(subprocess.Popen(
            [service, "-certs", "browser-test", "-client-settings",
             os.path.join(exe_dir, "service.toml"), "-accounts", accounts],
            stdout=out, stderr=subprocess.STDOUT, env=env))

        def api_line():
            out.seek(0)
            for line in out.read().splitlines():
                if line.startswith("api "):
                    return line[4:]
            return None
        api = wait_for("the stand-in service", api_line)
        port = free_port()
        procs.append(subprocess.Popen([exe, "-server", api, "-local", "127.0.0.1:%d" % port],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env=env))
        local = "http://127.0.0.1:%d/" % port

        def up():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return True
            except OSError:
                return False
        wait_for("larimowin", up)

        dport = free_port()
        procs.append(subprocess.Popen(["chromedriver", "--port=%d" % dport],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env=env))
        d = Driver(dport)
        wait_for("chromedriver", lambda: d.call("GET", "/status") is not None)
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": "/usr/bin/chromium",
            "args": ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--user-data-dir=" + os.path.join(work, "chrome"),
                     "--window-size=1000,800"]}}}}
        v = d.call("POST", "/session", caps)
        if not isinstance(v, dict) or "sessionId" not in v:
            raise SystemExit("no browser session: %r" % (v,))
        d.sid = v["sessionId"]

        d.s("POST", "/url", {"url": local})
        wait_for("the redirect to the web application",
                 lambda: "/web/index.html" in (d.s("GET", "/url") or ""))
        user = wait_for("the log-in form", lambda: d.find("#username"))[0]
        d.s("POST", "/element/%s/value" % user, {"text": "13800000001"})
        pw = d.find("#password")[0]
        d.s("POST", "/element/%s/value" % pw, {"text": "demo-password"})
        d.s("POST", "/element/%s/click" % d.find("#submit")[0], {})

        def listed():
            entries = d.find("li.entry")
            names = [d.s("GET", "/element/%s/text" % e) for e in entries]
            return names if names else None
        try:
            names = wait_for("a folder of this PC", listed)
        finally:
            png = d.s("GET", "/screenshot")
            if isinstance(png, str):
                with open(shot, "wb") as f:
                    f.write(base64.b64decode(png))
        error = [d.s("GET", "/element/%s/text" % e) for e in d.find("#error")]
        print("listed:", names[:10], "error:", error)
        if not any(n.rstrip("/") in ("usr", "etc", "tmp", "home") for n in names):
            raise SystemExit("no folder of the PC's root listed: %r" % names)
        d.s("DELETE", "")
        return 0
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
