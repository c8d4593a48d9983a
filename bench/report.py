#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Turns mpci_bench's JSON output into the table of library / raw sd-bus
ratios, checks the targets, and writes the data files the plots are drawn
from.

Usage: report.py OUTDIR RESULT.json...

The results may come from several runs per bus (each JSON names its bus):
every figure is the median over all their repetitions. Prints the table;
writes OUTDIR/table.md (the same in Markdown) and, per bus,
OUTDIR/roundtrip-BUS.dat and OUTDIR/discovery-BUS.dat.
"""

import json
import re
import statistics
import sys
from collections import defaultdict
from pathlib import Path

# The targets: library / raw round trip, growth of discovery's cost per
# object from the smallest to the largest board, extra heap requests.
MAX_RATIO = 1.05
MAX_GROWTH = 0.20
MAX_EXTRA_ALLOCS = 4

NAME = re.compile(
    r"^(send|exchange|typed|control|discovery)/(library|raw|paired)/(\d+)"
    r"/real_time$"
)
CALLS = {
    "send": "mpci_send_msg",
    "exchange": "VTQ_sendPCIeCmd",
    "typed": "mpci_exchange",
}
TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
FIGURES = ("real", "cpu", "allocs", "objects", "subject_us", "raw_us", "ratio")


def load(paths):
    """{bus: {(kind, side, size): {figure: median}}} and repetitions per bus.
    Each entry also has "runs": the median ratio of each run (file) alone."""
    samples = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
    run_ratios = defaultdict(lambda: defaultdict(list))
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        bus = data["context"].get("bus", Path(path).stem)
        ratios = defaultdict(list)
        for entry in data["benchmarks"]:
            if entry.get("run_type") != "iteration":
                continue
            match = NAME.match(entry["run_name"])
            if not match:
                continue
            if entry.get("error_occurred"):
                sys.exit(
                    f"{path}: {entry['run_name']}: {entry['error_message']}"
                )
            key = (match.group(1), match.group(2), int(match.group(3)))
            scale = TO_US[entry["time_unit"]]
            figures = samples[bus][key]
            figures["real"].append(entry["real_time"] * scale)
            figures["cpu"].append(entry["cpu_time"] * scale)
            for name in FIGURES[2:]:
                figures[name].append(entry.get(name, 0.0))
            ratios[key].append(entry.get("ratio", 0.0))
        for key, values in ratios.items():
            run_ratios[bus][key].append(statistics.median(values))
    medians = {}
    repetitions = {}
    for bus, keys in samples.items():
        medians[bus] = {
            key: {name: statistics.median(v) for name, v in figures.items()}
            | {"runs": run_ratios[bus][key]}
            for key, figures in keys.items()
        }
        repetitions[bus] = min(len(f["real"]) for f in keys.values())
    if not medians:
        sys.exit("no results")
    return medians, repetitions


def fmt_time(us):
    if us >= 1000:
        return f"{us / 1000:.2f} ms"
    return f"{us:.1f} us"


def fmt_size(size):
    return f"{size} B" if size < 1024 or size % 1024 else f"{size // 1024} KiB"


def spread(values):
    return f"{min(values):.2f}-{max(values):.2f}"


def verdict(ok):
    return "holds" if ok else "MISSED"


class Table:
    """A table printed with aligned columns and written as Markdown."""

    def __init__(self, header):
        self.header = header
        self.rows = []

    def add(self, row):
        self.rows.append([str(cell) for cell in row])

    def text(self):
        widths = [
            max(len(r[i]) for r in [self.header] + self.rows)
            for i in range(len(self.header))
        ]
        return "\n".join(
            "  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip()
            for row in [self.header] + self.rows
        )

    def markdown(self):
        lines = ["| " + " | ".join(self.header) + " |"]
        lines.append("|" + "---|" * len(self.header))
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def round_trips(bus, medians, table, checks, outdir):
    sizes = sorted({s for k, _, s in medians if k == "send"})
    worst = 0.0
    worst_extra = 0.0
    with open(outdir / f"roundtrip-{bus}.dat", "w", encoding="utf-8") as dat:
        dat.write("# payload  mpci_send_msg  VTQ_sendPCIeCmd  raw (us)\n")
        for size in sizes:
            raw = medians[("send", "raw", size)]
            control = medians[("control", "paired", size)]
            row = [size]
            for kind in ("send", "exchange", "typed"):
                if (kind, "paired", size) not in medians:
                    continue
                lib = medians[(kind, "library", size)]
                paired = medians[(kind, "paired", size)]
                extra = lib["allocs"] - raw["allocs"]
                worst = max(worst, paired["ratio"])
                worst_extra = max(worst_extra, extra)
                table.add(
                    [
                        bus,
                        CALLS[kind],
                        fmt_size(size),
                        fmt_time(paired["subject_us"]),
                        fmt_time(paired["raw_us"]),
                        f"{paired['ratio']:.3f}",
                        spread(paired["runs"]),
                        f"{control['ratio']:.3f}",
                        spread(control["runs"]),
                        f"{lib['real'] / raw['real']:.3f}",
                        f"{lib['cpu'] / raw['cpu']:.3f}",
                        f"{lib['allocs']:.0f}/{raw['allocs']:.0f} "
                        f"(+{extra:.0f})",
                    ]
                )
                if kind != "typed":
                    row.append(paired["subject_us"])
            row.append(medians[("send", "paired", size)]["raw_us"])
            dat.write("  ".join(f"{v:.3f}" for v in row) + "\n")
    checks.append(
        f"{bus}: library / raw round trip at most {MAX_RATIO}: worst "
        f"{worst:.3f}, {verdict(worst <= MAX_RATIO)}"
    )
    checks.append(
        f"{bus}: at most {MAX_EXTRA_ALLOCS} heap requests per send beyond raw "
        f"sd-bus: {worst_extra:.0f}, {verdict(worst_extra <= MAX_EXTRA_ALLOCS)}"
    )


def discovery(bus, medians, table, checks, outdir):
    boards = sorted({s for k, _, s in medians if k == "discovery"})
    if not boards:
        return
    base = None
    growth = 1.0
    with open(outdir / f"discovery-{bus}.dat", "w", encoding="utf-8") as dat:
        dat.write("# endpoints  objects  library  raw (ms)\n")
        for size in boards:
            lib = medians[("discovery", "library", size)]
            raw = medians[("discovery", "raw", size)]
            objects = lib["objects"]
            per_object = lib["real"] / objects
            base = per_object if base is None else base
            growth = per_object / base
            table.add(
                [
                    bus,
                    f"{size} + {size}",
                    fmt_time(lib["real"]),
                    fmt_time(raw["real"]),
                    f"{lib['real'] / raw['real']:.3f}",
                    fmt_time(per_object),
                    fmt_time(raw["real"] / objects),
                    f"{growth:.3f}",
                    f"{lib['allocs'] / objects:.1f}/"
                    f"{raw['allocs'] / objects:.1f}",
                ]
            )
            dat.write(
                f"{size}  {objects:.0f}  {lib['real'] / 1000:.4f}  "
                f"{raw['real'] / 1000:.4f}\n"
            )
    checks.append(
        f"{bus}: discovery per object at {boards[-1]} endpoints within "
        f"{MAX_GROWTH:.0%} of that at {boards[0]}: {growth:.3f}, "
        f"{verdict(abs(growth - 1) <= MAX_GROWTH)}"
    )


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    outdir = Path(sys.argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    medians, repetitions = load(sys.argv[2:])

    exchanges = Table(
        [
            "bus",
            "call",
            "payload",
            "library",
            "raw sd-bus",
            "ratio",
            "runs",
            "control",
            "runs",
            "ratio, apart",
            "CPU ratio",
            "allocs lib/raw",
        ]
    )
    discoveries = Table(
        [
            "bus",
            "board",
            "library",
            "raw sd-bus",
            "ratio",
            "library per object",
            "raw per object",
            "per object vs smallest",
            "allocs per object lib/raw",
        ]
    )
    checks = []
    for bus in sorted(medians, key=lambda b: (b != "dbus-daemon", b)):
        round_trips(bus, medians[bus], exchanges, checks, outdir)
        discovery(bus, medians[bus], discoveries, checks, outdir)

    reps = ", ".join(f"{bus} {n}" for bus, n in sorted(repetitions.items()))
    notes = [
        f"Medians over all repetitions (per benchmark: {reps}); real time "
        "of one call.",
        "Round trips: library, raw sd-bus and ratio come from the paired "
        "benchmarks (both calls in turns in one loop);",
        "control is raw sd-bus on a second connection against raw sd-bus, "
        "paired the same way; runs: the lowest and highest",
        "median of a single run (process); ratio apart, CPU ratio and heap "
        "requests per call come from the benchmarks of each side alone.",
    ]
    parts = [
        ("Round trips (echo responder; the payload goes both ways):", exchanges),
        ("Discovery (board: endpoints + as many inventory devices):",
         discoveries),
    ]
    text = notes + [""]
    md = [" ".join(notes), ""]
    for title, table in parts:
        text += [title, table.text(), ""]
        md += [f"**{title}**", "", table.markdown(), ""]
    text += ["Targets:"] + [f"  {c}" for c in checks]
    md += ["**Targets:**", ""] + [f"- {c}" for c in checks]
    print("\n".join(text))
    (outdir / "table.md").write_text("\n".join(md) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
