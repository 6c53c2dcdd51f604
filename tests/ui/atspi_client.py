#!/usr/bin/env python3
"""A screen reader's view of Git Client, through AT-SPI only.

Run inside a session bus (dbus-run-session) with DISPLAY set. Starts the client in an empty folder, finds
its window on the accessibility bus, lists the elements with their roles and names, opens the repository
by typing its path into the path field and pressing "Open repository", presses "Stage" on a file row,
reads the status line, types a commit message through the editable-text interface, presses Commit, hears
the status line change, and switches to History. The caller judges the repository with git.

Exit status: 0 when every step held, 77 when pyatspi is not installed, 1 otherwise (the reason on
standard error). Every wait has a time limit; the client is stopped by its process id.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

try:
    import pyatspi
    from gi.repository import GLib
except ImportError as error:  # a peer that is missing: the caller skips
    print(f"pyatspi is not available: {error}", file=sys.stderr)
    sys.exit(77)

WAIT = 20.0  # seconds for any one thing to appear


class Failed(Exception):
    pass


def pump(seconds):
    """Lets AT-SPI deliver its events for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def wait_for(what, probe, limit=WAIT):
    end = time.monotonic() + limit
    last_error = None
    while time.monotonic() < end:
        try:
            value = probe()
            if value:
                return value
        except GLib.Error as error:  # the window may be between two trees
            last_error = error
        pump(0.1)
    raise Failed(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))


def window_of_client(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        try:
            if app.get_process_id() != pid:
                continue
        except GLib.Error:
            continue
        for window in app:
            if window is not None and window.name == "Git Client":
                return window
    return None


def elements(window):
    return [window.getChildAtIndex(i) for i in range(window.childCount)]


def describe(window):
    return [(e.getRoleName(), e.name) for e in elements(window) if e is not None]


def find(window, name, role=None):
    for e in elements(window):
        if e is not None and e.name == name and (role is None or e.getRoleName() == role):
            return e
    return None


def press(element):
    action = element.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "Press":
            if not action.doAction(i):
                raise Failed(f"pressing {element.name!r} was refused")
            return
    raise Failed(f"{element.name!r} has no Press action")


def status_line(window):
    for e in elements(window):
        if e is not None and e.getRole() == pyatspi.ROLE_STATUS_BAR:
            return e.name
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--message", required=True)
    args = parser.parse_args()

    heard = []

    def listen(event):
        # The source's name is read when the event is handled, so it may already be a later one; Qt 6
        # also sends the new name with the event (Qt 5 sends the source's reference).
        try:
            role = event.source.getRole()
            heard.append((event.type, role, event.source.name))
            if isinstance(event.any_data, str):
                heard.append((event.type, role, event.any_data))
        except GLib.Error:
            pass

    env = dict(os.environ)
    env.update({"QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
    env.pop("GIT_CLIENT_REPO", None)
    log = open(os.path.join(args.workdir, "client.log"), "wb")
    empty = os.path.join(args.workdir, "empty")
    os.makedirs(empty, exist_ok=True)
    client = subprocess.Popen([args.client, "--theme", "light"], cwd=empty, env=env, stdout=log, stderr=log)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    try:
        # The client is up (its window is shown, then opens its automation socket) before anything here
        # starts the accessibility bus: it then learns the bus's address once, from the session bus.
        # (Started the other way round, it also reads the address that the bus launcher leaves on the X
        # root window, and can lose its connection between the two.)
        sockets = os.path.join(os.environ["XDG_RUNTIME_DIR"], "git-client")
        wait_for("the client's window", lambda: os.path.isdir(sockets) and os.listdir(sockets))
        try:
            window = wait_for("the window on the accessibility bus", lambda: window_of_client(client.pid))
        except Failed as failure:
            apps = [(a.name, a.get_process_id(), [w.name for w in a]) for a in pyatspi.Registry.getDesktop(0) if a]
            raise Failed(f"{failure}; the bus has {apps}, the client {'runs' if client.poll() is None else 'ended'}")
        # Listen only once the window is on the bus. Qt asks the registry for its listeners once, then
        # follows the registry's announcements of new ones; a listener registered between the two is
        # never sent anything. Once the window is listed, Qt follows the announcements.
        pyatspi.Registry.registerEventListener(listen, "object:property-change:accessible-name", "focus:")
        print("window:", window.getRoleName(), repr(window.name), repr(window.description))

        # The empty state: the path field and Open.
        path = wait_for("the path field", lambda: find(window, "Repository path", "text"))
        opener = find(window, "Open repository", "push button")
        if opener is None:
            raise Failed(f"no Open repository button in {describe(window)}")
        path.queryEditableText().setTextContents(args.repo)
        wait_for("the path in the field", lambda: path.queryText().getText(0, -1) == args.repo)
        press(opener)
        wait_for("the repository's status line", lambda: status_line(window))

        listed = describe(window)
        for role, name in listed:
            print(f"element: {role}: {name}")
        for expected in [("page tab", "Changes"), ("page tab", "History"), ("page tab", "Branches & Remotes"),
                         ("push button", "Diff layout"), ("push button", "Stage a.txt"),
                         ("list item", "Open a.txt diff, M"), ("text", "Commit message")]:
            if expected not in listed:
                raise Failed(f"{expected} is not listed")
        changes = find(window, "Changes", "page tab")
        if not changes.getState().contains(pyatspi.STATE_SELECTED):
            raise Failed("the Changes tab is not selected")

        # Stage the file from its row; the row's button turns into Unstage.
        press(find(window, "Stage a.txt", "push button"))
        wait_for("the Unstage button", lambda: find(window, "Unstage a.txt", "push button"))
        status = status_line(window)
        print("status after staging:", status)
        if status != "1 pending change":
            raise Failed(f"status line reads {status!r}")

        # Type the message through the editable-text interface; Commit becomes a button to press.
        message = find(window, "Commit message", "text")
        message.queryEditableText().setTextContents(args.message)
        commit = wait_for("the Commit button", lambda: find(window, "Commit staged changes", "push button"))
        press(commit)
        # The status line tells the outcome, and a screen reader hears it change.
        after = wait_for("the status line after the commit", lambda: (status_line(window) or status) != status
                         and status_line(window))
        print("status after committing:", after)
        try:
            wait_for("the status line's name change to be heard",
                     lambda: ("object:property-change:accessible-name", pyatspi.ROLE_STATUS_BAR, after) in heard)
        except Failed as failure:
            raise Failed(f"{failure}; heard {heard}")
        wait_for("the Stage buttons to go", lambda: not find(window, "Unstage a.txt", "push button"))

        # Switch screens: the new commit is a row of History.
        history = find(window, "History", "page tab")
        press(history)
        row = wait_for("the new commit's row",
                       lambda: next((e for e in elements(window)
                                     if e is not None and e.getRoleName() == "list item"
                                     and e.name.startswith(args.message + " by ")), None))
        print("history row:", row.name)
        if not history.getState().contains(pyatspi.STATE_SELECTED):
            raise Failed("the History tab is not selected")
        extents = row.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if extents.width <= 0 or extents.height <= 0:
            raise Failed(f"the row has no area on the screen: {extents}")
        print("ok")
        return 0
    except Failed as failure:
        print(f"failed: {failure}", file=sys.stderr)
        return 1
    finally:
        client.terminate()
        try:
            client.wait(timeout=10)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait(timeout=10)
        log.close()


if __name__ == "__main__":
    sys.exit(main())
