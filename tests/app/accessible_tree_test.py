#!/usr/bin/python3
"""What a screen reader finds through AT-SPI in the update dialog, its reboot
notice and the About box: every control's role and name, the progress bar's
value, the port list's label, and the notice announced as an alert; in
English, and again under a German locale, in German.

Usage (inside a D-Bus session and on an X display):
    accessible_tree_test.py PATH-TO-accessible_dialogs
"""
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

# The texts a screen reader speaks, in each language the test runs in: the
# locale settings it starts the dialogs with, and what they then show.
ENGLISH = {
    "locale": {"LANG": "C.UTF-8"},
    "notice": ("Please wait until the KV-51 has rebooted\n\n"
               "  If this has not happened in 1 minute, the update\n"
               "          failed and you will have to retry.\n"),
    "notice caption": "Transmission complete...",
    "information": "Information",
    "port label": "Select the MIDI output port that your device is connected to:",
    "intro": "This program will update your KV-51 AVR software to ver. 1.4",
    "read": "Please read instructions before attempting update.",
    "disconnect": "Do not disconnect the device while update is in progress.",
    "update": "Update",
    "cancel": "Cancel",
    "progress": "Update progress",
    "exit": "Exit",
    "instructions": "Instructions",
    "about": "About Reflasher",
}
GERMAN = {
    "locale": {"LANG": "de_DE.UTF-8"},
    "notice": ("Bitte warten Sie, bis das KV-51 neu gestartet ist.\n\n"
               "  Ist das nicht innerhalb von 1 Minute geschehen,\n"
               "          ist die Aktualisierung fehlgeschlagen und muss\n"
               "          wiederholt werden.\n"),
    "notice caption": "Übertragung abgeschlossen...",
    "information": "Information",
    "port label": "MIDI-Ausgang wählen, an dem Ihr Gerät angeschlossen ist:",
    "intro": "Aktualisiert die AVR-Software Ihres KV-51 auf Version 1.4",
    "read": "Bitte vor dem Aktualisieren die Anleitung lesen.",
    "disconnect": "Das Gerät während der Aktualisierung nicht trennen.",
    "update": "Starten",
    "cancel": "Abbrechen",
    "progress": "Fortschritt der Aktualisierung",
    "exit": "Beenden",
    "instructions": "Anleitung",
    "about": "Über Reflasher",
}

# Roles are compared by their AT-SPI value: the text a library gives for one
# changes between releases (a push button is "push button" in older ones,
# "button" in newer ones) while the role a screen reader acts on stays.
LABEL = pyatspi.ROLE_LABEL
SEPARATOR = pyatspi.ROLE_SEPARATOR
COMBO_BOX = pyatspi.ROLE_COMBO_BOX
PUSH_BUTTON = pyatspi.ROLE_PUSH_BUTTON
PROGRESS_BAR = pyatspi.ROLE_PROGRESS_BAR
IMAGE = pyatspi.ROLE_IMAGE
DIALOG_ROLE = pyatspi.ROLE_DIALOG
ALERT = pyatspi.ROLE_ALERT


def dialog_children(t):
    """The update dialog's children in order, as (role, name)."""
    return [
        (LABEL, t["intro"]),
        (SEPARATOR, ""),
        (LABEL, t["port label"]),
        (COMBO_BOX, "KV-51 MIDI"),
        (LABEL, t["read"]),
        (LABEL, t["disconnect"]),
        (PUSH_BUTTON, t["update"]),
        (PROGRESS_BAR, t["progress"]),
        (SEPARATOR, ""),
        (PUSH_BUTTON, t["exit"]),
        (PUSH_BUTTON, t["instructions"]),
    ]


def notice_children(t):
    """The box's first children; its buttons are looked for below them."""
    return [
        (IMAGE, t["information"]),
        (LABEL, t["notice"]),
    ]


ABOUT = [
    (IMAGE, "Reflasher"),
    (LABEL, "ReflashBrenmark KV-51 Version 1.4"),
    (LABEL, None),  # the copyright line: any text
    (PUSH_BUTTON, "OK"),
]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def children(acc):
    return [acc.getChildAtIndex(i) for i in range(acc.childCount)]


