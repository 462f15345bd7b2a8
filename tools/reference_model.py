#!/usr/bin/env python3
"""An independent, plain-Python statement of a whole korvelft run.

It computes what the library computes, step by step in the same order, with
Python floats (IEEE doubles) and the platform's libm through the math module,
so on the same machine it reproduces the library's printed lines and output
bits. It is slow and only meant for small fixtures: the expected whole-run
outputs in tests/testthat/fixtures/*.out were checked against it.

    tools/reference_model.py FIXTURE   prints the run's lines, then the outputs
                                       as exact hexadecimal doubles
    tools/reference_model.py --check FIXTURE EXPECTED
                                       compares the outputs bit for bit with a
                                       fixture's expected outputs (the .out file
                                       of tools/fixture-outputs.c); exit status 1
                                       and the first difference when they differ

CTest runs the second form on every fixture, so that the committed expected
outputs agree with this independent statement at every test run, not only
when they are regenerated.

A fixture is a text file of "key value..." lines (tests/testthat/fixtures/*.in):
genes N; groups c0 c1 ...; matched 0|1; opt 0|1 (the method: 0 joint fit, 1
reference fit); starts N; human N; seed a b c; reference m0 .. v0 ..; expr v00
v01 ... (sample by sample, genes within a sample; values decimal or
hexadecimal, continuing on later lines).
"""
import math
import struct
import sys

MASK = (1 << 64) - 1


class Kiss:
    def __init__(self, cong, xsh, sreg):
        self.cong, self.xsh, self.sreg = cong, xsh, sreg

    def step(self):
        self.cong = (69069 * self.cong + 23606797) & MASK
        t = (self.xsh ^ (self.xsh << 17)) & MASK
        self.xsh = t ^ (t >> 15)
        w = (self.sreg ^ (self.sreg << 18)) & 0x7FFFFFFF
        self.sreg = w ^ (w >> 13)
        return (self.cong + self.xsh + self.sreg) & MASK


def logistic(x):
    e = math.exp(x)
    return e / (1.0 + e)


def log2(x):
    if x > 0:
        return math.log2(x)
    if x == 0:
        return -math.inf
    return math.nan


def log(x):
    if x > 0:
        return math.log(x)
    if x == 0:
        return -math.inf
    return math.nan


def div(a, b):
    if b == 0:
        if a == 0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def powhalf(v):
    if math.isnan(v):
        return v
    if v == -math.inf:
        return math.inf
    if v < 0:
        return math.nan
    if v == 0:
        return 0.0
    return math.pow(v, 0.5)


def sqrt(v):
    if math.isnan(v) or v < 0:
        return math.nan
    return math.sqrt(v)


