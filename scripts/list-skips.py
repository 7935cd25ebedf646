#!/usr/bin/env python3
"""Lists the tests that skipped, with their reasons, from ctest's JUnit files
and GoogleTest's XML files.

Usage: list-skips.py LABEL=PATH ...   (LABEL is the preset; PATH is a JUnit
file, or a directory whose *.xml files are read: the Windows lane's, where
each test program is one ctest test and its cases are in GoogleTest's files)
A test's reason is the message it gave (GoogleTest's "Skipped" lines), or
ctest's own when it has none. Prints nothing when nothing skipped.
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

REASON = re.compile(r": Skipped\n(.*?)\n*\[  SKIPPED \]", re.S)
# GoogleTest's message starts with where the skip is: "file:line".
LOCATION = re.compile(r"\A[^\n]*:\d+\n")


def reason_of(case):
    output = case.findtext("system-out") or ""
    found = REASON.search(output)
    if found and found.group(1).strip():
        return " ".join(found.group(1).split())
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    message = " ".join(LOCATION.sub("", message).split())
    return message or "no reason given"


def files_of(path):
    path = pathlib.Path(path)
    return sorted(path.glob("*.xml")) if path.is_dir() else [path]


def main(arguments):
    skips = []
    for argument in arguments:
        label, _, path = argument.partition("=")
        for file in files_of(path):
            try:
                root = ET.parse(file).getroot()
            except (OSError, ET.ParseError):
                continue  # that preset did not get as far as its tests
            # GoogleTest's own files name a case by its suite and itself.
            googletest = root.tag == "testsuites"
            for case in root.iter("testcase"):
                if case.get("status") == "skipped" or case.get("result") == "skipped" or \
                        case.find("skipped") is not None:
                    # A parameterised test's name ends in its parameter's bytes.
                    name = case.get("name", "?").split("  # GetParam()")[0]
                    if googletest:
                        name = f"{case.get('classname', '?')}.{name}"
                    skips.append((label, name, reason_of(case)))
    if skips:
        print(f"==== skipped tests ({len(skips)}) ====")
        for label, name, reason in skips:
            print(f"  [{label}] {name}: {reason}")


if __name__ == "__main__":
    main(sys.argv[1:])
