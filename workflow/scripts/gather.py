"""Gathers every cohort's purities and intervals into one table and one figure.

Run by the workflow's gather rule (snakemake's script directive): input, one
korvel output folder per cohort; params, the cohorts' names and methods;
output, the table (tab-separated) and the figure (PDF).

The table has one row per tumor sample: cohort, method (as the config names
it, "default" for the tool's own), then korvel's purity.tsv columns. Their
values are copied as korvel wrote them, so the table holds the same bits;
a column that a cohort's run did not write is NA. The interval column says
what lower and upper are: "information" (the maximum-likelihood fit's
interval from the observed information, beside which a bootstrap adds
bootstrap_lower and bootstrap_upper), "bootstrap" (the percentile interval of
the replicates, the only one of the other methods) or "none".
"""

import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COLUMNS = ["cohort", "method", "sample", "purity", "lower", "upper", "interval",
           "bootstrap_lower", "bootstrap_upper", "se_logit", "at_bound"]


def read_cohort(folder, cohort, method):
    path = os.path.join(folder, "purity.tsv")
    with open(path, newline="") as f:
        reader = csv.DictReader(f, delimiter="\t")
        header = reader.fieldnames or []
        if "sample" not in header or "purity" not in header:
            sys.exit(f"gather: {path} is not korvel's purity table (its header: {header})")
        if "se_logit" in header:
            interval = "information"
        elif "lower" in header:
            interval = "bootstrap"
        else:
            interval = "none"
        rows = []
        for row in reader:
            out = {name: row.get(name, "NA") for name in COLUMNS}
            out.update(cohort=cohort, method=method, interval=interval)
            rows.append(out)
    return rows


def number(text):
    try:
        return float(text)
    except ValueError:
        return float("nan")


def draw(rows, cohorts, path):
    """Purities by cohort, each sample a point with its interval, sorted
    within its cohort; samples at a bound of their fit are hollow."""
    fig, ax = plt.subplots(figsize=(max(5.0, 1.5 + 1.2 * len(cohorts)), 4.5))
    colours = {"information": "#1f5fa8", "bootstrap": "#c45a00", "none": "#555555"}
    labels = {"information": "information interval",
              "bootstrap": "bootstrap percentile interval",
              "none": "no interval"}
    shown = set()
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
            bound = r["at_bound"] not in ("no", "NA")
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


def main(folders, cohorts, methods, table, figure):
    rows = []
    for folder, cohort, method in zip(folders, cohorts, methods):
        rows += read_cohort(folder, cohort, method)
    with open(table, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=COLUMNS, delimiter="\t", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    draw(rows, cohorts, figure)


if __name__ == "__main__":
    sys.stderr = open(snakemake.log[0], "w")  # noqa: F821
    main(list(snakemake.input), snakemake.params.cohorts, snakemake.params.methods,  # noqa: F821
         snakemake.output.table, snakemake.output.figure)  # noqa: F821
