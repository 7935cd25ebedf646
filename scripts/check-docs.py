#!/usr/bin/env python3
"""Checks that README.md and docs/ still match the tree:

- every relative link and image resolves (the file, and a #section in a
  page of ours);
- every path of the source tree quoted as code (`scripts/...`, `tests/...`)
  exists;
- every preset named in a cmake or ctest command exists, and every
  `ctest -R` / `-L` filter (also given to scripts/windows-test.sh) selects at
  least one test of that preset's build;
- README's quick-start commands are the ones the quick-start test runs;
- the manual page lists the same log lines as the user guide (the page as
  built, where its list is written from the guide's table).

Usage: check-docs.py [--build DIR] [--root DIR]
  --build  the build whose tests stand for the dev presets (default build/ci,
           else build/dev); the windows preset's are in build/windows. A
           filter whose build is not there is reported as not checked.
Exit status 1 when anything does not match, with one line for each.
"""
import argparse
import ast
import json
import os
import re
import shlex
import subprocess
import sys

SOURCE_DIRS = ("scripts", "tests", "src", "packaging", "cmake", "devservice", "tools", "bench",
               "docs", ".ci")
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
IMAGE_TAG = re.compile(r"<img\s[^>]*src=\"([^\"]+)\"")
FENCE = re.compile(r"^```[^\n]*\n(.*?)^```", re.S | re.M)
SPAN = re.compile(r"(`+)(.+?)\1", re.S)


class Problems:
    def __init__(self):
        self.lines = []
        self.notes = []

    def add(self, where, text):
        self.lines.append(f"{where}: {text}")


def pages(root):
    found = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    for dirpath, _, files in os.walk(docs):
        found += [os.path.join(dirpath, f) for f in sorted(files) if f.endswith(".md")]
    return found


