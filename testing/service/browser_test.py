#!/usr/bin/env python3
"""Browser test: the set-up of `make run` (the stand-in service and larimowin pointed at
it) driven by headless Chromium through chromedriver. Opens the local URL, follows the
redirect to the web application, logs in with the demo account and waits for a folder of
this PC to be listed; writes a screenshot.

usage: browser_test.py LARIMOWIN LARIMO_SERVICE ACCOUNTS SCREENSHOT
"""
import sys

import browser_lab
from browser_lab import wait_for


def main():
    larimowin, service, accounts, shot = sys.argv[1:5]
    missing = browser_lab.browser_missing()
    if missing is not None:
        return missing
    lab = browser_lab.Lab()
    try:
        api = lab.service(service, accounts)
        local = lab.larimowin(larimowin, api, "pc")
        d = lab.browser()
        lab.log_in(d, local, "13800000001", "demo-password")

        def listed():
            names = [d.text(e) for e in d.find("li.entry")]
            return names if names else None
        try:
            names = wait_for("a folder of this PC", listed)
        finally:
            d.screenshot(shot)
        error = [d.text(e) for e in d.find("#error")]
        print("listed:", names[:10], "error:", error)
        if not any(n.rstrip("/") in ("usr", "etc", "tmp", "home") for n in names):
            raise SystemExit("no folder of the PC's root listed: %r" % names)
        d.s("DELETE", "")
        return 0
    finally:
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
