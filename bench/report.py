#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Turns mpci_bench's JSON output into the table of library / raw sd-bus
ratios, checks the targets, and writes the data files the plots are drawn
from.

Usage: report.py OUTDIR RESULT.json...

Prints the table; writes OUTDIR/table.md (the same in Markdown) and, per bus,
OUTDIR/roundtrip-BUS.dat and OUTDIR/discovery-BUS.dat.
"""

import json
import re
import sys
from pathlib import Path

# The targets: library / raw round trip, growth of discovery's cost per
# object from the smallest to the largest board, extra heap requests.
MAX_RATIO = 1.05
MAX_GROWTH = 0.20
MAX_EXTRA_ALLOCS = 4

NAME = re.compile(
    r"^(send|exchange|discovery)/(library|raw|paired)/(\d+)/real_time$"
)
CALLS = {"send": "mpci_send_msg", "exchange": "VTQ_sendPCIeCmd"}
TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def load(path):
    """The medians of one run: {(kind, side, size): entry}, and its bus."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    bus = data["context"].get("bus", Path(path).stem)
    medians = {}
    repetitions = 0
    for entry in data["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        match = NAME.match(entry["run_name"])
        if not match:
            continue
        if entry.get("error_occurred"):
            sys.exit(f"{path}: {entry['run_name']}: {entry['error_message']}")
        kind, side, size = match.group(1), match.group(2), int(match.group(3))
        scale = TO_US[entry["time_unit"]]
        medians[(kind, side, size)] = {
            "real": entry["real_time"] * scale,
            "cpu": entry["cpu_time"] * scale,
            "allocs": entry.get("allocs", 0.0),
            "objects": entry.get("objects", 0.0),
            # The paired benchmarks' own figures.
            "library_us": entry.get("library_us", 0.0),
            "raw_us": entry.get("raw_us", 0.0),
            "ratio": entry.get("ratio", 0.0),
        }
        repetitions = max(repetitions, int(entry.get("repetitions", 0)))
    if not medians:
        sys.exit(f"{path}: no medians (run with --benchmark_repetitions > 1)")
    return bus, medians, repetitions


def fmt_time(us):
    if us >= 1000:
        return f"{us / 1000:.2f} ms"
    return f"{us:.1f} us"


def fmt_size(size):
    return f"{size} B" if size < 1024 or size % 1024 else f"{size // 1024} KiB"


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
        lines = []
        for row in [self.header] + self.rows:
            lines.append(
                "  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip()
            )
        return "\n".join(lines)

    def markdown(self):
        lines = ["| " + " | ".join(self.header) + " |"]
        lines.append("|" + "---|" * len(self.header))
        for row in self.rows:
            lines.append("| " + " | ".join(row) + " |")
        return "\n".join(lines)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    outdir = Path(sys.argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    runs = [load(p) for p in sys.argv[2:]]

    exchanges = Table(
        [
            "bus",
            "call",
            "payload",
            "library",
            "raw sd-bus",
            "ratio",
            "ratio, separate runs",
            "CPU ratio",
            "allocs lib/raw",
        ]
    )
    discovery = Table(
        [
            "bus",
            "board",
            "library",
            "raw sd-bus",
            "ratio",
            "library per object",
            "raw per object",
            "per object vs 5",
        ]
    )
    checks = []

    for bus, medians, _ in runs:
        sizes = sorted({s for k, _, s in medians if k == "send"})
        worst = 0.0
        worst_extra = 0.0
        with open(outdir / f"roundtrip-{bus}.dat", "w", encoding="utf-8") as dat:
            dat.write("# payload  mpci_send_msg  VTQ_sendPCIeCmd  raw (us)\n")
            for size in sizes:
                raw = medians[("send", "raw", size)]
                row = [size]
                for kind in ("send", "exchange"):
                    lib = medians[(kind, "library", size)]
                    paired = medians[(kind, "paired", size)]
                    extra = lib["allocs"] - raw["allocs"]
                    worst = max(worst, paired["ratio"])
                    worst_extra = max(worst_extra, extra)
                    exchanges.add(
                        [
                            bus,
                            CALLS[kind],
                            fmt_size(size),
                            fmt_time(paired["library_us"]),
                            fmt_time(paired["raw_us"]),
                            f"{paired['ratio']:.3f}",
                            f"{lib['real'] / raw['real']:.3f}",
                            f"{lib['cpu'] / raw['cpu']:.3f}",
                            f"{lib['allocs']:.0f}/{raw['allocs']:.0f} "
                            f"(+{extra:.0f})",
                        ]
                    )
                    row.append(paired["library_us"])
                row.append(medians[("send", "paired", size)]["raw_us"])
                dat.write("  ".join(f"{v:.3f}" for v in row) + "\n")
        checks.append(
            f"{bus}: library / raw round trip at most {MAX_RATIO}: worst "
            f"{worst:.3f}, {verdict(worst <= MAX_RATIO)}"
        )
        checks.append(
            f"{bus}: at most {MAX_EXTRA_ALLOCS} heap requests per send beyond "
            f"raw sd-bus: {worst_extra:.0f}, "
            f"{verdict(worst_extra <= MAX_EXTRA_ALLOCS)}"
        )

        boards = sorted({s for k, _, s in medians if k == "discovery"})
        if not boards:
            continue
        base = None
        growth = 0.0
        with open(
            outdir / f"discovery-{bus}.dat", "w", encoding="utf-8"
        ) as dat:
            dat.write("# endpoints  objects  library  raw (ms)\n")
            for size in boards:
                lib = medians[("discovery", "library", size)]
                raw = medians[("discovery", "raw", size)]
                objects = lib["objects"]
                per_object = lib["real"] / objects
                base = per_object if base is None else base
                growth = per_object / base
                discovery.add(
                    [
                        bus,
                        f"{size} + {size}",
                        fmt_time(lib["real"]),
                        fmt_time(raw["real"]),
                        f"{lib['real'] / raw['real']:.3f}",
                        fmt_time(per_object),
                        fmt_time(raw["real"] / objects),
                        f"{growth:.3f}",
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

    repetitions = ", ".join(f"{bus}: {n}" for bus, _, n in runs)
    lead = (
        "Medians of interleaved repetitions "
        f"({repetitions}); real time of one call. Round trips: library, raw "
        "and ratio from the paired benchmarks (the two calls in turns in one "
        "loop); the separate runs' ratio, CPU ratio and heap requests per "
        "call from the benchmarks of each side alone."
    )
    text = "\n".join(
        [
            lead,
            "",
            "Round trips (echo responder; payload each way):",
            exchanges.text(),
            "",
            "Discovery (board: endpoints + inventory devices; objects = both):",
            discovery.text(),
            "",
            "Targets:",
        ]
        + [f"  {c}" for c in checks]
    )
    print(text)
    md = "\n".join(
        [
            lead,
            "",
            exchanges.markdown(),
            "",
            discovery.markdown(),
            "",
        ]
        + [f"- {c}" for c in checks]
    )
    (outdir / "table.md").write_text(md + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
