"""Gathers every cohort's purities and intervals into one table and one figure.

Run by the workflow's gather rule (snakemake's script directive): input, one
korvel output folder per cohort; params, the cohorts' names and methods;
output, the table (tab-separated) and the figure (PDF). By hand, or from a
test, the same with the arguments

    gather.py TABLE FIGURE COHORT METHOD FOLDER [COHORT METHOD FOLDER ...]

The table has one row per tumor sample: cohort, method (as the config names
it, "default" for the tool's own), then korvel's purity.tsv columns. Their
values are copied as korvel wrote them, so the table holds the same bits;
a column that a cohort's run did not write is NA. The interval column says
what lower and upper are: "information" (the maximum-likelihood fit's
interval from the observed information, beside which a bootstrap adds
bootstrap_lower and bootstrap_upper), "bootstrap" (the percentile interval of
the replicates, the only one of the other methods) or "none".

A purity.tsv that is not whole as korvel writes it (cut short, cut to its
header, a field that is not a number, a repeated header or sample) is
refused with exit status 1 and one line that names the cohort, the file and
the line: korvel writes its folders as whole sets, so such a file was
changed or damaged after it, and the table must not pass it on.
"""

import csv
import math
import os
import re
import sys

COLUMNS = ["cohort", "method", "sample", "purity", "lower", "upper", "interval",
           "bootstrap_lower", "bootstrap_upper", "se_logit", "at_bound"]

# What korvel writes in at_bound: "none" inside the fit's range, else the
# bound the purity stands at.
BOUNDS = ("none", "lower", "upper")


class CorruptTable(Exception):
    """A purity.tsv that korvel did not write as it stands."""


def number(text):
    """The value of a field as korvel writes numbers (NaN included); NaN for
    anything else."""
    try:
        return float(text)
    except ValueError:
        return float("nan")


# A number as korvel writes them: a decimal (%.17g), Inf, -Inf or NaN.
NUMBER = re.compile(r"-?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?|-?Inf|NaN")


def is_number(text):
    return NUMBER.fullmatch(text) is not None


def read_purity_table(path):
    """The header and the rows (dicts) of a korvel purity.tsv, checked:
    korvel's header, at least one row, each with every field, ending in a
    line end, purities in [0, 1] or NaN, the other values numbers, at_bound
    one of BOUNDS, no sample twice. Raises CorruptTable naming the line."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise CorruptTable(f"not UTF-8 text (byte {e.start})") from None
    if not text:
        raise CorruptTable("empty")
    if not text.endswith("\n"):
        raise CorruptTable(f"line {text.count(chr(10)) + 1} is cut short (no line end)")
    lines = text[:-1].split("\n")
    header = lines[0].split("\t")
    if header[:2] != ["sample", "purity"] or header[-1] != "at_bound":
        raise CorruptTable(f"line 1 is not korvel's header: {lines[0][:80]!r}")
    if len(set(header)) != len(header):
        raise CorruptTable("line 1 names a column twice")
    if len(lines) == 1:
        raise CorruptTable("it holds its header and no sample")
    rows = []
    seen = {}
    for at, line in enumerate(lines[1:], start=2):
        fields = line.split("\t")
        if fields == header:
            raise CorruptTable(f"line {at} repeats the header")
        if len(fields) != len(header):
            raise CorruptTable(f"line {at} has {len(fields)} fields, not {len(header)}")
        row = dict(zip(header, fields))
        sample = row["sample"]
        if sample in seen:
            raise CorruptTable(f"line {at} repeats sample {sample!r} of line {seen[sample]}")
        seen[sample] = at
        for name in header[1:-1]:
            if not is_number(row[name]):
                raise CorruptTable(f"line {at}: {name} {row[name][:40]!r} is not a number")
        p = float(row["purity"])
        if not (math.isnan(p) or 0.0 <= p <= 1.0):
            raise CorruptTable(f"line {at}: purity {row['purity']} is outside [0, 1]")
        if row["at_bound"] not in BOUNDS:
            raise CorruptTable(f"line {at}: at_bound {row['at_bound'][:40]!r} is none of "
                               + ", ".join(BOUNDS))
        rows.append(row)
    return header, rows


def read_cohort(folder, cohort, method):
    path = os.path.join(folder, "purity.tsv")
    try:
        header, rows = read_purity_table(path)
    except OSError as e:
        sys.exit(f"gather: cohort {cohort!r}: {path} cannot be read ({e.strerror})")
    except CorruptTable as e:
        sys.exit(f"gather: cohort {cohort!r}: {path} is not korvel's purity table as it "
                 f"writes it: {e}")
    if "se_logit" in header:
        interval = "information"
    elif "lower" in header:
        interval = "bootstrap"
    else:
        interval = "none"
    out = []
    for row in rows:
        r = {name: row.get(name, "NA") for name in COLUMNS}
        r.update(cohort=cohort, method=method, interval=interval)
        out.append(r)
    return out


def at_a_bound(row):
    """Whether a row's purity stands at a bound of its fit."""
    return row["at_bound"] in ("lower", "upper")