class Run:
    def __init__(self, fx):
        self.out = []
        self.nS = len(fx["groups"])
        self.nG = fx["genes"]
        self.group = fx["groups"]
        self.matched = fx["matched"]
        self.method = fx["opt"]
        self.starts = fx["starts"]
        self.human = fx["human"]
        self.kiss = Kiss(*fx["seed"])
        self.M = math.exp(-64 * 0.6931471805599453)
        nG, nS = self.nG, self.nS
        self.FD = [[math.exp2(fx["expr"][s * nG + g]) for g in range(nG)] for s in range(nS)]
        self.CD = [[0.0] * nG for _ in range(nS)]
        self.muN = [0.0] * nG
        self.varN = [0.0] * nG
        self.muT = [0.0] * nG
        self.varT = [0.0] * nG
        self.refT = [0.0] * nG
        self.pi = [0.0] * nS
        self.caluse = [0] * nG
        self.nCalc = 0
        if self.method == 1:
            ref = fx["ref"]
            for g in range(nG):
                self.refT[g] = math.exp2(ref[g])
                self.muT[g] = ref[g]
                self.varT[g] = ref[nG + g]
        self.fNorm = sum(1 for c in self.group if c == 0)
        self.intx = nS - self.fNorm

    def p(self, text):
        self.out.append(text)

    # --- component estimates
    def normal(self, value):
        normals = [s for s in range(self.nS) if self.group[s] == 0]
        for g in range(self.nG):
            total = 0.0
            for s in normals:
                total += value(s, g)
            self.muN[g] = div(total, float(self.fNorm))
        for g in range(self.nG):
            total = 0.0
            for s in normals:
                d = value(s, g) - self.muN[g]
                total += d * d
            self.varN[g] = div(total, float(self.fNorm - 1))

    def getnormal_raw(self):
        self.normal(lambda s, g: self.FD[s][g])

    def getnormal_log(self):
        self.normal(lambda s, g: log2(self.FD[s][g]))

    def gettumor_raw(self, matched):
        self.caluse = [0] * self.nG
        self.nCalc = 0
        mixed = [s for s in range(self.nS) if self.group[s] == 1]

        def t(s, g, count):
            y = self.FD[s][g]
            if matched:
                if s == 0:
                    return log2(y)
                r = y - (1.0 - self.pi[s]) * self.FD[s - 1][g]
                return log2(div(r, self.pi[s])) if r > 1 else log2(y)
            r = y - (1.0 - self.pi[s]) * self.muN[g]
            if r > 1:
                if count:
                    self.nCalc += 1
                    self.caluse[g] = 1
                return log2(div(r, self.pi[s]))
            return log2(y)

        n = float(self.nS - self.fNorm)
        n1 = float(self.nS - self.fNorm - 1)
        for g in range(self.nG):
            total = 0.0
            for s in mixed:
                total += t(s, g, True)
            self.muT[g] = div(total, n)
        for g in range(self.nG):
            total = 0.0
            for s in mixed:
                d = t(s, g, False) - self.muT[g]
                total += d * d
            self.varT[g] = div(total, n1)

    # --- likelihood
    def tdensity(self, i, j, x):
        y = self.FD[i][j]
        pi = self.pi[i]
        a = log2(y - x) - log2(1.0 - pi) - self.muN[j]
        b = log2(x) - log2(pi) - self.muT[j]
        sN = powhalf(self.varN[j])
        sT = powhalf(self.varT[j])
        e1 = exp(div(-0.5 * b * b, self.varT[j]))
        e2 = exp(div(-0.5 * a * a, self.varN[j]))
        return div(div(div(e1 * div(1.0, y - x), sN), x), sT) * e2

    def tdistval(self):
        total = 0.0
        for i in range(self.nS):
            if self.group[i] != 1:
                continue
            for j in range(self.nG):
                y = self.FD[i][j]
                if self.human == 1:
                    if self.caluse[j] != 1:
                        continue
                    n = 50
                else:
                    d = abs(log2(y) - self.muN[j])
                    if not (d > 1 and d < 5):
                        continue
                    a = abs(y)
                    m = 16 if a < 8 else 12 if a < 16 else 8 if a < 64 else 4 if a < 256 else 2 if a < 512 else 1
                    v = m * y
                    n = int(math.copysign(math.floor(abs(v) + 0.5), v))
                    if n <= 0:
                        continue
                h = (y - 1.0) / n
                integral = 0.0
                for k in range(n):
                    integral += self.tdensity(i, j, 1.0 + k * h) * h
                if integral > 0:
                    total += math.log(integral)
        if self.nCalc <= 0:
            return -1e15
        return total / float(self.nCalc * self.intx)

    # --- minimiser (downhill simplex, as the library runs it)
    def amoeba(self, start, objective, ftol):
        n = len(start)
        P = []
        for i in range(n):
            v = list(start)
            v[i] += 1.0
            P.append(v)
        P.append(list(start))
        y = [objective(P[i]) for i in range(n + 1)]
        k = 1
        while True:
            if y[0] > y[1]:
                lo, hi = 1, 0
            else:
                lo, hi = 0, 1
            nh = lo
            for i in range(2, n + 1):
                if y[i] <= y[lo]:
                    lo = i
                elif y[i] > y[hi]:
                    nh = hi
                    hi = i
                elif y[i] > y[nh]:
                    nh = i
            cen = [0.0] * n
            for i in range(n + 1):
                if i == hi:
                    continue
                for j in range(n):
                    cen[j] += P[i][j]
            cen = [c / n for c in cen]
            dirn = [P[hi][j] - cen[j] for j in range(n)]
            if (abs(y[hi]) + abs(y[lo])) * ftol + 1e-5 > abs(y[hi] - y[lo]) or k >= 201:
                break
            R = [dirn[j] * -1.0 + cen[j] for j in range(n)]
            yR = objective(R)
            if y[hi] > yR:
                P[hi] = R
                y[hi] = yR
            w = y[hi]
            if y[lo] > w:
                E = [dirn[j] * -2.0 + cen[j] for j in range(n)]
                yE = objective(E)
                if w > yE:
                    P[hi] = E
                    y[hi] = yE
            elif w >= y[nh]:
                K = [dirn[j] * 0.5 + cen[j] for j in range(n)]
                yK = objective(K)
                if w > yK:
                    P[hi] = K
                    y[hi] = yK
                else:
                    for i in range(n + 1):
                        if i == lo:
                            continue
                        P[i] = [(P[lo][j] + P[i][j]) * 0.5 for j in range(n)]
                        y[i] = objective(P[i])
            k += 1
        start[:] = P[lo]
        return y[lo]

    def nelder_ft(self, x):
        i = 0
        for s in range(self.nS):
            if self.group[s] != 1:
                continue
            if x[i] < -3:
                x[i] = -3.0
            self.pi[s] = logistic(x[i])
            i += 1
        self.getnormal_raw()
        self.gettumor_raw(self.matched)
        self.getnormal_log()
        v = self.tdistval()
        line = "FT Candidate \t" + "".join("%f \t" % logistic(xk) for xk in x) + "%f\n" % v
        self.p(line)
        return -v

    def check_joint_nelder(self):
        vectors, finals = [], []
        for _ in range(self.starts):
            x = [float(self.kiss.step()) * self.M * 0.5 - 1.0 for _ in range(self.intx)]
            finals.append(self.amoeba(x, self.nelder_ft, 1e-10))
            vectors.append(x)
        best, chosen = 1e8, 0
        for s, f in enumerate(finals):
            if f < best:
                best, chosen = f, s
        i = 0
        for s in range(self.nS):
            if self.group[s] == 1:
                self.pi[s] = logistic(vectors[chosen][i])
                i += 1

    # --- reference fit
    def golden(self, s):
        def F(x):
            total = 0.0
            for g in range(self.nG):
                total += abs(self.FD[s][g] - ((1.0 - x) * self.muN[g] + x * self.refT[g]))
            return total
        Rg, Cg = 0.61803399, 0.38196601
        x0, x3, x1 = 0.001, 0.999, 0.333
        x2 = x1 + Cg * (x3 - x1)
        f1, f2 = F(x1), F(x2)
        while True:
            if f2 < f1:
                x0, x1 = x1, x2
                x2 = Rg * x1 + Cg * x3
                f1 = f2
                f2 = F(x2)
            else:
                x3, x2 = x2, x1
                x1 = Rg * x2 + Cg * x0
                f2 = f1
                f1 = F(x1)
            if abs(x3 - x0) <= 0.0001 * (abs(x1) + abs(x2)):
                break
        return x1 if f1 < f2 else x2

    # --- deconvolution
    def transpi2(self, s, g, x):
        v, pi = self.FD[s][g], self.pi[s]
        y = div(v - pi * x, 1.0 - pi)
        dt = log2(x) - self.muT[g]
        dn = log2(y) - self.muN[g]
        return (log(x) + 0.5 * log(self.varT[g]) + div(dt * dt, 2.0 * self.varT[g]) + log(y)
                + 0.5 * log(self.varN[g]) + div(dn * dn, 2.0 * self.varN[g]))

    def golden2(self, s, g):
        r = 0.61803399
        q = 1.0 - r
        h = 3.0 * sqrt(self.varT[g])
        lo = math.exp2(self.muT[g] - h)
        hi = math.exp2(self.muT[g] + h)
        x0, x3 = lo, hi
        x1 = lo + 0.333 * hi
        x2 = x1 + q * (hi - x1)
        f1, f2 = self.transpi2(s, g, x1), self.transpi2(s, g, x2)
        steps = 0
        while abs(x3 - x0) > 1e-4 * (abs(x1) + abs(x2)):
            steps += 1
            if f1 > f2:
                x = r * x2 + q * x3
                x0, x1, x2 = x1, x2, x
                f1 = f2
                f2 = self.transpi2(s, g, x)
            else:
                x = r * x1 + q * x0
                x3, x2, x1 = x2, x1, x
                f2 = f1
                f1 = self.transpi2(s, g, x)
            if steps > 100:
                return x1
        return x1 if f1 < f2 else x2

    def get_pures(self):
        for s in range(self.nS):
            if self.group[s] != 1:
                continue
            for g in range(self.nG):
                v = self.FD[s][g]
                if self.matched:
                    if s == 0:
                        self.CD[s][g] = v
                        continue
                    d = v - (1.0 - self.pi[s]) * self.FD[s - 1][g]
                    self.CD[s][g] = d / self.pi[s] if d > 1 else v
                else:
                    self.CD[s][g] = self.golden2(s, g)

    def run(self):
        self.p(" Under 64 bit computer machine\n")
        self.p(" Our sample consist of %d subjects with %d genes\n" % (self.nS, self.nG))
        self.p(" Sample is matched(1)/unmatched(0) without %d\n" % self.matched)
        self.p("Step 1:Initialization is over\n")
        for s, c in enumerate(self.group):
            self.p("%d : %d \n" % (s, c))
        self.p(" FD Read Succed : %d Pure %d Mixed\n" % (self.fNorm, self.intx))
        if self.method != 0:
            self.getnormal_raw()
            for s in range(self.nS):
                if self.group[s] == 1:
                    self.pi[s] = self.golden(s)
        else:
            self.p("Step 2:Data loading is over\n")
            if any(c == 1 for c in self.group):
                self.check_joint_nelder()
            self.p("Step 3:Optimization is over \n")
            self.getnormal_raw()
        self.gettumor_raw(self.matched)
        self.getnormal_log()
        self.get_pures()
        self.p("Step 4: Save Files : \n")
        purity = [self.pi[s] for s in range(self.nS) if self.group[s] == 1]
        result = []
        for g in range(self.nG):
            for s in range(self.nS):
                result.append(log2(self.CD[s][g] if self.group[s] == 1 else self.FD[s][g]))
        return purity, result


