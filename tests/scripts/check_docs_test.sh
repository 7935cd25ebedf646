#!/usr/bin/env bash
# scripts/check-docs.py on a small tree of its own: as made it passes; each
# kind of drift (a link, an image, a section, a quoted path, a preset, the
# quick start's command, a log line of the manual page) fails it, naming
# what drifted.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-docs.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree="$work/tree"
mkdir -p "$tree"/{docs,scripts,tests/scripts,packaging/linux}
cat >"$tree/README.md" <<'TEXT'
# A project

![The window](docs/shot.png)

## Quick start

```
bash scripts/quickstart.sh
```

See [the log lines](docs/user-guide.md#what-the-log-lines-mean); the test is
`tests/scripts/quickstart_interrupt_test.py`. Build with `cmake --preset dev`
and test with `ctest --preset core`.
TEXT
cat >"$tree/docs/user-guide.md" <<'TEXT'
# User guide

## What the log lines mean

| Line | Meaning |
|---|---|
| `[Bridge] Started` | serving |
| `[NFC] UID: {uid}` | a tag was read |

Back to [the README](../README.md#quick-start).
TEXT
: >"$tree/docs/shot.png"
: >"$tree/scripts/quickstart.sh"
printf 'QUICKSTART_COMMAND = ("bash", "scripts/quickstart.sh")\n' \
  >"$tree/tests/scripts/quickstart_interrupt_test.py"
cat >"$tree/packaging/linux/velnor-bridge.1" <<'TEXT'
.SH OUTPUT
.TP
.B [Bridge] Started
serving.
.TP
.B [NFC] UID: \fIuid\fP
a tag was read.
.SH EXIT STATUS
TEXT
cat >"$tree/CMakePresets.json" <<'JSON'
{"version": 6,
 "configurePresets": [{"name": "dev", "binaryDir": "${sourceDir}/build/dev"}],
 "buildPresets": [{"name": "dev", "configurePreset": "dev"}],
 "testPresets": [{"name": "core", "configurePreset": "dev",
                  "filter": {"include": {"label": "^core$"}}}]}
JSON

check() {
  python3 "$script" --root "$1" --build build/dev >"$work/out" 2>&1
}
check "$tree" || { cat "$work/out"; echo "FAIL: the tree as made does not pass"; exit 1; }

# file | sed expression | what the check must say
cases=(
  "README.md|s,docs/user-guide.md#,docs/user-gide.md#,|broken link: docs/user-gide.md"
  "README.md|s,docs/shot.png,docs/shot-2.png,|broken link: docs/shot-2.png"
  "README.md|s,#what-the-log-lines-mean,#log-lines,|no section #log-lines"
  "docs/user-guide.md|s,README.md#quick-start,README.md#quickstart,|no section #quickstart"
  "README.md|s,tests/scripts/quickstart_interrupt_test.py,tests/scripts/gone_test.py,|no such file in the tree: tests/scripts/gone_test.py"
  "README.md|s,cmake --preset dev,cmake --preset devel,|no configure preset 'devel'"
  "README.md|s,ctest --preset core,ctest --preset unit,|no test preset 'unit'"
  "README.md|s,^bash scripts/quickstart.sh$,bash scripts/quickstart.sh --tray,|the quick start shows"
  "packaging/linux/velnor-bridge.1|s,Started,Running,|'[Bridge] Started' of the user guide is missing"
  "docs/user-guide.md|s,UID: {uid},UID {uid},|the manual's log line '[NFC] UID: {uid}' is missing"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file expression expected <<<"$entry"
  rm -rf "$work/case"
  cp -r "$tree" "$work/case"
  sed -i "$expression" "$work/case/$file"
  cmp -s "$tree/$file" "$work/case/$file" && { echo "FAIL: '$expression' changed nothing"; exit 1; }
  if check "$work/case"; then
    echo "FAIL: $file after '$expression' passed the check"
    exit 1
  fi
  grep -qF -- "$expected" "$work/out" || {
    cat "$work/out"
    echo "FAIL: $file after '$expression': the check did not say \"$expected\""
    exit 1
  }
done
# A manual page whose list is written from the guide at build time: the page
# as built is what is compared.
rm -rf "$work/case"
cp -r "$tree" "$work/case"
mkdir -p "$work/case/build/dev/packaging"
mv "$work/case/packaging/linux/velnor-bridge.1" "$work/case/build/dev/packaging/velnor-bridge.1"
printf '.SH OUTPUT\n@VELNOR_MAN_LOG_LINES@\n.SH EXIT STATUS\n' >"$work/case/packaging/linux/velnor-bridge.1"
check "$work/case" || { cat "$work/out"; echo "FAIL: a built page that matches the guide failed"; exit 1; }
sed -i 's,UID: ,UID ,' "$work/case/build/dev/packaging/velnor-bridge.1"
if check "$work/case"; then echo "FAIL: a built page that differs from the guide passed"; exit 1; fi
grep -qF "build/dev/packaging/velnor-bridge.1: the log line '[NFC] UID: {uid}'" "$work/out" ||
  { cat "$work/out"; echo "FAIL: the built page's drift was not named"; exit 1; }
echo "check-docs: ${#cases[@]} kinds of drift each fail it, and so does a built manual page's"
