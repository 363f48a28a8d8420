#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads what scripts/bench measured, prints the figures and checks the budgets.

usage: report.py [--guard] RESULTS_DIR ALLOC_STATUS
--guard: only the budgets a busy machine cannot move (the tool's own instructions, peak RSS over
the bare program, no allocation during capture), from what scripts/bench --guard measured.
Exits 1 when a budget is missed (or a measurement is missing), 0 otherwise.
"""
import json
import re
import statistics
import sys
from pathlib import Path

FIXED_PAUSES_MS = 1500.0  # 300 + 500 at start-up, 4 x 150 for FFC, 100 at shutdown
PAUSES_MS = (500.0, 300.0, 150.0, 100.0)
KEPT_FRAME_BUDGET_US = 50.0  # on tmpfs, where the file system costs little
# The tool's own cost, in instructions counted by callgrind in user space while the tool has
# control (the system calls' work in the kernel is not in it): the same figure on a busy machine,
# so the budgets sit a little above what this build of the tool takes (Debian 12's compiler and C
# library; 3,644, 5,008, 157 and 152 when they were set). A read without a frame is timed since
# the silence notice counts only time waited in reads: two clock reads, about 100 of its
# instructions (docs/benchmarks.md).
INSTRUCTION_BUDGETS = {
    "kept_frame": ("kept frame", 4000),
    "kept_frame_with_ffc": ("kept frame with an FFC before it", 5500),
    "rejected_repeat": ("rejected read, repeat", 200),
    "rejected_not_a_frame": ("rejected read, not a frame", 240),
}
RUN_BUDGET_MS = 1.10 * FIXED_PAUSES_MS
CPU_BUDGET = 0.05
RSS_BUDGET_KB = 1024

arguments = sys.argv[1:]
guard = arguments[:1] == ["--guard"]
if guard:
    arguments = arguments[1:]
results = Path(arguments[0])
alloc_status = int(arguments[1])
missed = []


def spread(values):
    """median [min .. max] of a list of numbers."""
    return statistics.median(values), min(values), max(values)


def show(value, unit, digits=1):
    m, lo, hi = value
    return f"{m:.{digits}f} {unit} [{lo:.{digits}f} .. {hi:.{digits}f}]"


def check(name, ok, detail):
    print(f"  {'pass' if ok else 'MISSED'}  {name}: {detail}")
    if not ok:
        missed.append(name)


# --- capture path on the simulated camera -------------------------------------------------------
def repetitions(data, prefix):
    return [b for b in data["benchmarks"]
            if b["name"].startswith(prefix) and b.get("run_type") == "iteration"]


def to_ns(b, key="real_time"):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b[key] * scale


capture = {}
if not guard:
    print("Capture path, simulated camera (median [min .. max] over repetitions)")
    for fs, label in (("tmp", "temporary directory"), ("shm", "/dev/shm")):
        data = json.loads((results / f"capture_{fs}.json").read_text())
        capture[fs] = data
        print(f" frame files on the {label}:")
        for case in ("replacing", "new_files"):
            reps = repetitions(data, f"BM_KeptFrame/{case}/")
            med = spread([b["median_us"] for b in reps])
            mean = spread([to_ns(b) / 1e3 for b in reps])
            ffc = spread([b["ffc_frame_us"] for b in reps])
            print(f"  kept frame, {case.replace('_', ' ')}: median {show(med, 'us')}, "
                  f"mean {show(mean, 'us')}, with FFC {show(ffc, 'us')}")
            capture[(fs, case)] = med
            floor = spread([b["floor_median_us"] for b in reps])
            own = spread([b["median_us"] - b["floor_median_us"] for b in reps])
            capture[(fs, case, "own")] = own
            print(f"    the same system calls alone, no tool code: median {show(floor, 'us')}; "
                  f"kept frame less these, per repetition: {show(own, 'us')}")
        for case in ("repeat", "not_a_frame"):
            reps = repetitions(data, f"BM_RejectedRead/{case}/")
            print(f"  rejected read, {case.replace('_', ' ')}: "
                  f"{show(spread([to_ns(b) for b in reps]), 'ns')}")
        floor = spread([to_ns(b) for b in repetitions(data, "BM_ProbeFloor")])
        print(f"  (timing floor included in each figure above: {show(floor, 'ns')})")
        for case in ("ffc_8_bytes", "begin_4_bytes"):
            reps = repetitions(data, f"BM_Sendcmd/{case}")
            print(f"  sendcmd without transfers, {case.replace('_', ' ')}: "
                  f"{show(spread([to_ns(b) for b in reps]), 'ns', 2)}")

print(" the tool's own instructions (callgrind; the simulated library and the kernel left out):")
instructions = {}
for case, (label, _) in INSTRUCTION_BUDGETS.items():
    try:
        out = (results / f"callgrind_{case}.out").read_text()
        total = int(re.search(r"^(?:summary|totals): (\d+)", out, re.M).group(1))
        gaps = int((results / f"gaps_{case}.txt").read_text().split()[0])
    except (OSError, AttributeError, IndexError, ValueError):
        missed.append(f"instruction count of {label} (see {results}/callgrind_{case}.log)")
        continue
    instructions[case] = total / gaps
    print(f"  {label}: {total / gaps:,.0f} each ({total:,} over {gaps} reads)")

if not guard:
    sim = capture["shm"]
    print(" the simulated library's own cost per call (not in the figures above):")
    for name, label in (("BM_SimFrameRead", "frame read, recorded"),
                        ("BM_CameraModelFrameRead", "camera model alone"),
                        ("BM_FillFrame", "frame fill alone"),
                        ("BM_SimClearHalt", "call that moves nothing (recording only)")):
        reps = repetitions(sim, name)
        print(f"  {label}: {show(spread([to_ns(b) / 1e3 for b in reps]), 'us', 2)}")


# --- whole runs against the emulated camera -----------------------------------------------------
def measured(name):
    rows = []
    for line in (results / name).read_text().splitlines():
        rows.append({k: float(v) for k, v in (f.split("=") for f in line.split())})
    return rows


EVENT = re.compile(r"^(\d+\.\d+) (\d+) (\S+)(.*)$")
EXIT = re.compile(r"^# command exit status (\d+) after (\d+\.\d+) ms")


def parse_log(path):
    events, exit_ms = [], None
    for line in path.read_text().splitlines():
        m = EVENT.match(line)
        if m:
            fields = dict(f.split("=", 1) for f in m.group(4).split() if "=" in f)
            events.append((float(m.group(1)), m.group(3), fields.get("ep", "")))
        m = EXIT.match(line)
        if m:
            exit_ms = float(m.group(2))
    return events, exit_ms


def breakdown(log, wall_ms):
    """Splits one run's wall time along the emulator's timed log. The tool's start is placed on the
    log's clock from its exit, as the emulator saw it, less its wall time; the emulator learns of the
    exit a little late, so the first and the last part are good to a few tenths of a ms only."""
    events, exit_ms = parse_log(log)
    parts = dict.fromkeys(
        ["start to first device call (process, libusb init, enumeration, open)", "configuration",
         "command transfers", "fixed pauses", "pause overshoot", "frame transfers",
         "between frame reads (files, console, libusb)", "clear halts", "close and exit"], 0.0)
    t0 = exit_ms - wall_ms
    parts["start to first device call (process, libusb init, enumeration, open)"] = events[0][0] - t0
    for (t_prev, _, _), (t, op, ep) in zip(events, events[1:]):
        dt = t - t_prev
        pause = next((p for p in PAUSES_MS if dt >= p - 5), None)
        if dt >= 90 and pause is not None:
            parts["fixed pauses"] += pause
            parts["pause overshoot"] += dt - pause
        elif op in ("capabilities", "set_configuration", "claim_interface"):
            parts["configuration"] += dt
        elif op == "clear_halt":
            parts["clear halts"] += dt
        elif op == "close":
            parts["close and exit"] += dt
        elif ep == "0x81" and op in ("reap", "discard"):
            parts["frame transfers"] += dt
        elif ep == "0x81":
            parts["between frame reads (files, console, libusb)"] += dt
        else:
            parts["command transfers"] += dt
    parts["close and exit"] += exit_ms - events[-1][0]
    return parts


print()
print("Whole runs, real tool against the emulated camera answering at once")
tool, bare = measured("tool.txt"), measured("bare.txt")
if any(r["status"] != 0 for r in tool):
    missed.append("runs ended with a non-zero status")
rss = spread([r["max_rss_kb"] for r in tool])
bare_rss = spread([r["max_rss_kb"] for r in bare])
print(f"  peak RSS ({len(tool)} runs): tool {show(rss, 'kB', 0)}, bare libusb_init/libusb_exit "
      f"{show(bare_rss, 'kB', 0)}")
if not guard:
    start = measured("start.txt")
    wall = spread([r["wall_ms"] for r in tool])
    cpu = spread([r["user_ms"] + r["system_ms"] for r in tool])
    cpu_share = spread([(r["user_ms"] + r["system_ms"]) / r["wall_ms"] for r in tool])
    user = spread([r["user_ms"] for r in tool])
    system = spread([r["system_ms"] for r in tool])
    print(f"  runs: {len(tool)}; wall {show(wall, 'ms')}; tool CPU {show(cpu, 'ms')} "
          f"(user {show(user, 'ms')}, system {show(system, 'ms')})")
    print(f"  whole process, same way: usb_series --version (start and exit) "
          f"{show(spread([r['wall_ms'] for r in start]), 'ms')}; bare program (and libusb init, "
          f"exit) {show(spread([r['wall_ms'] for r in bare]), 'ms')}")
    logs = sorted(results.glob("run*.log"), key=lambda p: int(re.sub(r"\D", "", p.name)))
    parts = [breakdown(log, r["wall_ms"]) for log, r in zip(logs, tool)]
    print(f"  where the wall time goes (median [min .. max] per run; {FIXED_PAUSES_MS:.0f} ms are "
          f"fixed pauses):")
    for key in parts[0]:
        print(f"    {key:<70} {show(spread([p[key] for p in parts]), 'ms')}")

print()
print("Budgets")
# The file system's own cost (inode allocation, on a disk the write-back ext4 starts in a rename
# that replaces a file, discards) is not the tool's to spend: the budgets hold the tool's own
# instructions, which leave it out. The same share in time, the difference of two medians, moves
# with the machine's load and the disk: figures to read, not budgets to meet.
for case, (label, budget) in INSTRUCTION_BUDGETS.items():
    if case in instructions:
        check(f"{label}: the tool's own instructions", instructions[case] <= budget,
              f"{instructions[case]:,.0f} <= {budget:,}")
rss_over = rss[0] - bare_rss[0]
check("peak RSS", rss_over <= RSS_BUDGET_KB,
      f"median {rss_over:+.0f} kB over the bare program <= {RSS_BUDGET_KB} kB")
check("no heap allocation during capture", alloc_status == 0,
      "alloc_tests " + ("passed" if alloc_status == 0 else "FAILED"))
if not guard:
    for fs, label in (("shm", "/dev/shm"), ("tmp", "the temporary directory")):
        own = capture[(fs, "replacing", "own")]
        print(f"  figure  the tool's share of a kept frame in time, files on {label} replacing the "
              f"run before: median {own[0]:.2f} us above the same system calls alone "
              f"({own[1]:+.1f} .. {own[2]:+.1f} us per repetition)")
    med = capture[("shm", "replacing")]
    check("kept frame, files on /dev/shm replacing the run before",
          med[0] <= KEPT_FRAME_BUDGET_US, f"median {med[0]:.1f} us <= {KEPT_FRAME_BUDGET_US:.0f} us")
    check("whole run", wall[0] <= RUN_BUDGET_MS,
          f"median {wall[0]:.1f} ms <= {RUN_BUDGET_MS:.0f} ms (1.10 x {FIXED_PAUSES_MS:.0f} ms)")
    check("tool CPU", cpu_share[0] <= CPU_BUDGET,
          f"median {100 * cpu_share[0]:.2f} % of wall <= {100 * CPU_BUDGET:.0f} %")

    # --- a recording read and replayed in the simulation -----------------------------------------
    REPLAY_BUDGET_MS = 250.0  # "well under a second": the pauses are simulated, so this is host work
    print("Recording replayed in the simulation (median [min .. max] over repetitions)")
    replay = json.loads((results / "replay.json").read_text())
    read_ms = spread([to_ns(b) / 1e6 for b in repetitions(replay, "BM_ReadTrace")])
    replay_ms = spread([to_ns(b) / 1e6 for b in repetitions(replay, "BM_ReadAndReplay")])
    print(f"  reading the 45-frame trace: {show(read_ms, 'ms', 2)}")
    print(f"  reading it and the whole run of the tool against its camera: "
          f"{show(replay_ms, 'ms', 2)}")
    check("45-frame recording read and replayed", replay_ms[0] <= REPLAY_BUDGET_MS,
          f"median {replay_ms[0]:.1f} ms <= {REPLAY_BUDGET_MS:.0f} ms")
if missed:
    print(f"{len(missed)} budget(s) missed: {', '.join(missed)}")
    sys.exit(1)
print("all budgets met")
