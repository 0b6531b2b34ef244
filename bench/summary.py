#!/usr/bin/env python3
"""Writes the markdown summary of a bench/compare results folder on standard output: the
machine, one line per scenario with every server's median and Torvid / best peer, and a
table per scenario with p99, errors and listen drops.
    bench/summary.py bench/results/<timestamp> > summary.md"""
import sys
from pathlib import Path

from results import BOUND, OURS, best_peer, load


def figure(value, unit):
    if value is None:
        return "n/a"
    return f"{value:.0f}" if unit == "req/s" or value >= 1000 else f"{value:.1f}"


def ratio(value, best):
    return "-" if value is None or best is None or best.value <= 0 else f"{value / best.value:.2f}"


def errors_text(result):
    total = sum(result.errors.values())
    if total == 0:
        return "0"
    parts = [f"{name.replace('sock_', '')} {n}" for name, n in result.errors.items() if n]
    return f"{total} ({', '.join(parts)})"


def cpu_text(result):
    """The median of the rounds' server CPU per request (older results have none)."""
    values = sorted(float(r["cpu_us"]) for r in result.values if r.get("cpu_us"))
    return f"{values[(len(values) - 1) // 2]:.1f}" if values else "-"


def machine_lines(folder):
    path = folder / "machine.txt"
    return path.read_text().splitlines() if path.exists() else []


def overview(scenarios, servers):
    bounded = BOUND in servers
    lines = ["| scenario | unit | " + " | ".join(servers) + " | Torvid / best peer |"
             + (" Torvid / ceiling | ceiling / best peer |" if bounded else ""),
             "|---|---|" + "---:|" * (len(servers) + 1 + 2 * bounded)]
    for scenario, results in scenarios:
        best = best_peer(results)
        cells = [figure(results[s].value if s in results else None, scenario.unit) for s in servers]
        ours = results.get(OURS)
        line = (f"| {scenario.id}: {scenario.short} | {scenario.unit} | " + " | ".join(cells)
                + f" | {ratio(ours.value if ours else None, best)} |")
        if bounded:
            bound = results.get(BOUND)
            bound = bound if bound and bound.value else None
            line += (f" {ratio(ours.value if ours else None, bound)} |"
                     f" {ratio(bound.value if bound else None, best)} |")
        lines.append(line)
    return lines


def scenario_table(scenario, results):
    best = best_peer(results)
    lines = [f"## {scenario.id}: {scenario.description}", "",
             f"| server | {scenario.unit} median (min-max) | vs best peer | p99 ms | "
             "server CPU us/request | errors (all rounds) | listen drops | rounds | note |",
             "|---|---:|---:|---:|---:|---|---:|---:|---|"]
    for name, result in results.items():
        if result.median_row is None:
            note = "; ".join(sorted(set(result.failures)))
            lines.append(f"| {name} | n/a | | | | | | 0 | {note} |")
            continue
        values = [r["value"] for r in result.values]
        main = figure(result.value, scenario.unit)
        if len(values) > 1:
            main += f" ({figure(min(values), scenario.unit)}-{figure(max(values), scenario.unit)})"
        notes = sorted({r["note"] for r in result.values if r["note"]} | set(result.failures))
        lines.append(f"| {name} | {main} | {ratio(result.value, best)} | "
                     f"{float(result.median_row['p99_ms']):.2f} | {cpu_text(result)} | {errors_text(result)} | "
                     f"{result.drops} | {len(values)} | {'; '.join(notes)} |")
    return lines


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/summary.py RESULTS-FOLDER")
    folder = Path(sys.argv[1])
    scenarios = load(folder / "results.tsv")
    servers = []
    for _, results in scenarios:
        servers += [s for s in results if s not in servers]
    out = ["# Torvid beside nginx and lighttpd", ""]
    out += [f"- {line}" for line in machine_lines(folder)]
    out += ["",
            "Each figure is the server's median round. MB/s counts 10^6 bytes per second read "
            "by the client, heads included. Errors are wrk's socket errors (connect, read, "
            "write, timeout: no answer within WRK_TIMEOUT) and answers with a status of 400 or "
            "more; listen drops are the kernel's ListenDrops during the runs (connections lost "
            "to a full accept queue; counted for the whole machine). Server CPU is the user "
            "and system time of the server's processes (CGI children and fcgiwrap included) "
            "per request answered: on a busy machine it moves much less than the rates. ka=yes: the server kept "
            "the connection for a second request that asked for it. ceiling (bench/ceiling.c) is "
            "no peer but a bound: the cheapest server with a thread per connection, which "
            "answers small.html from memory and runs the CGI program with nothing else "
            "(no parsing, no log, no limits).",
            "", "## All scenarios", ""]
    out += overview(scenarios, servers)
    for scenario, results in scenarios:
        out += [""] + scenario_table(scenario, results)
    print("\n".join(out))


if __name__ == "__main__":
    main()