def number(text):
    return float.fromhex(text) if "0x" in text.lower() else float(text)


def read_fixture(path):
    """Reads a fixture: "key values..." lines; the values of expr and ref (or
    reference) may continue on the lines that follow, up to the next key."""
    fx = {"matched": 0, "opt": 0, "starts": 1, "human": 1, "seed": [1, 2, 3], "ref": []}
    key = None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts or parts[0].startswith("#"):
                continue
            if parts[0][0].isalpha() and not parts[0].lower().startswith(("nan", "inf")):
                key, values = parts[0], parts[1:]
                if key == "reference":
                    key = "ref"
                if key in ("genes", "matched", "opt", "starts", "human", "samples"):
                    fx[key] = int(values[0])
                    continue
                if key in ("groups", "seed"):
                    fx[key] = [int(v) for v in values]
                    continue
                fx[key] = []
            else:
                values = parts
            if key in ("expr", "ref"):
                fx[key].extend(number(v) for v in values)
    return fx


def read_expected(path):
    """Reads an expected-outputs file: '#' comments, "status N", then each
    keyword on a line of its own followed by its values (%a hexadecimal, NaN,
    Inf, -Inf) on the lines up to the next keyword."""
    out, key = {}, None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts or parts[0].startswith("#"):
                continue
            if parts[0] == "status":
                out["status"] = int(parts[1])
            elif parts[0][0].isalpha() and parts[0] not in ("NaN", "Inf"):
                key = parts[0]
                out[key] = []
            else:
                out[key].extend(number(v) for v in parts)
    return out


