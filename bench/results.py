"""Reads what bench/compare measured: the scenarios (bench/scenarios.tsv), the rows of a
results.tsv, and for each scenario and server the median round, which summary.py and
plot.py show. Servers other than torvid and the bound (ceiling) are the peers; each figure
is compared with the best peer's."""
import csv
from dataclasses import dataclass, field
from pathlib import Path

BENCH = Path(__file__).resolve().parent
UNITS = {"rps": "req/s", "mbps": "MB/s"}
ERROR_COLUMNS = ("bad_status", "sock_connect", "sock_read", "sock_write", "sock_timeout")
OURS = "torvid"
# Not a peer: the cheapest server of Torvid's design (bench/ceiling.c), a bound for it.
BOUND = "ceiling"


@dataclass
class Scenario:
    id: str
    path: str
    connections: int
    header: str
    metric: str
    description: str

    @property
    def unit(self):
        return UNITS[self.metric]

    @property
    def short(self):
        how = "new connection each" if self.header == "close" else "keep-alive"
        return f"{Path(self.path).name}, {self.connections} conns, {how}"


@dataclass
class Result:
    """One server in one scenario: its median round and what all its rounds add up to."""
    server: str
    values: list = field(default_factory=list)
    median_row: dict = None
    errors: dict = field(default_factory=dict)
    drops: int = 0
    failures: list = field(default_factory=list)

    @property
    def value(self):
        return None if self.median_row is None else self.median_row["value"]


def read_scenarios(path=BENCH / "scenarios.tsv"):
    scenarios = {}
    for line in Path(path).read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        sid, spath, conns, header, metric, description = line.split("\t")
        scenarios[sid] = Scenario(sid, spath, int(conns), header, metric, description)
    return scenarios


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def number(text):
    return float(text) if text not in (None, "") else 0.0


def collect(rows, scenarios):
    """{scenario id: {server: Result}}, servers in the order they first appear."""
    table = {}
    for row in rows:
        scenario = scenarios.get(row["scenario"])
        if scenario is None:
            raise ValueError(f"results.tsv names scenario {row['scenario']!r}, "
                             "which bench/scenarios.tsv does not have")
        result = table.setdefault(scenario.id, {}).setdefault(row["server"], Result(row["server"]))
        if row["status"] != "ok":
            result.failures.append(row["note"] or "failed")
            continue
        row = dict(row, value=number(row[scenario.metric]))
        result.values.append(row)
        for column in ERROR_COLUMNS:
            result.errors[column] = result.errors.get(column, 0) + int(number(row[column]))
        result.drops += int(number(row["listen_drops"]))
    for servers in table.values():
        for result in servers.values():
            # The median round (the lower middle one of an even count) is a real run, so its
            # p99 and figure belong together.
            ordered = sorted(result.values, key=lambda r: r["value"])
            if ordered:
                result.median_row = ordered[(len(ordered) - 1) // 2]
    return table


def best_peer(servers):
    """The peer with the highest median, or None when no peer has one."""
    peers = [r for name, r in servers.items() if name not in (OURS, BOUND) and r.value is not None]
    return max(peers, key=lambda r: r.value, default=None)


def load(results_tsv):
    """[(Scenario, {server: Result})] in the order of bench/scenarios.tsv, Torvid first."""
    scenarios = read_scenarios()
    table = collect(read_rows(results_tsv), scenarios)
    first = lambda item: item[0] != OURS  # noqa: E731
    return [(scenarios[sid], dict(sorted(table[sid].items(), key=first)))
            for sid in scenarios if sid in table]