def role_name(role):
    return pyatspi.Atspi.role_get_name(role)


def shown(items):
    return [(role_name(role), name) for role, name in items]


def compare(acc, expected, where, first_only=False):
    got = [(c.getRole(), c.name) for c in children(acc)]
    if first_only:
        got = got[:len(expected)]
    want = [(role, name if name is not None else got[i][1] if i < len(got) else None)
            for i, (role, name) in enumerate(expected)]
    check(got == want, "%s: %r, expected %r" % (where, shown(got), shown(want)))


def descendants(acc):
    for c in children(acc):
        yield c
        yield from descendants(c)


def top_level(app, role, name):
    for c in children(app):
        if c.getRole() == role and c.name == name:
            return c
    return None


def wait_for(what, find, seconds=20):
    """Polls, and lets the event listeners run meanwhile."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.iteration(False):
            pass
        found = find()
        if found is not None:
            return found
        time.sleep(0.05)
    sys.exit("FAIL: never found " + what)


# Windows that became active, as (role, name): what a screen reader speaks.
activated = []


def on_activate(event):
    activated.append((event.source.getRole(), event.source.name))


def run(t):
    env = {k: v for k, v in os.environ.items() if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
    env.update(t["locale"], QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    del activated[:]
    proc = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)

    def expect_done(what):
        line = proc.stdout.readline().strip()
        if line != "done " + what:
            sys.exit("FAIL: the dialogs said %r, expected 'done %s'" % (line, what))

    def command(what):
        proc.stdin.write(what + "\n")
        proc.stdin.flush()
        expect_done(what)

    try:
        expect_done("start")
        name = os.path.basename(sys.argv[1])
        desktop = pyatspi.Registry.getDesktop(0)
        app = wait_for("the application", lambda: next(
            (a for a in children(desktop) if a is not None and a.name == name and a.get_process_id() == proc.pid),
            None))
        dialog = wait_for("the update dialog", lambda: top_level(app, DIALOG_ROLE, "Brenmark Reflasher"))

        compare(dialog, dialog_children(t), "update dialog, idle")
        items = children(dialog)
        bar = items[7]
        check(bar.queryValue().currentValue == 0, "progress value while idle")
        check((bar.queryValue().minimumValue, bar.queryValue().maximumValue) == (0, 100), "progress range")
        ports = items[3]
        labels = [r.getTarget(0).name for r in ports.getRelationSet()
                  if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        check(labels == [t["port label"]], "port list labelled by %r" % labels)

        command("update")
        check(items[6].name == t["cancel"], "Update button during a transfer: %r" % items[6].name)
        check(bar.queryValue().currentValue == 99, "progress value in the final wait: %r"
              % bar.queryValue().currentValue)

        command("finish")
        notice = wait_for("the reboot notice", lambda: top_level(app, ALERT, t["notice caption"]))
        # Announced as an alert when it comes up, its text inside.
        wait_for("the notice's announcement",
                 lambda: True if (ALERT, t["notice caption"]) in activated else None)
        compare(notice, notice_children(t), "reboot notice", first_only=True)
        buttons = [(c.getRole(), c.name) for c in descendants(notice) if c.getRole() == PUSH_BUTTON]
        check(buttons == [(PUSH_BUTTON, "OK")], "reboot notice buttons %r" % shown(buttons))
        command("dismiss")

        command("about")
        about = wait_for("the About box", lambda: top_level(app, DIALOG_ROLE, t["about"]))
        compare(about, ABOUT, "About box")
        copyright_line = children(about)[2].name
        check(copyright_line.startswith("Copyright"), "copyright line %r" % copyright_line)
        command("unabout")
    finally:
        if proc.poll() is None:
            proc.stdin.write("quit\n")
            proc.stdin.flush()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
    if proc.returncode != 0:
        failures.append("the dialogs ended with status %d" % proc.returncode)


def main():
    pyatspi.Registry.registerEventListener(on_activate, "window:activate")
    for t in (ENGLISH, GERMAN):
        run(t)
    if failures:
        sys.exit("%d failure(s)" % len(failures))
    print("PASS")


if __name__ == "__main__":
    main()
