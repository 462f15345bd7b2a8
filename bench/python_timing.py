"""Timings of korvel.fit from Python against the command-line tool on the same
data and threads: a cohort of 100 normal and 100 tumor samples on 20,000
genes by default, drawn from the model by korvel-make-example. Not part of
any test (bench/run-python-timing builds what it needs and runs it).

    python3 bench/python_timing.py KORVEL MAKE_EXAMPLE [--threads N] [--repeats R]
        [--normals N] [--tumors N] [--genes G] [--method M]

Each round runs, in turn, the tool (korvel --expr --groups --out --quiet, a
whole process: reading the table, the fit, writing its results), a Python
process that imports korvel, reads the same table (korvel.read_expression)
and fits it, and inside that process the fit alone; the figures are the
fastest round of each, so that the load of a shared machine falls on all of
them alike, and the ratios are of figures of the same run. Both give the
same purities to the bit, which the script checks.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, sys, time
began = time.perf_counter()
import korvel
expr = korvel.read_expression(sys.argv[1])
groups = korvel.read_groups(sys.argv[2])
read = time.perf_counter()
fit = korvel.fit(expr, groups, threads=int(sys.argv[3]), method=sys.argv[4] or None,
                 progress=False)
done = time.perf_counter()
print(json.dumps({"read": read - began, "fit": done - read, "process": done - began,
                  "purity": ["%.17g" % v for v in fit.purity]}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("korvel")
    parser.add_argument("make_example")
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--normals", type=int, default=100)
    parser.add_argument("--tumors", type=int, default=100)
    parser.add_argument("--genes", type=int, default=20000)
    parser.add_argument("--method", default="")
    a = parser.parse_args()

    load = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="korvel-python-timing-")
    try:
        subprocess.run([a.make_example, "--normals", str(a.normals), "--tumors", str(a.tumors),
                        "--genes", str(a.genes), work], check=True, stdout=subprocess.DEVNULL)
        expr, groups = os.path.join(work, "expression.tsv"), os.path.join(work, "groups.tsv")
        tool_args = [a.korvel, "--expr", expr, "--groups", groups, "--out",
                     os.path.join(work, "out"), "--quiet", "--threads", str(a.threads)]
        if a.method:
            tool_args += ["--method", a.method]
        tool, python = [], []
        for _ in range(a.repeats):
            began = time.perf_counter()
            subprocess.run(tool_args, check=True)
            tool.append(time.perf_counter() - began)
            began = time.perf_counter()
            out = subprocess.run([sys.executable, "-c", CHILD, expr, groups, str(a.threads),
                                  a.method], check=True, capture_output=True, text=True)
            wall = time.perf_counter() - began
            python.append(dict(json.loads(out.stdout), wall=wall))
        with open(os.path.join(work, "out", "purity.tsv")) as f:
            purity = [line.split("\t")[1] for line in f.read().splitlines()[1:]]
        same = all(p["purity"] == purity for p in python)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    t = min(tool)
    best = {k: min(p[k] for p in python) for k in ("read", "fit", "process", "wall")}
    print(f"{a.normals} normal + {a.tumors} tumor samples x {a.genes} genes, "
          f"{a.threads} threads, method {a.method or 'default'}; the fastest of "
          f"{a.repeats} rounds (load average {load:.1f} before, {os.getloadavg()[0]:.1f} after)")
    rows = [("tool, whole process (read, fit, write)", t),
            ("Python, whole process (import, read, fit)", best["wall"]),
            ("Python, read and fit", best["process"]),
            ("Python, the fit alone", best["fit"])]
    for label, seconds in rows:
        print(f"  {label:<42} {seconds:8.2f} s   {seconds / t:.3f} x the tool")
    print(f"  {'Python, reading the table':<42} {best['read']:8.2f} s")
    print(f"  the same purities to the bit: {'yes' if same else 'NO'}")
    print("  rounds (tool, Python wall):",
          ", ".join(f"{x:.2f}/{p['wall']:.2f}" for x, p in zip(tool, python)))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
