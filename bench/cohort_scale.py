"""The default fits at cohort scale: whole fits of the exact (ml) and the
empirical-Bayes (eb) method on cohorts drawn from the model, on every core
and on fewer threads, with the peak memory of each and the tool's estimate of
it. bench/run-cohort-scale builds the programs and runs this.

    python3 bench/cohort_scale.py BUILD [--sizes 100x5000,500x20000]
        [--methods ml,eb] [--threads 0,4] [--against OTHER_BUILD] [--rounds R]
        [--same-bits] [--tool]

BUILD is a build tree with bench/cohort_scale, cli/korvel and
cli/korvel-make-example. Each fit runs in a process of its own
(cohort_scale: the fit, and for eb the exact log-likelihood at its purities,
as the tool reports it). With --against, the same fits of another build tree
(an earlier commit's) run round by round beside them, in turn, so that their
ratio is measured in one run under the same load. Threads 0 means every core.

It prints one table row per size, method and threads: the fit's and the
re-fit's seconds (and those of the choice of the genes that set the
purities and of the other genes' fit at the purities), the peak resident memory, the tool's memory estimate (from
korvel --verbose, which prints it before it fits; the run is stopped there),
and whether every thread count gave the same bits (the outputs' digest).
A size may end in "m" (the matched design), "d" (the sample-level
departures of the accuracy benchmark) and "a" (every gene sets the purities,
as the tool's --no-select; else the library chooses them, as the tool does
by default): 70x600m, 40x500d, 500x20000a. With --tool each row also runs
korvel itself to its end on a cohort of that size (korvel-make-example's, 20
normal samples; not for "m" and "d") and gives its wall seconds and peak
resident memory: what a user's run takes, reading and writing the files
included. With --same-bits it
leaves out the tool's estimate and fails unless every fit, of both builds at
every thread count, gave the same bits: the check that a change meant to keep
them did.
Only the standard library: Debian's python3 runs it as it stands.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def parse_size(text):
    m = re.fullmatch(r"(\d+)x(\d+)(m?)(d?)(a?)", text)
    if not m:
        sys.exit("cohort_scale.py: a size is TUMORSxGENES, then m, d and a if wanted: got "
                 + text)
    return (int(m.group(1)), int(m.group(2)), bool(m.group(3)), bool(m.group(4)),
            bool(m.group(5)))


def run_fit(build, method, size, threads):
    tumors, genes, matched, departures, all_genes = size
    out = subprocess.run([os.path.join(build, "bench", "cohort_scale"), "--method", method,
                          "--tumors", str(tumors), "--genes", str(genes), "--threads",
                          str(threads), "--matched", str(int(matched)), "--departures",
                          str(int(departures)), "--select", str(int(not all_genes))], check=True,
                         capture_output=True, text=True).stdout
    return dict(field.split("=", 1) for field in out.split())


def tool_args(build, work, method, tumors, genes, all_genes, threads):
    """korvel's command line for the cohort (made the first time)."""
    folder = os.path.join(work, "%dx%d" % (tumors, genes))
    if not os.path.isdir(folder):
        os.makedirs(folder)
        subprocess.run([os.path.join(build, "cli", "korvel-make-example"), "--normals", "20",
                        "--tumors", str(tumors), "--genes", str(genes), folder], check=True,
                       stdout=subprocess.DEVNULL)
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    args = [os.path.join(build, "cli", "korvel"), "--expr",
            os.path.join(folder, "expression.tsv"), "--groups",
            os.path.join(folder, "groups.tsv"), "--out", out, "--method", method, "--verbose"]
    if all_genes:
        args.append("--no-select")
    if threads > 0:
        args += ["--threads", str(threads)]
    return args


def tool_estimate(build, work, method, tumors, genes, all_genes, threads):
    """The tool's memory line for the cohort, read before its fit starts."""
    args = tool_args(build, work, method, tumors, genes, all_genes, threads)
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = ""
    for line in p.stdout:
        if line.startswith("memory:"):
            break
    p.send_signal(signal.SIGTERM)
    p.wait()
    text = line.strip()
    prefix = "memory: about "
    return text[len(prefix):].split(" beside ")[0] if text.startswith(prefix) else "?"


