#!/usr/bin/env python3
"""Reads the running window's accessibility tree over AT-SPI and checks what a screen reader gets.

Prints every node as `role: name`, then each problem on its own line; exits 1 if there is any."""
import re
import sys
import time

import pyatspi


def find_application(name, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def walk(node, depth=0):
    yield depth, node
    for child in node:
        if child is not None:
            yield from walk(child, depth + 1)


def main():
    app = find_application(sys.argv[1] if len(sys.argv) > 1 else "jabtrack")
    if app is None:
        print("no application named jabtrack on the accessibility bus")
        return 1
    nodes = [(depth, node.getRoleName(), node.name or "") for depth, node in walk(app)]
    for depth, role, name in nodes:
        print(f"{'  ' * depth}{role}: {name!r}")
    problems = []
    roles = [role for _, role, _ in nodes]
    names = {name for _, _, name in nodes}
    if not any(depth == 1 and role in ("window", "frame") for depth, role, _ in nodes):
        problems.append("the main window does not read as a window")
    labels = [name for _, role, name in nodes if role == "label"]
    if not any(re.fullmatch(r"\d\d:\d\d:\d\d [AP]M", name) for name in labels):
        problems.append("no label says the time")
    if not any(re.fullmatch(r"\d\d [A-Z][a-z]{2} \d{4}", name) for name in labels):
        problems.append("no label says the date")
    for shown in ("Pincode", "Date", "[dd-mm-yyyy]", "Search \nAvailable Vaccine"):
        if shown not in labels:
            problems.append(f"no label says {shown!r}")
    if not any("Centre-Name" in name and "Age-Group" in name for name in labels):
        problems.append("the header words are not read")
    for field in ("Pincode", "Date"):
        if not any(role == "text" and name == field for _, role, name in nodes):
            problems.append(f"no text field named {field!r}")
    for depth, role, name in nodes:
        if depth > 0 and not name and role not in ("panel", "filler", "scroll pane", "scroll bar"):
            problems.append(f"a {role} has no name")
    for problem in problems:
        print("problem:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
