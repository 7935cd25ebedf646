#!/usr/bin/env python3
"""Lists the tests that skipped, with their reasons, from ctest's JUnit files.

Usage: list-skips.py LABEL=JUNIT_FILE ...   (LABEL is the preset)
A test's reason is the message it gave (GoogleTest's "Skipped" lines), or
ctest's own when it has none. Prints nothing when nothing skipped.
"""
import re
import sys
import xml.etree.ElementTree as ET

REASON = re.compile(r": Skipped\n(.*?)\n*\[  SKIPPED \]", re.S)


def reason_of(case):
    output = case.findtext("system-out") or ""
    found = REASON.search(output)
    if found and found.group(1).strip():
        return " ".join(found.group(1).split())
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    return message or "no reason given"


def main(arguments):
    skips = []
    for argument in arguments:
        label, _, path = argument.partition("=")
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError):
            continue  # that preset did not get as far as its tests
        for case in root.iter("testcase"):
            if case.get("status") == "skipped" or case.find("skipped") is not None:
                # A parameterised test's name ends in its parameter's bytes.
                name = case.get("name", "?").split("  # GetParam()")[0]
                skips.append((label, name, reason_of(case)))
    if skips:
        print(f"==== skipped tests ({len(skips)}) ====")
        for label, name, reason in skips:
            print(f"  [{label}] {name}: {reason}")


if __name__ == "__main__":
    main(sys.argv[1:])