def slug(heading):
    """The anchor a heading gets (GitHub's rule: lower case, punctuation out,
    spaces to hyphens)."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        text = FENCE.sub("", open(path, encoding="utf-8").read())
        found, seen = set(), {}
        for heading in re.findall(r"^#{1,6}\s+(.+?)\s*#*\s*$", text, re.M):
            base = slug(heading)
            n = seen.get(base, 0)
            found.add(base if n == 0 else f"{base}-{n}")
            seen[base] = n + 1
        cache[path] = found
    return cache[path]


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def code_of(text):
    """(offset, code) for every fenced block and every inline code span."""
    pieces = [(m.start(1), m.group(1)) for m in FENCE.finditer(text)]
    prose = FENCE.sub(lambda m: " " * len(m.group(0)), text)
    pieces += [(m.start(2), m.group(2)) for m in SPAN.finditer(prose)]
    return pieces


def check_links(root, page, text, problems):
    rel = os.path.relpath(page, root)
    prose = FENCE.sub(lambda m: " " * len(m.group(0)), text)
    prose = SPAN.sub(lambda m: " " * len(m.group(0)), prose)
    targets = [(m.start(), m.group(1)) for m in LINK.finditer(prose)]
    targets += [(m.start(), m.group(1)) for m in IMAGE_TAG.finditer(prose)]
    for offset, target in targets:
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
            continue
        where = f"{rel}:{line_of(text, offset)}"
        file_part, _, anchor = target.partition("#")
        resolved = page if not file_part else os.path.normpath(
            os.path.join(os.path.dirname(page), file_part))
        if not os.path.exists(resolved):
            problems.add(where, f"broken link: {target} ({os.path.relpath(resolved, root)} "
                                "does not exist)")
        elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
            problems.add(where, f"broken link: {target} (no section #{anchor} in "
                                f"{os.path.relpath(resolved, root)})")


def check_paths(root, page, text, problems):
    rel = os.path.relpath(page, root)
    for offset, code in code_of(text):
        for word in re.findall(r"[\w./+-]+", code):
            word = word.rstrip(".")
            if not word.startswith(tuple(d + "/" for d in SOURCE_DIRS)):
                continue
            if not os.path.exists(os.path.join(root, word)):
                problems.add(f"{rel}:{line_of(text, offset)}", f"no such file in the tree: {word}")


def load_presets(root):
    with open(os.path.join(root, "CMakePresets.json")) as f:
        data = json.load(f)
    kinds = {}
    for kind, key in (("configure", "configurePresets"), ("build", "buildPresets"),
                      ("test", "testPresets")):
        kinds[kind] = {p["name"]: p for p in data.get(key, []) if not p.get("hidden")}
    return kinds


def preset_label(test_preset):
    label = test_preset.get("filter", {}).get("include", {}).get("label")
    return label


class TestLister:
    """The tests of a build, as ctest lists them (ctest -N)."""

    def __init__(self, root, dev_build, problems):
        self.root, self.dev_build, self.problems = root, dev_build, problems

    def build_of(self, test_preset):
        configure = test_preset.get("configurePreset", "")
        if configure == "windows":
            return os.path.join(self.root, "build", "windows")
        return self.dev_build

    def count(self, build, regex, label):
        command = ["ctest", "--test-dir", build, "-N"]
        if regex:
            command += ["-R", regex]
        if label:
            command += ["-L", label]
        out = subprocess.run(command, capture_output=True, text=True, check=False).stdout
        found = re.search(r"^Total Tests: (\d+)", out, re.M)
        return int(found.group(1)) if found else 0


def commands_in(code):
    """Each command line in a piece of code, split into words."""
    code = code.replace("\\\n", " ")
    for line in code.splitlines():
        line = re.sub(r"\s+(#|::).*$", "", line.strip())
        if not line:
            continue
        try:
            words = shlex.split(line)
        except ValueError:
            continue
        # Leading VAR=value settings and a sub-shell's parenthesis.
        while words and (re.match(r"^\(?[A-Z_]+=", words[0]) or words[0] in ("(", "sudo")):
            words = words[1:]
        yield words


def option(words, *names):
    for i, word in enumerate(words):
        for name in names:
            if word == name and i + 1 < len(words):
                return words[i + 1]
            if word.startswith(name + "="):
                return word[len(name) + 1:]
    return None


def check_commands(root, page, text, presets, lister, problems):
    rel = os.path.relpath(page, root)
    for offset, code in code_of(text):
        where = f"{rel}:{line_of(text, offset)}"
        for words in commands_in(code):
            if not words:
                continue
            tool = os.path.basename(words[0])
            if tool == "cmake":
                preset = option(words, "--preset")
                kind = "build" if "--build" in words else "configure"
                if preset and preset not in presets[kind]:
                    problems.add(where, f"no {kind} preset '{preset}' (cmake {' '.join(words[1:])})")
            elif tool == "ctest" or (tool == "bash" and len(words) > 1
                                     and words[1].endswith("windows-test.sh")):
                windows = tool == "bash"
                name = "windows" if windows else option(words, "--preset")
                if name is None:
                    continue  # a ctest in a build directory of the reader's own
                if name not in presets["test"]:
                    problems.add(where, f"no test preset '{name}' ({' '.join(words)})")
                    continue
                regex, label = option(words, "-R", "--tests-regex"), option(words, "-L", "--label-regex")
                if regex is None and label is None:
                    continue
                test_preset = presets["test"][name]
                build = lister.build_of(test_preset)
                if not os.path.exists(os.path.join(build, "CTestTestfile.cmake")):
                    problems.notes.append(f"{where}: not checked, {os.path.relpath(build, root)} "
                                          f"is not built: {' '.join(words)}")
                    continue
                labels = [l for l in (preset_label(test_preset), label) if l]
                found = lister.count(build, regex, labels[0] if len(labels) == 1 else None)
                if len(labels) == 2 and found:
                    # Both the preset's label and the command's must hold.
                    found = min(found, lister.count(build, regex, labels[1]))
                if found == 0:
                    problems.add(where, f"selects no test of {os.path.relpath(build, root)}: "
                                        f"{' '.join(words)}")


def section(text, title_pattern):
    """The text under the first heading matching title_pattern, to the next
    heading of the same or a higher level."""
    match = re.search(rf"^(#+)\s+{title_pattern}.*$", text, re.M)
    if not match:
        return None
    level = len(match.group(1))
    rest = text[match.end():]
    end = re.search(rf"^#{{1,{level}}}\s", rest, re.M)
    return rest[:end.start()] if end else rest


def quickstart_commands(root):
    """What tests/scripts/quickstart_interrupt_test.py runs, from its
    QUICKSTART_COMMAND."""
    path = os.path.join(root, "tests", "scripts", "quickstart_interrupt_test.py")
    tree = ast.parse(open(path, encoding="utf-8").read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
                isinstance(t, ast.Name) and t.id == "QUICKSTART_COMMAND" for t in node.targets):
            return " ".join(ast.literal_eval(node.value))
    return None


def check_quickstart(root, readme_text, problems):
    expected = quickstart_commands(root)
    if expected is None:
        problems.add("tests/scripts/quickstart_interrupt_test.py", "no QUICKSTART_COMMAND")
        return
    body = section(readme_text, r"Quick start")
    if body is None:
        problems.add("README.md", "no \"Quick start\" section")
        return
    shown = [" ".join(words) for m in FENCE.finditer(body) for words in commands_in(m.group(1))]
    if shown != [expected]:
        problems.add("README.md", f"the quick start shows {shown}, but its test runs "
                                  f"['{expected}']")


def log_lines_of_guide(text):
    body = section(text, r"What the log lines mean") or ""
    return [m.group(1) for m in re.finditer(r"^\|\s*`(\[[^`]+)`\s*\|", body, re.M)]


def log_lines_of_manual(text):
    body = text.split(".SH OUTPUT", 1)[-1].split("\n.SH ", 1)[0]
    lines = []
    for line in re.findall(r"^\.B (\[.*)$", body, re.M):
        line = re.sub(r"\\fI(.*?)\\fP", r"{\1}", line)
        lines.append(line.replace("\\(em", "\u2014").replace("\\-", "-"))
    return lines


def check_manual(root, build, problems):
    """The manual's log lines are written from the user guide's table when
    the page is configured (@VELNOR_MAN_LOG_LINES@): then the built page is
    compared; a page that lists them by hand is compared as it is."""
    guide = os.path.join(root, "docs", "user-guide.md")
    manual = os.path.join(root, "packaging", "linux", "velnor-bridge.1")
    text = open(manual, encoding="utf-8").read()
    if "@VELNOR_MAN_LOG_LINES@" in text:
        manual = os.path.join(build, "packaging", "velnor-bridge.1")
        if not os.path.exists(manual):
            problems.notes.append(f"the manual's log lines not checked: {os.path.relpath(manual, root)}"
                                  " is not built")
            return
        text = open(manual, encoding="utf-8").read()
    in_guide = log_lines_of_guide(open(guide, encoding="utf-8").read())
    in_manual = log_lines_of_manual(text)
    if not in_guide:
        problems.add("docs/user-guide.md", "no log lines under \"What the log lines mean\"")
    for line in in_guide:
        if line not in in_manual:
            problems.add(os.path.relpath(manual, root), f"the log line {line!r} of the user "
                                                        "guide is missing")
    for line in in_manual:
        if line not in in_guide:
            problems.add("docs/user-guide.md", f"the manual's log line {line!r} is missing")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--build")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    build = args.build
    if build is None:
        build = next((b for b in ("build/ci", "build/dev")
                      if os.path.exists(os.path.join(root, b, "CTestTestfile.cmake"))), "build/ci")
    build = os.path.join(root, build)

    problems = Problems()
    presets = load_presets(root)
    lister = TestLister(root, build, problems)
    for page in pages(root):
        text = open(page, encoding="utf-8").read()
        check_links(root, page, text, problems)
        check_paths(root, page, text, problems)
        check_commands(root, page, text, presets, lister, problems)
        if os.path.basename(page) == "README.md" and os.path.dirname(page) == root:
            check_quickstart(root, text, problems)
    check_manual(root, build, problems)

    for note in problems.notes:
        print(f"check-docs: {note}")
    for line in problems.lines:
        print(f"check-docs: {line}", file=sys.stderr)
    if problems.lines:
        print(f"check-docs: {len(problems.lines)} problem(s) in README.md and docs/",
              file=sys.stderr)
        return 1
    print(f"check-docs: README.md and docs/ match the tree ({len(pages(root))} pages)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