def draw(rows, cohorts, path):
    """Purities by cohort, each sample a point with its interval, sorted
    within its cohort; samples at a bound of their fit are hollow. Returns
    the points drawn: (cohort, sample, hollow)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(max(5.0, 1.5 + 1.2 * len(cohorts)), 4.5))
    colours = {"information": "#1f5fa8", "bootstrap": "#c45a00", "none": "#555555"}
    labels = {"information": "information interval",
              "bootstrap": "bootstrap percentile interval",
              "none": "no interval"}
    shown = set()
    points = []
    for i, cohort in enumerate(cohorts):
        mine = sorted((r for r in rows if r["cohort"] == cohort),
                      key=lambda r: number(r["purity"]))
        n = len(mine)
        for j, r in enumerate(mine):
            x = i + (0.0 if n == 1 else 0.7 * (j / (n - 1) - 0.5))
            p, lo, hi = number(r["purity"]), number(r["lower"]), number(r["upper"])
            kind = r["interval"]
            colour = colours[kind]
            if lo == lo and hi == hi:
                ax.vlines(x, lo, hi, colors=colour, linewidth=0.8, alpha=0.7)
            bound = at_a_bound(r)
            points.append((cohort, r["sample"], bound))
            ax.plot(x, p, "o", markersize=3.5, color=colour,
                    markerfacecolor="white" if bound else colour,
                    label=None if kind in shown else labels[kind])
            shown.add(kind)
            if bound and "bound" not in shown:
                ax.plot([], [], "o", markersize=3.5, color="#555555", markerfacecolor="white",
                        label="at a bound of its fit")
                shown.add("bound")
    turn = len(cohorts) > 6 or max(len(c) for c in cohorts) > 10
    ax.set_xticks(range(len(cohorts)))
    ax.set_xticklabels(cohorts, rotation=30 if turn else 0, ha="right" if turn else "center")
    ax.set_xlim(-0.6, len(cohorts) - 0.4)
    ax.set_ylim(0, 1)
    ax.set_xlabel("cohort")
    ax.set_ylabel("purity")
    ax.set_title("Tumor purity by cohort")
    ax.legend(loc="lower left", fontsize=8, frameon=False)
    fig.tight_layout()
    # No creation date, so that the same results give the same file.
    fig.savefig(path, metadata={"CreationDate": None})
    plt.close(fig)
    return points


def main(folders, cohorts, methods, table, figure):
    rows = []
    for folder, cohort, method in zip(folders, cohorts, methods):
        rows += read_cohort(folder, cohort, method)
    with open(table, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=COLUMNS, delimiter="\t", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    return draw(rows, cohorts, figure)


if __name__ == "__main__":
    if "snakemake" in globals():
        sys.stderr = open(snakemake.log[0], "w")  # noqa: F821
        main(list(snakemake.input), snakemake.params.cohorts,  # noqa: F821
             snakemake.params.methods, snakemake.output.table,  # noqa: F821
             snakemake.output.figure)  # noqa: F821
    else:
        args = sys.argv[1:]
        if len(args) < 5 or (len(args) - 2) % 3 != 0:
            sys.exit("usage: gather.py TABLE FIGURE COHORT METHOD FOLDER "
                     "[COHORT METHOD FOLDER ...]")
        triples = [args[k:k + 3] for k in range(2, len(args), 3)]
        main([t[2] for t in triples], [t[0] for t in triples], [t[1] for t in triples],
             args[0], args[1])
