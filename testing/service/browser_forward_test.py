#!/usr/bin/env python3
"""Browser test of another device: two larimowin programs A and B of the demo user beside
the stand-in service. B is logged in through its own local API; headless Chromium logs in
to A's web application, opens B from the device chooser, walks down to a folder of B,
checks its entries and downloads one file, which must hash as the file on B.

usage: browser_forward_test.py LARIMOWIN LARIMO_SERVICE ACCOUNTS SCREENSHOT
"""
import hashlib
import json
import os
import sys
import urllib.request

import browser_lab
from browser_lab import wait_for

PHONE = "13800000001"
PASSWORD = "demo-password"
# Each step through A to B may wait for the transport to open a stream.
STEP = 20.0


def log_in_directly(local):
    body = json.dumps({"username": PHONE, "password": PASSWORD}).encode()
    req = urllib.request.Request(local + "api/session/login/", data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        reply = json.loads(r.read())
    if reply.get("success"):
        raise SystemExit("B's log-in failed: %r" % reply)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    larimowin, service, accounts, shot = sys.argv[1:5]
    missing = browser_lab.browser_missing()
    if missing is not None:
        return missing
    lab = browser_lab.Lab()
    try:
        folder = os.path.realpath(os.path.join(lab.work, "b-files"))
        os.makedirs(os.path.join(folder, "inner"))
        payload = os.urandom(3 << 20)
        with open(os.path.join(folder, "payload.bin"), "wb") as f:
            f.write(payload)
        with open(os.path.join(folder, "note.txt"), "w") as f:
            f.write("a note on B\n")
        want = sorted(["inner/", "note.txt", "payload.bin"])

        api = lab.service(service, accounts)
        a = lab.larimowin(larimowin, api, "a")
        b = lab.larimowin(larimowin, api, "b", "127.0.0.2")
        log_in_directly(b)
        d = lab.browser()
        lab.log_in(d, a, PHONE, PASSWORD)
        try:
            def other_device():
                items = d.find("#devices li")
                links = d.find("#devices li a.device")
                if len(items) != len(links):
                    return None
                for li, link in zip(items, links):
                    if "(this PC)" not in (d.text(li) or ""):
                        return link
                return None
            d.click(wait_for("device B in the chooser", other_device))

            def entry(name):
                for e in d.find("li.entry a"):
                    if d.text(e) == name:
                        return e
                return None
            def where():
                w = d.find("#where")
                return d.text(w[0]).rstrip("/") if w else ""

            # B opens on its roots, or on its whole-disk root when the device list names it;
            # then down from there to the folder.
            first = wait_for("B's roots", lambda: "root" if where().endswith("/abs")
                             else entry("abs/"), STEP)
            if first != "root":
                d.click(first)
            for part in folder.strip("/").split("/"):
                d.click(wait_for("entry %s/ on B" % part, lambda: entry(part + "/"), STEP))
            wait_for("B's folder", lambda: where().endswith(folder), STEP)

            def listed():
                names = sorted(d.text(e) for e in d.find("li.entry"))
                return names if names == want else None
            wait_for("the entries of B's folder %r" % want, listed, STEP)
            d.click(entry("payload.bin"))
            got = os.path.join(lab.downloads, "payload.bin")
            wait_for("the download", lambda: os.path.exists(got) and
                     os.path.getsize(got) == len(payload), STEP)
        except BaseException:
            d.screenshot(shot)
            print("error:", [d.text(e) for e in d.find("#error")],
                  "downloads:", os.listdir(lab.downloads))
            print("fetch:", d.s("POST", "/execute/sync", {"script": "const a = document.querySelector('a[download]'); return fetch(a.href).then(r => a.href + ' ' + r.status + ' ' + r.headers.get('content-length'));", "args": []}))
            raise
        if sha256(got) != hashlib.sha256(payload).hexdigest():
            raise SystemExit("the downloaded file differs from B's")
        print("downloaded payload.bin from B through A, %d bytes, hash equal" % len(payload))
        d.s("DELETE", "")
        return 0
    finally:
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
