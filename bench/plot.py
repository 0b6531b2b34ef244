#!/usr/bin/env python3
"""Draws a bench/compare results.tsv as grouped bars: one group per scenario, one bar per
server, each server's median divided by the best peer's, so scenarios measured in req/s
and in MB/s share one axis (the best peer is 1.0). Needs matplotlib (python3-matplotlib).
    bench/plot.py bench/results/<timestamp>/results.tsv results.png"""
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no display: write the file only
import matplotlib.pyplot as plt  # noqa: E402

from results import best_peer, load  # noqa: E402

COLOURS = {"torvid": "#d9480f", "nginx": "#2b8a3e", "lighttpd": "#1c7ed6", "ceiling": "#adb5bd"}
OTHER_COLOURS = ["#862e9c", "#5c940d", "#495057"]


def compact(value, unit):
    if value >= 10000:
        return f"{value / 1000:.0f}k {unit}"
    return f"{value:.0f} {unit}"


def subtitle(tsv):
    machine = Path(tsv).with_name("machine.txt")
    if not machine.exists():
        return ""
    fields = dict(line.split(": ", 1) for line in machine.read_text().splitlines() if ": " in line)
    first = ", ".join(p for p in (fields.get("date"), fields.get("cpu"),
                                  fields.get("nproc") and fields["nproc"] + " cores") if p)
    return "\n".join(p for p in (first, fields.get("pinning"), fields.get("run")) if p)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bench/plot.py RESULTS.TSV OUT.PNG")
    scenarios = load(sys.argv[1])
    servers = []
    for _, results in scenarios:
        servers += [s for s in results if s not in servers]
    width = 0.8 / max(len(servers), 1)
    fig, ax = plt.subplots(figsize=(max(7, 2.1 * len(scenarios)), 5.2))
    labels, labelled = [], set()
    for i, (scenario, results) in enumerate(scenarios):
        best = best_peer(results)
        labels.append(f"{scenario.id}\n{scenario.short.replace(', ', chr(10), 1)}\nbest peer "
                      + (compact(best.value, scenario.unit) if best else "n/a"))
        for j, server in enumerate(servers):
            x = i - 0.4 + width * (j + 0.5)
            result = results.get(server)
            if result is None or result.value is None or best is None or best.value <= 0:
                ax.text(x, 0.02, "n/a", ha="center", va="bottom", fontsize=7, rotation=90)
                continue
            share = result.value / best.value
            ax.bar(x, share, width, color=COLOURS.get(server, OTHER_COLOURS[j % len(OTHER_COLOURS)]),
                   label=None if server in labelled else server)
            labelled.add(server)
            ax.text(x, share, f"{share:.2f}", ha="center", va="bottom", fontsize=7)
    ax.axhline(1.0, color="#868e96", linewidth=0.8, linestyle="--")
    ax.set_xticks(range(len(scenarios)), labels, fontsize=7)
    ax.set_xlim(-0.5, len(scenarios) - 0.5)  # the same room for groups with and without bars
    ax.set_ylabel("median / best peer's median")
    # Room above the highest bar for its label and for the legend.
    ax.set_ylim(0, max([1.0] + [p.get_height() for p in ax.patches]) * 1.3)
    ax.set_title("Torvid beside nginx and lighttpd (higher is better)\n" + subtitle(sys.argv[1]),
                 fontsize=8)
    ax.legend(fontsize=8, loc="upper center", ncol=len(servers))
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
