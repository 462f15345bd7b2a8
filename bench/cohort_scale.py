"""The default fits at cohort scale: whole fits of the exact (ml) and the
empirical-Bayes (eb) method on cohorts drawn from the model, on every core
and on fewer threads, with the peak memory of each and the tool's estimate of
it. bench/run-cohort-scale builds the programs and runs this.

    python3 bench/cohort_scale.py BUILD [--sizes 100x5000,500x20000]
        [--methods ml,eb] [--threads 0,4] [--against OTHER_BUILD] [--rounds R]
        [--same-bits]

BUILD is a build tree with bench/cohort_scale, cli/korvel and
cli/korvel-make-example. Each fit runs in a process of its own
(cohort_scale: the fit, and for eb the exact log-likelihood at its purities,
as the tool reports it). With --against, the same fits of another build tree
(an earlier commit's) run round by round beside them, in turn, so that their
ratio is measured in one run under the same load. Threads 0 means every core.

It prints one table row per size, method and threads: the fit's and the
re-fit's seconds, the peak resident memory, the tool's memory estimate (from
korvel --verbose, which prints it before it fits; the run is stopped there),
and whether every thread count gave the same bits (the outputs' digest).
A size may end in "m" (the matched design) and "d" (the sample-level
departures of the accuracy benchmark): 70x600m, 40x500d. With --same-bits it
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


def parse_size(text):
    m = re.fullmatch(r"(\d+)x(\d+)(m?)(d?)", text)
    if not m:
        sys.exit("cohort_scale.py: a size is TUMORSxGENES, then m and d if wanted: got " + text)
    return int(m.group(1)), int(m.group(2)), bool(m.group(3)), bool(m.group(4))


def run_fit(build, method, size, threads):
    tumors, genes, matched, departures = size
    out = subprocess.run([os.path.join(build, "bench", "cohort_scale"), "--method", method,
                          "--tumors", str(tumors), "--genes", str(genes), "--threads",
                          str(threads), "--matched", str(int(matched)), "--departures",
                          str(int(departures))], check=True, capture_output=True,
                         text=True).stdout
    return dict(field.split("=", 1) for field in out.split())


def tool_estimate(build, work, method, tumors, genes, threads):
    """The tool's memory line for the cohort, read before its fit starts."""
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
    if threads > 0:
        args += ["--threads", str(threads)]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes", default="100x5000,500x20000")
    parser.add_argument("--methods", default="ml,eb")
    parser.add_argument("--threads", default="0,4")
    parser.add_argument("--against", default="")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--same-bits", action="store_true")
    a = parser.parse_args()
    sizes = [parse_size(s) for s in a.sizes.split(",")]
    methods = a.methods.split(",")
    threads = [int(t) for t in a.threads.split(",")]
    builds = [("this", a.build)] + ([("against", a.against)] if a.against else [])

    with open("/proc/loadavg") as f:
        print("load average before: " + " ".join(f.read().split()[:3]))
    print("| tumors x genes | method | threads | build | fit s | re-fit s | total s | "
          "peak RSS | tool's estimate | evaluations | digest |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    work = tempfile.mkdtemp(prefix="korvel-cohort-")
    ratios = []
    differ = False
    try:
        for size in sizes:
            tumors, genes, matched, departures = size
            name_of_size = "%d x %d%s%s" % (tumors, genes, " matched" if matched else "",
                                             " departures" if departures else "")
            for method in methods:
                estimates = {t: "-" if a.same_bits or matched or departures
                             else tool_estimate(a.build, work, method, tumors, genes, t)
                             for t in threads}
                best = {}
                for _ in range(a.rounds):
                    for t in threads:
                        for name, build in builds:
                            r = run_fit(build, method, size, t)
                            total = float(r["fit_s"]) + float(r["refit_s"])
                            key = (name, t)
                            if key not in best or total < best[key][0]:
                                best[key] = (total, r)
                for t in threads:
                    for name, _ in builds:
                        total, r = best[(name, t)]
                        print("| %s | %s | %s | %s | %s | %s | %.2f | %.0f MiB | %s | %s | %s |"
                              % (name_of_size, method, t if t > 0 else "all", name, r["fit_s"],
                                 r["refit_s"], total, float(r["peak_mib"]), estimates[t],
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