def same(a, b):
    """Equal bit for bit; every NaN equals every NaN, since the expected
    outputs write a NaN by name, without its sign and payload."""
    a, b = float(a), float(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return struct.pack("<d", a) == struct.pack("<d", b)


def check(fixture, expected_path):
    run = Run(read_fixture(fixture))
    purity, result = run.run()
    expected = read_expected(expected_path)
    mixed = [s for s in range(run.nS) if run.group[s] == 1]
    # The expected purities hold every sample, 0 where the run writes none.
    written = [expected["purity"][s] for s in mixed]
    unwritten = [expected["purity"][s] for s in range(run.nS) if run.group[s] != 1]
    pairs = [("status", [0], [expected.get("status", -1)]),
             ("purity", purity, written),
             ("purity of a sample that is not mixed", [0.0] * len(unwritten), unwritten),
             ("result", result, expected["result"]),
             ("normal_mean", run.muN, expected["normal_mean"]),
             ("normal_var", run.varN, expected["normal_var"]),
             ("tumor_mean", run.muT, expected["tumor_mean"]),
             ("tumor_var", run.varT, expected["tumor_var"])]
    for name, mine, theirs in pairs:
        if len(mine) != len(theirs):
            print("%s: %s has %d values, the reference model %d"
                  % (expected_path, name, len(theirs), len(mine)))
            return 1
        for k, (a, b) in enumerate(zip(mine, theirs)):
            if not same(a, b):
                print("%s: %s entry %d is %r; the reference model gives %r"
                      % (expected_path, name, k, b, a))
                return 1
    print("%s: every output equals the reference model's, bit for bit" % expected_path)
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 2:
        sys.exit("usage: reference_model.py FIXTURE | --check FIXTURE EXPECTED")
    run = Run(read_fixture(sys.argv[1]))
    purity, result = run.run()
    sys.stdout.write("".join(run.out))
    print("purity " + " ".join(float.hex(v) for v in purity))
    print("result " + " ".join(float.hex(v) for v in result))
    print("muN " + " ".join(float.hex(v) for v in run.muN))
    print("varN " + " ".join(float.hex(v) for v in run.varN))
    print("muT " + " ".join(float.hex(v) for v in run.muT))
    print("varT " + " ".join(float.hex(v) for v in run.varT))


if __name__ == "__main__":
    main()