def tool_run(build, work, method, tumors, genes, all_genes, threads):
    """A whole run of korvel: its wall seconds and peak resident memory (MiB)."""
    args = tool_args(build, work, method, tumors, genes, all_genes, threads)
    began = time.monotonic()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - began
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("cohort_scale.py: korvel failed: " + " ".join(args))
    return seconds, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes", default="100x5000,500x20000")
    parser.add_argument("--methods", default="ml,eb")
    parser.add_argument("--threads", default="0,4")
    parser.add_argument("--against", default="")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--same-bits", action="store_true")
    parser.add_argument("--tool", action="store_true")
    a = parser.parse_args()
    sizes = [parse_size(s) for s in a.sizes.split(",")]
    methods = a.methods.split(",")
    threads = [int(t) for t in a.threads.split(",")]
    builds = [("this", a.build)] + ([("against", a.against)] if a.against else [])

    with open("/proc/loadavg") as f:
        print("load average before: " + " ".join(f.read().split()[:3]))
    print("| tumors x genes | method | threads | build | purity genes | choice s | fit s | "
          "re-fit s | others s | total s | peak RSS | tool's estimate | korvel s | "
          "korvel peak RSS | evaluations | digest |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    work = tempfile.mkdtemp(prefix="korvel-cohort-")
    ratios = []
    differ = False
    try:
        for size in sizes:
            tumors, genes, matched, departures, all_genes = size
            name_of_size = "%d x %d%s%s%s" % (tumors, genes, " matched" if matched else "",
                                               " departures" if departures else "",
                                               " all genes" if all_genes else "")
            tool = not (a.same_bits or matched or departures)
            for method in methods:
                estimates = {t: tool_estimate(a.build, work, method, tumors, genes, all_genes, t)
                             if tool else "-" for t in threads}
                whole = {t: tool_run(a.build, work, method, tumors, genes, all_genes, t)
                         if tool and a.tool else None for t in threads}
                best = {}
                for _ in range(a.rounds):
                    for t in threads:
                        for name, build in builds:
                            r = run_fit(build, method, size, t)
                            total = sum(float(r[k]) for k in
                                        ("select_s", "fit_s", "refit_s", "held_s"))
                            key = (name, t)
                            if key not in best or total < best[key][0]:
                                best[key] = (total, r)
                for t in threads:
                    for name, _ in builds:
                        total, r = best[(name, t)]
                        w = whole[t] if name == "this" else None
                        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.0f MiB | %s "
                              "| %s | %s | %s | %s |"
                              % (name_of_size, method, t if t > 0 else "all", name,
                                 r["purity_genes"], r["select_s"], r["fit_s"], r["refit_s"],
                                 r["held_s"], total, float(r["peak_mib"]), estimates[t],
                                 "%.1f" % w[0] if w else "-",
                                 "%.0f MiB" % w[1] if w else "-",
                                 r["evaluations"] + (
                                     "+" + r["eb_evaluations"] if method == "eb" else ""),
                                 r["digest"]))
                    if a.against:
                        ratios.append("%s %s threads %s: this / against %.3f" % (
                            name_of_size, method, t if t > 0 else "all",
                            best[("this", t)][0] / best[("against", t)][0]))
                for name, _ in builds:
                    digests = {best[(name, t)][1]["digest"] for t in threads}
                    print("%s %s (%s): %s" % (name_of_size, method, name,
                                              "the same bits at every thread count"
                                              if len(digests) == 1 else "BITS DIFFER"))
                every = {r[1]["digest"] for r in best.values()}
                if a.against:
                    print("%s %s: %s" % (name_of_size, method,
                                         "both builds gave the same bits" if len(every) == 1
                                         else "THE BUILDS' BITS DIFFER"))
                differ = differ or len(every) > 1
                sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for line in ratios:
        print(line)
    with open("/proc/loadavg") as f:
        print("load average after: " + " ".join(f.read().split()[:3]))
    if a.same_bits and differ:
        sys.exit(1)


if __name__ == "__main__":
    main()
