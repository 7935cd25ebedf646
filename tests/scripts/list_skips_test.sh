#!/usr/bin/env bash
# scripts/list-skips.py on the files the lanes write: ctest's JUnit (a
# skipped test's reason in its output), and a directory holding ctest's
# JUnit and GoogleTest's own XML, where the Windows lane's skipped cases
# are (each of its test programs is one ctest test, which passed).
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/list-skips.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/ci.junit.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="2" failures="0" disabled="0" skipped="1">
  <testcase name="Tray.ShowsIcon" classname="Tray.ShowsIcon" status="skipped">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] Tray.ShowsIcon
tray_test.cpp:40: Skipped
no tray on this display

[  SKIPPED ] Tray.ShowsIcon (0 ms)</system-out>
  </testcase>
  <testcase name="Reader.Lists" classname="Reader.Lists" status="run"/>
</testsuite>
XML
mkdir "$work/windows"
cat >"$work/windows/ctest.junit.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="1" failures="0" disabled="0" skipped="0">
  <testcase name="platform_win32_test" classname="platform_win32_test" status="run"/>
</testsuite>
XML
cat >"$work/windows/platform_win32_test.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="3" failures="0" disabled="0" errors="0" time="0" name="AllTests">
  <testsuite name="StateDir" tests="3" failures="0" disabled="0" skipped="2" errors="0" time="0">
    <testcase name="OthersHaveNoAccess" file="Z:\src\platform_win32_test.cpp" line="168" status="run" result="skipped" time="0" classname="StateDir">
      <skipped message="Z:\src\platform_win32_test.cpp:168&#x0A;Wine keeps no DACLs"><![CDATA[Z:\src\platform_win32_test.cpp:168
Wine keeps no DACLs]]></skipped>
    </testcase>
    <testcase name="IsMade" file="Z:\src\platform_win32_test.cpp" line="150" status="run" result="completed" time="0" classname="StateDir" />
    <testcase name="Silent" file="Z:\src\platform_win32_test.cpp" line="180" status="run" result="skipped" time="0" classname="StateDir">
      <skipped message="Z:\src\platform_win32_test.cpp:180&#x0A;"><![CDATA[Z:\src\platform_win32_test.cpp:180
]]></skipped>
    </testcase>
  </testsuite>
</testsuites>
XML

python3 "$script" "ci=$work/ci.junit.xml" "windows=$work/windows" "asan=$work/missing.xml" >"$work/out"
cat >"$work/expected" <<'TEXT'
==== skipped tests (3) ====
  [ci] Tray.ShowsIcon: no tray on this display
  [windows] StateDir.OthersHaveNoAccess: Wine keeps no DACLs
  [windows] StateDir.Silent: no reason given
TEXT
diff -u "$work/expected" "$work/out" || { echo "FAIL: list-skips.py's list differs"; exit 1; }

# Nothing skipped: nothing printed.
python3 "$script" "windows=$work/windows/ctest.junit.xml" >"$work/none"
[[ ! -s $work/none ]] || { echo "FAIL: a list without skips: $(cat "$work/none")"; exit 1; }
echo "list-skips: ctest's and GoogleTest's skips listed with their reasons"
