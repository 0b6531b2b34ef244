#!/usr/bin/env python3
"""Takes a headless browser's screenshot of one page:

    browser_screenshot.py CHROMIUM HOME URL OUT.png WIDTH,HEIGHT

The browser runs with HOME as its home folder (its certificate database is
HOME/.pki/nssdb) and a fresh profile below it for each run, so that it trusts what that
database trusts and holds nothing from an earlier run (no cache, no remembered decision);
it is kept off the network it would reach by itself (updates, sync, lookups). It runs in a process group of its own, under a time limit; the
whole group is ended afterwards, as the browser can leave helper processes behind. Its
output goes to HOME/browser.log. Status 0 when the browser ended by itself within the time,
1 when it failed, 3 when the time ran out.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

TIME_LIMIT = 60  # seconds for one screenshot, a start on a loaded machine included


def browser_argv(chromium, home, url, out, size):
    argv = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-extensions", "--hide-scrollbars",
            "--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=home),
            "--screenshot=" + out, "--window-size=" + size]
    # The sandbox will not start as root; a user's run keeps it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv + [url]


def end_group(browser):
    """Ends every process left in the browser's group and waits (bounded) until none is
    left; the browser itself is reaped on the way, as its zombie would stay in the group."""
    for _ in range(50):
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        browser.poll()
        time.sleep(0.1)


def main(argv):
    chromium, home, url, out, size = argv[1:6]
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    with open(os.path.join(home, "browser.log"), "wb") as log:
        try:
            browser = subprocess.Popen(browser_argv(chromium, home, url, out, size), env=env,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True)
        except OSError as e:
            print(f"browser_screenshot: cannot start {chromium}: {e}", file=sys.stderr)
            return 1
        try:
            status = 0 if browser.wait(TIME_LIMIT) == 0 else 1
        except subprocess.TimeoutExpired:
            status = 3
        end_group(browser)
        browser.wait()
    if status != 0:
        print(f"browser_screenshot: {url}: " + ("no end within the time limit" if status == 3 else
                                                f"the browser failed (status {browser.returncode})"),
              file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
