#!/usr/bin/env python3
"""Turns the raw results of bench/run.sh into bench/results/results.md and
results.json: one row per measured figure, with its goal and verdict."""

import argparse
import glob
import json
import os
import re
import statistics

KIB_PER_MIB = 1024


def load(raw, name):
    path = os.path.join(raw, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def callgrind_totals(prefix):
    """{phase: instructions} from the dumps of one callgrind run."""
    totals = {}
    for path in glob.glob(prefix + ".callgrind.*"):
        trigger, total = None, None
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("desc: Trigger: Client Request: "):
                    trigger = line.split(": ", 3)[3].strip()
                elif line.startswith("totals: "):
                    total = int(line.split()[1])
        if trigger and total is not None:
            totals[trigger] = total
    return totals


def linear_slope(points):
    """Least-squares slope of [x, y] points."""
    if len(points) < 2:
        return 0.0
    mx = statistics.fmean(p[0] for p in points)
    my = statistics.fmean(p[1] for p in points)
    variance = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / variance if variance else 0.0


def fmt_int(value):
    return f"{value:,.0f}"


def fmt_mib(kib):
    return f"{kib / KIB_PER_MIB:.1f} MiB"


def breakdown_text(memory):
    """Where one sample's resident pages are."""
    parts = memory["breakdown"]
    largest = ", ".join(f"{f['file']} {fmt_mib(f['rss_kb'])}"
                        for f in parts["largest_files"][:4])
    return (f"of it libQt6* files {fmt_mib(parts['qt_libraries_kb'])}, other shared "
            f"libraries {fmt_mib(parts['other_libraries_kb'])}, the rest (heap, stacks, "
            f"program) {fmt_mib(parts['rest_kb'])}; largest: {largest}")


class Table:
    def __init__(self):
        self.rows = []

    def add(self, number, what, measured, goal, met, notes=""):
        self.rows.append({"scenario": number, "what": what, "measured": measured,
                          "goal": goal, "met": met, "notes": notes})

    def not_measured(self, number, what, goal, why):
        self.add(number, what, "not measured", goal, None, why)


def verdict(met):
    return {True: "met", False: "**MISSED**", None: "—"}[met]


STORES = {
    "model": "system trust store, modelled as the compiled-in PEM: Debian's "
             "ca-certificates.crt with the development CA appended",
    "file": "system trust store as a build without VELNOR_CA_BUNDLE uses it: no "
            "compiled-in PEM, libcurl's default CA file (the development CA appended "
            "to it in a private mount namespace)",
    "devca": "one-certificate store: the development CA compiled in (the bench build)",
}


def cycles_runs(raw, store):
    """Per-cycle instruction counts of each complete callgrind run of a store."""
    runs, trust_bytes = [], 0
    for path in sorted(glob.glob(os.path.join(raw, f"cycles-{store}-*.json"))):
        prefix = path[: -len(".json")]
        with open(path, encoding="utf-8") as f:
            info = json.load(f)
        totals = callgrind_totals(prefix)
        run = {}
        for data in info["phases"]:
            # Only phases in which the service saw every poll (and every
            # upload) count.
            complete = data["polls_seen_by_service"] == data["cycles"] and \
                data.get("uploads_seen_by_service", data["cycles"]) == data["cycles"]
            if data["phase"] in totals and complete:
                run[data["phase"]] = totals[data["phase"]] / data["cycles"]
        if "poll" in run and "poll+reader" in run:
            runs.append(run)
            trust_bytes = info["trust_bytes"]
    return runs, trust_bytes


def cycles_rows(table, raw, results):
    goal = 150_000
    figures = {}
    for store in STORES:
        runs, trust_bytes = cycles_runs(raw, store)
        if runs:
            figures[store] = {"poll": statistics.median(r["poll"] for r in runs),
                              "poll+reader": statistics.median(r["poll+reader"] for r in runs),
                              "runs": runs, "trust_bytes": trust_bytes}
    if not figures:
        return table.not_measured("1", "Instructions per idle poll cycle", "≤ 150,000",
                                  "no callgrind results")
    for store, label in STORES.items():
        if store not in figures:
            continue
        figure = figures[store]
        poll, both = figure["poll"], figure["poll+reader"]
        results[f"cycles_{store}"] = figure
        is_goal_row = store == "model"
        met = max(poll, both) <= goal
        notes = f"{label}; median of {len(figure['runs'])} callgrind runs of 60 cycles"
        if is_goal_row and not met:
            notes += (f"; missed: each exchange handles the whole "
                      f"{figure['trust_bytes'] / 1024:.0f} KiB PEM text again (the thread's "
                      "client is found by comparing it, libcurl copies and compares its "
                      "CAINFO_BLOB per request)")
            if "file" in figures:
                notes += (f"; the same roots from libcurl's CA file: "
                          f"{fmt_int(figures['file']['poll'])} per poll")
        table.add("1", "Instructions per idle poll cycle (poll only / poll + reader check "
                  "every second cycle)", f"{fmt_int(poll)} / {fmt_int(both)}",
                  "≤ 150,000" if is_goal_row else "(≤ 150,000, for comparison)",
                  met if is_goal_row else None, notes)
    log_file_row(table, figures, results)


def log_file_row(table, figures, results):
    """A poll that carries a scan (read, upload, two log lines), the log file off and on."""
    def with_scans(store):
        return [r for r in figures[store]["runs"] if "scan" in r and "scan+log file" in r]

    store = next((s for s in STORES if s in figures and with_scans(s)), None)
    if store is None:
        return table.not_measured("1", "Instructions per poll cycle with a scan, log file "
                                  "off / on", "< 5 % more", "no complete scan phases in the runs")
    runs = with_scans(store)
    off = statistics.median(r["scan"] for r in runs)
    on = statistics.median(r["scan+log file"] for r in runs)
    more = (on - off) / off * 100
    results["cycles_scan_log_file"] = {"store": store, "off": off, "on": on, "percent_more": more}
    table.add("1", "Instructions per poll cycle with a scan (card read, upload, two log lines), "
              "log file off / on", f"{fmt_int(off)} / {fmt_int(on)} ({more:+.2f} %)",
              "< 5 % more", more < 5,
              f"{STORES[store]}; median of {len(runs)} callgrind runs of 20 such cycles; "
              "idle polls write no line, so the file costs them nothing; user-space "
              "instructions only (the kernel's part of the append is not counted)")


def summary_or_none(data, *keys):
    for key in keys:
        if data is None or key not in data:
            return None
        data = data[key]
    return data


def cpu_row(table, raw, results):
    data = load(raw, "cpu.json")
    if not data:
        return table.not_measured("2", "CPU while idle, real pacing", "≤ 3 s/h", "no result")
    per_hour = data["cpu_seconds_per_hour"]["median"]
    fine = data["schedstat_cpu_seconds_per_hour"]["median"]
    seconds = statistics.median(r["seconds"] for r in data["runs"])
    polls = statistics.median(r["polls"] for r in data["runs"])
    resolution = data["tick_seconds"] * 3600 / seconds
    results["cpu"] = data
    table.add("2", "CPU seconds per hour, idle at the real pacing (headless program)",
              f"{per_hour:.2f} s/h (schedstat: {fine:.3f} s/h)", "≤ 3 s/h", per_hour <= 3,
              f"utime+stime from /proc/PID/stat over {seconds:.0f} s, median of "
              f"{len(data['runs'])} runs ({polls:.0f} polls per run); one clock tick is "
              f"{resolution:.2f} s/h at this length, so the schedstat sum over the "
              "threads gives the finer figure")


def latency_row(table, raw, results):
    data = load(raw, "latency.json")
    if not data:
        return table.not_measured("3", "Scan latency", "mean ≤ 0.80 s, max ≤ 1.60 s",
                                  "no result")
    seconds = data["seconds"]
    tail = data["poll_to_arrival_seconds"]
    results["latency"] = data
    met = seconds["mean"] <= 0.80 and seconds["max"] <= 1.60
    wait = seconds["mean"] - tail["mean"]
    notes = (f"{seconds['n']} scans requested at evenly spread phases of the poll cycle, real "
             f"program, the rig's card on the reader; waiting for the next poll: mean "
             f"{wait:.3f} s; from that poll to the UID's arrival (read + upload on a fresh "
             f"connection): mean {tail['mean']:.3f} s, max {tail['max']:.3f} s")
    table.add("3", "Scan requested on the service → UID arrives there",
              f"mean {seconds['mean']:.3f} s, max {seconds['max']:.3f} s "
              f"(median {seconds['median']:.3f} s)", "mean ≤ 0.80 s, max ≤ 1.60 s", met, notes)


def read_row(table, raw, results):
    data = load(raw, "read.json")
    if not data:
        return table.not_measured("4", "Panel read latency", "≤ 0.35 s beyond pcscd",
                                  "no result")
    detect, read, beyond = (data["pcscd_detection_s"], data["read_s"],
                            data["read_beyond_pcscd_s"])
    results["panel_read"] = data
    table.add("4", "Panel read: card on the reader → read_uid_until returns, beyond pcscd's "
              "own detection", f"mean {beyond['mean']:.3f} s, max {beyond['max']:.3f} s",
              "≤ 0.35 s", beyond["max"] <= 0.35,
              f"{data['trials']} trials; pcscd reports the card (SCardGetStatusChange) after "
              f"mean {detect['mean']:.3f} s / max {detect['max']:.3f} s, the read returns after "
              f"mean {read['mean']:.3f} s / max {read['max']:.3f} s; verdict on the maximum")


def memory_rows(table, raw, results):
    data = load(raw, "memory.json")
    if not data:
        table.not_measured("5", "Resident memory, headless", "≤ 12 MiB", "no result")
        table.not_measured("5", "Resident memory, tray mode", "≤ 30 MiB", "no result")
        return
    results["memory"] = data
    headless = data["headless_rss_kb"]["median"]
    pss = statistics.median(r["pss_kb"] for r in data["headless_runs"])
    met = headless <= 12 * KIB_PER_MIB
    notes = (f"VmRSS after settling, median of {data['headless_rss_kb']['n']} runs "
             f"(PSS {fmt_mib(pss)}); " + breakdown_text(data["headless_runs"][0]))
    table.add("5", "Resident memory, core bridge headless (no display)", fmt_mib(headless),
              "≤ 12 MiB", met, notes)
    tray = data["tray"]
    if "not_measured" in tray:
        why = tray["not_measured"].splitlines()[0]
        for what in ("tray mode under Xvfb + trayer", "tray mode after the panel was opened "
                     "and closed", "panel open: panel + web engine processes"):
            table.not_measured("5", "Resident memory, " + what,
                               "—" if what.startswith("panel open") else "≤ 30 MiB", why)
        return
    n = tray["tray_rss_kb"]["n"]
    idle = tray["tray_rss_kb"]["median"]
    closed = tray["after_close_rss_kb"]["median"]
    table.add("5", "Resident memory, main process in tray mode (Xvfb + trayer, --tray)",
              fmt_mib(idle), "≤ 30 MiB", idle <= 30 * KIB_PER_MIB,
              f"median of {n} sessions; " + breakdown_text(tray["sessions"][0]["tray"]))
    table.add("5", "Resident memory, main process after a panel window was opened and closed",
              fmt_mib(closed), "≤ 30 MiB", closed <= 30 * KIB_PER_MIB,
              "opened by a click on the tray icon, closed by WM_DELETE_WINDOW")
    table.add("5", "Resident memory, panel open: velnor-panel + QtWebEngineProcess children",
              f"RSS sum {fmt_mib(tray['panel_open_rss_kb_sum']['median'])}, "
              f"PSS sum {fmt_mib(tray['panel_open_pss_kb_sum']['median'])}", "—", None,
              "the RSS sum counts shared pages once per process; the PSS sum shares them out")


def startup_row(table, raw, results):
    data = load(raw, "startup.json")
    if not data:
        return table.not_measured("6", "Start-up", "≤ 60 ms", "no result")
    ms = data["ms"]
    results["startup"] = data
    table.add("6", "Start-up: exec → \"[Bridge] Started\" (stored token, local service)",
              f"{ms['median']:.1f} ms", "≤ 60 ms (median)", ms["median"] <= 60,
              f"median of {ms['n']} runs (min {ms['min']:.1f}, max {ms['max']:.1f} ms)")


def shutdown_rows(table, raw, results):
    data = load(raw, "shutdown.json")
    names = {"idle": "idle, the loops in their waits",
             "poll_hanging": "a poll the service never answers",
             "upload_in_flight": "an upload under way"}
    if not data:
        for case, what in names.items():
            table.not_measured("9", f"SIGTERM → exit: {what}", "—", "no result")
        return
    results["shutdown"] = data
    hold_ms = data["upload_hold_seconds"] * 1000
    before = data.get("baseline_cases", {})
    for case, what in names.items():
        figures = data["cases"][case]
        if any(t is None for t in figures["seconds"]):
            table.add("9", f"SIGTERM → exit: {what}", "did not end", "—", False)
            continue
        median, spread = shutdown_figures(figures)
        # The stop waits only for what must not be lost: an upload, within
        # its own time; an idle poll is cancelled.
        upload = case == "upload_in_flight"
        limit = 100 + (hold_ms if upload else 0)
        goal = (f"≤ {limit:.0f} ms (the upload's {hold_ms:.0f} ms + 100)" if upload
                else f"≤ {limit:.0f} ms")
        met = median <= limit
        notes = spread
        if upload:
            logged = all(figures["upload_logged"])
            met = met and logged
            notes += ("; the upload's line logged in every run" if logged
                      else "; **the upload's line missing in some runs**")
        if case in before and all(t is not None for t in before[case]["seconds"]):
            before_median, _ = shutdown_figures(before[case])
            notes += (f"; the program of {data['baseline_label']}: "
                      + (f"{before_median:.0f} ms" if upload else f"{before_median:.1f} ms"))
            if upload:
                notes += (" (the upload's line logged)" if all(before[case]["upload_logged"])
                          else " (the upload cut short: its line not logged)")
            if not upload:
                # Only the upload case may take longer, by the upload's own time.
                # (1 ms: how far apart the medians of two batches of runs of
                # one program lie here.)
                met = met and median <= before_median + 1
                goal += f", and no slower than {data['baseline_label']} (+1 ms)"
        shown = f"{median:.0f} ms" if upload else f"{median:.1f} ms"
        table.add("9", f"SIGTERM → exit: {what}", shown, goal, met, notes)


def shutdown_figures(figures):
    """(median ms, a note with the runs and their spread)."""
    ms = sorted(t * 1000 for t in figures["seconds"])
    return ms[len(ms) // 2], f"median of {len(ms)} runs (min {ms[0]:.1f}, max {ms[-1]:.1f} ms)"


def soak_rows(table, raw, results, leak_exit):
    data = load(raw, "soak.json")
    if data:
        results["soak"] = data
        # Warm-up: the heap settles over the first few hundred scans.
        warmup = data["cycles"] * 3 // 10
        samples = [s for s in data["rss_samples"] if s[0] >= warmup]
        late = [s for s in data["rss_samples"] if s[0] >= data["cycles"] // 2]
        slope = linear_slope(samples) * 1000
        late_slope = linear_slope(late) * 1000
        span = data["cycles"] - warmup
        growth = slope * span / 1000
        complete = (data["uids_received_by_service"] == data["scans_requested"]
                    and data["scan_sent_200_lines"] == data["scans_requested"])
        flat = growth < 64 and complete
        results["soak_summary"] = {"warmup_cycles": warmup, "slope_kb_per_1000": slope,
                                   "second_half_slope_kb_per_1000": late_slope}
        table.add("7", "Soak: resident memory after warm-up, release build",
                  f"{slope:+.2f} KB per 1,000 cycles", "flat", flat,
                  f"{data['cycles']:,} poll cycles with {data['scans_requested']:,} scans "
                  f"({data['uids_received_by_service']:,} UIDs arrived), RSS sampled every "
                  f"{samples[1][0] - samples[0][0] if len(samples) > 1 else 0} cycles; "
                  f"{fmt_mib(data['rss_samples'][0][1])} at the first sample, "
                  f"{fmt_mib(samples[0][1])} after {warmup:,} warm-up cycles, "
                  f"{fmt_mib(data['rss_samples'][-1][1])} at the end; second half "
                  f"{late_slope:+.2f} KB per 1,000 cycles; flat means a fitted growth under "
                  f"64 KB over the {span:,} cycles after warm-up")
    else:
        table.not_measured("7", "Soak: resident memory", "flat", "no result")
    asan = load(raw, "soak-asan.json")
    log_path = os.path.join(raw, "soak-asan.log")
    if leak_exit is None or not os.path.exists(log_path):
        return table.not_measured("7", "Soak under AddressSanitizer, LeakSanitizer at exit",
                                  "no leak", "not run")
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    leaks = len(re.findall(r"ERROR: LeakSanitizer", log))
    errors = len(re.findall(r"ERROR: AddressSanitizer", log))
    results["leaks"] = {"exit": leak_exit, "leak_reports": leaks, "asan_errors": errors,
                        "soak": asan}
    clean = leak_exit == 0 and leaks == 0 and errors == 0 and asan is not None
    measured = "no leak, no error" if clean else (
        f"{leaks} leak report(s), {errors} error(s), exit {leak_exit}")
    detail = ""
    if asan:
        detail = (f"{asan['cycles']:,} cycles, {asan['scans_requested']:,} scans "
                  f"({asan['uids_received_by_service']:,} UIDs arrived); ")
    table.add("7", "Soak under AddressSanitizer, LeakSanitizer at exit (detect_leaks=1)",
              measured, "no leak", clean, detail + "build/bench-asan")


def table_lines(table):
    """The table in markdown, one line per row after the header."""
    lines = ["| # | What | Measured | Goal | Verdict | How, and notes |",
             "|---|---|---|---|---|---|"]
    for row in table.rows:
        cells = [row["scenario"], row["what"], row["measured"], row["goal"],
                 verdict(row["met"]), row["notes"]]
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    return lines


def page(title, introduction, table, meta):
    """A results page: its title, what was measured how, the table, the run's notes."""
    lines = [f"# Velnor NFC bridge — {title}", "", *introduction, ""] + table_lines(table)
    if meta.get("notes"):
        lines += [""] + [f"- {note}" for note in meta["notes"]]
    return "\n".join(lines) + "\n"


def markdown(table, meta):
    return page("benchmark results", [
        f"Measured {meta['date']} on {meta['machine']} (commit {meta['commit']}), "
        f"`bash bench/run.sh`{' with BENCH_QUICK=1 (shortened runs)' if meta['quick'] else ''}.",
        "Memory in MiB (1 MiB = 1024 KiB, as /proc reports). Timings depend on the "
        "machine and its load (each row says where it was measured); the instruction "
        "counts do not."], table, meta)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--raw", required=True)
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--meta", required=True, help="JSON file with date, machine, commit")
    parser.add_argument("--leak-exit", type=int)
    parser.add_argument("--update", metavar="RESULTS_JSON",
                        help="a partial run: put its rows into this recorded table")
    parser.add_argument("--only", default="", help="the partial run's BENCH_ONLY")
    args = parser.parse_args()
    with open(args.meta, encoding="utf-8") as f:
        meta = json.load(f)

    table, results = Table(), {}
    cycles_rows(table, args.raw, results)
    cpu_row(table, args.raw, results)
    latency_row(table, args.raw, results)
    read_row(table, args.raw, results)
    memory_rows(table, args.raw, results)
    startup_row(table, args.raw, results)
    shutdown_rows(table, args.raw, results)
    soak_rows(table, args.raw, results, args.leak_exit)

    if args.update:
        table, results, meta = updated(args.update, table, results, meta, args.only)
    with open(args.markdown, "w", encoding="utf-8") as f:
        f.write(markdown(table, meta))
    with open(args.json, "w", encoding="utf-8") as f:
        json.dump({"meta": meta, "table": table.rows, "results": results}, f, indent=2)
        f.write("\n")


def updated(recorded_path, table, results, meta, only):
    """The recorded full run's table with the rows this partial run measured
    put in place of the recorded ones (matched by scenario and what), each
    saying when and how it was measured; rows it did not measure stay."""
    with open(recorded_path, encoding="utf-8") as f:
        recorded = json.load(f)
    how = (f"measured {meta['date']} on {meta['machine']} (commit {meta['commit']}), "
           f"`BENCH_ONLY=\"{only}\" bash bench/run.sh`")
    fresh = [dict(row, notes=f"{row['notes']}; {how}" if row["notes"] else how)
             for row in table.rows if row["measured"] != "not measured"]
    replaced = {(row["scenario"], row["what"]) for row in fresh}
    rows = [row for row in recorded["table"] if (row["scenario"], row["what"]) not in replaced]
    for row in fresh:
        # After the last row of the same or an earlier scenario.
        at = max((i + 1 for i, kept in enumerate(rows)
                  if int(kept["scenario"]) <= int(row["scenario"])), default=0)
        rows.insert(at, row)
    merged = Table()
    merged.rows = rows
    return merged, {**recorded.get("results", {}), **results}, recorded["meta"]


# ---- The idle scenario (bench/idle.py): its own table, bench/results/idle.md ----

IDLE_CPU_GOAL = 1.0  # s per idle hour
# Three wake-ups per poll of the 2,400 an hour, and a few for the reader watch.
IDLE_WAKEUP_GOAL = 3 * 2400 + 100
IDLE_MODES = {
    "window": "window (the default on Linux; Xvfb)",
    "tray-xembed": "tray, XEmbed (trayer)",
    "tray-sni": "tray, StatusNotifierItem (lxqt-panel's host)",
    "headless": "headless: the browser fallback (the default on Windows)",
}


def fmt_rate(value):
    return f"{value:,.0f}/h"


def thread_label(process, thread):
    """A thread's name in the notes: the process's first thread is main."""
    return "main" if thread["tid"] == process["pid"] else thread["name"]


def thread_notes(figures, key, unit, limit=4):
    """The busiest threads of a measured process set, for the notes column."""
    threads = []
    for process in figures["processes"]:
        for thread in process["threads"]:
            threads.append((thread[key], thread_label(process, thread)))
    threads.sort(reverse=True)
    shown = ", ".join(f"{name} {unit(value)}" for value, name in threads[:limit])
    return f"{len(threads)} threads; busiest: {shown}"


def idle_mode_rows(table, label, phase):
    program, yardstick = phase["program"], phase["yardstick"]
    cpu, wakeups = program["cpu_s_per_hour"], program["wakeups_per_hour"]
    ratio = yardstick["cpu_s_per_hour"] / cpu if cpu > 0 else float("inf")
    table.add("8", f"Idle CPU, {label}: the program's threads (schedstat)",
              f"{cpu:.2f} s/h (yardstick {yardstick['cpu_s_per_hour']:.2f} s/h: {ratio:.1f}× less)",
              f"≤ {IDLE_CPU_GOAL:.1f} s/h", cpu <= IDLE_CPU_GOAL,
              thread_notes(program, "cpu_s_per_hour", lambda v: f"{v:.2f} s/h") +
              f"; over {program['seconds']:.0f} s")
    table.add("8", f"Idle wake-ups, {label}: the program's threads (context switches)",
              f"{fmt_rate(wakeups)} (yardstick {fmt_rate(yardstick['wakeups_per_hour'])})",
              f"≤ {IDLE_WAKEUP_GOAL:,}/h", wakeups <= IDLE_WAKEUP_GOAL,
              thread_notes(program, "wakeups_per_hour", fmt_rate))


def idle_rows(table, data):
    for mode, label in IDLE_MODES.items():
        if mode in data["modes"]:
            phase = data["modes"][mode]
            idle_mode_rows(table, label, phase)
            if mode == "window" and "panel" in phase:
                panel = phase["panel"]
                names = ", ".join(phase.get("panel_names", []))
                table.add("8", "Idle, the panel's processes beside the window",
                          f"{panel['cpu_s_per_hour']:.2f} s/h, {fmt_rate(panel['wakeups_per_hour'])}",
                          "(reported beside the program)", None,
                          f"{len(panel['processes'])} processes ({names}); "
                          + thread_notes(panel, "cpu_s_per_hour", lambda v: f"{v:.2f} s/h"))
            if mode == "tray-sni" and not phase.get("sni_item_registered", False):
                table.rows[-1]["notes"] += "; **no StatusNotifierItem was registered**"
        else:
            why = data["not_measured"].get(mode, "not run")
            table.not_measured("8", f"Idle CPU and wake-ups, {label}",
                               f"≤ {IDLE_CPU_GOAL:.1f} s/h, ≤ {IDLE_WAKEUP_GOAL:,}/h", why)
    baseline = data.get("baseline_headless")
    if baseline:
        program = baseline["program"]
        table.add("8", f"(before) Idle, headless, the program of {data['baseline_label']}",
                  f"{program['cpu_s_per_hour']:.2f} s/h, {fmt_rate(program['wakeups_per_hour'])} "
                  f"(yardstick {baseline['yardstick']['cpu_s_per_hour']:.2f} s/h)",
                  "(for comparison)", None,
                  thread_notes(program, "wakeups_per_hour", fmt_rate))
    pcscd = data["pcscd"]
    alone = pcscd.get("alone")
    caused = {}
    for key, what in (("alone", "with no client"), ("program", "with the program alone (headless)"),
                      ("baseline_program", f"with the program of {data.get('baseline_label')} alone"),
                      ("yardstick", "with the yardstick alone")):
        if key not in pcscd:
            continue
        figures = pcscd[key]
        notes = f"over {figures['seconds']:.0f} s"
        if alone and key != "alone":
            caused[key] = figures["cpu_s_per_hour"] - alone["cpu_s_per_hour"]
            notes = (f"{caused[key]:+.2f} s/h, "
                     f"{figures['wakeups_per_hour'] - alone['wakeups_per_hour']:+,.0f}/h over no "
                     f"client; " + notes)
        goal, met = "—", None
        if key == "program" and "baseline_program" in pcscd:
            goal = f"lower than with the program of {data.get('baseline_label')}"
            met = figures["cpu_s_per_hour"] < pcscd["baseline_program"]["cpu_s_per_hour"]
        table.add("8", f"pcscd's CPU and wake-ups, {what}",
                  f"{figures['cpu_s_per_hour']:.2f} s/h, {fmt_rate(figures['wakeups_per_hour'])}",
                  goal, met, notes)
    wine_rows(table, data)


# The Windows program's threads under Wine: the poll and the reader watch
# wake as their intervals ask; any other thread of ours may wake no more
# than this (nothing periodic; a count of a few in the window).
WINE_OTHER_WAKEUP_GOAL = 60  # per idle hour
WINE_GOAL = "no periodic wake-up beyond the poll and the reader watch"


def wine_rows(table, data):
    what = "Idle wake-ups, Windows default mode (the browser fallback) under Wine 10: its threads"
    phase = data["modes"].get("wine")
    if not phase:
        table.not_measured("8", what, WINE_GOAL, data["not_measured"].get("wine", "not run"))
        return
    process = phase["program"]["processes"][0]
    ours, wines = [], []
    for thread in process["threads"]:
        name = thread_label(process, thread)
        # Wine names its own threads wine_*; ours are named velnor-*.
        (wines if name.startswith("wine") else ours).append((name, thread["wakeups_per_hour"]))
    on_interval = {"velnor-poll", "velnor-reader"}
    others = sum(rate for name, rate in ours if name not in on_interval)
    shown = ", ".join(f"{name} {fmt_rate(rate)}" for name, rate in sorted(ours, key=lambda t: -t[1]))
    notes = (f"ours: {shown}; Wine's own threads (not counted): "
             + (", ".join(f"{name} {fmt_rate(rate)}" for name, rate in wines) or "none")
             + f"; over {phase['program']['seconds']:.0f} s; every call into Wine's server is "
             "a context switch, so the poll's and the watch's counts are Wine's as much as ours")
    output = phase.get("program_output", [])
    if any("change notification not available" in line for line in output):
        notes += "; the reader watch lists every 3 s (Wine's winscard answers every change wait at once)"
    table.add("8", what, f"{fmt_rate(others)} beside the poll and the reader watch",
              f"{WINE_GOAL} (≤ {WINE_OTHER_WAKEUP_GOAL}/h for every other thread of ours)",
              others <= WINE_OTHER_WAKEUP_GOAL, notes)


def idle_markdown(table, meta, data):
    return page("idle cost per run mode", [
        f"Measured {meta['date']} on {meta['machine']} (commit {meta['commit']}), "
        f"`BENCH_ONLY=idle bash bench/run.sh`"
        f"{' with BENCH_QUICK=1 (shortened runs)' if meta['quick'] else ''}: "
        f"each run mode for {data['seconds']:.0f} s, idle with the rig's reader and card "
        "attached and nothing pending, beside the Python yardstick (bench/yardstick.py: "
        "requests, a new connection per poll, readers listed every 3 s through pyscard) "
        "against the same development service in the same run; pcscd for "
        f"{data['pcscd_seconds']:.0f} s per row. CPU is schedstat time summed over the "
        "threads, wake-ups their voluntary and involuntary context switches, both scaled "
        "to an idle hour."], table, meta)


def idle_main(argv):
    parser = argparse.ArgumentParser(prog="report.py idle")
    parser.add_argument("--raw-file", required=True, help="bench/idle.py's JSON")
    parser.add_argument("--meta", required=True)
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--json", required=True)
    args = parser.parse_args(argv)
    with open(args.meta, encoding="utf-8") as f:
        meta = json.load(f)
    with open(args.raw_file, encoding="utf-8") as f:
        data = json.load(f)
    table = Table()
    idle_rows(table, data)
    with open(args.markdown, "w", encoding="utf-8") as f:
        f.write(idle_markdown(table, meta, data))
    with open(args.json, "w", encoding="utf-8") as f:
        json.dump({"meta": meta, "table": table.rows, "results": data}, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    import sys
    if len(sys.argv) > 1 and sys.argv[1] == "idle":
        idle_main(sys.argv[2:])
    else:
        main()
