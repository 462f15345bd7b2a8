/* A host program in C, linked against korvelv1.so like any application would
 * be. It checks that the header is valid C and that the host reads the run
 * state through the exported variables after a run: an executable reaches
 * them through copy relocations, which only work when the library writes the
 * same copies (no -Bsymbolic for data). Exit status 0 means every check held. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "korvelv1.h"

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "host_program: %s\n", what);
    ++failures;
  }
}

static void quiet(int channel, const char* text) {
  (void)channel;
  (void)text;
}

int main(void) {
  char dir[] = "/tmp/korvel-host-XXXXXX";
  if (mkdtemp(dir) == NULL || chdir(dir) != 0) return 2;
  FILE* f = fopen("seed.dat", "w");
  if (f == NULL) return 2;
  fputs("11 22 33\n", f);
  fclose(f);

  /* Two genes; samples 0, 1, 2 pure normal, 3 and 4 mixed. Sample s gene g at
   * s * 2 + g. The reference method keeps the run short; the run reads its
   * generator words from the seed file written above. */
  const double data[] = {1, 5, 2, 6, 3, 7, 4, 8, 5, 9};
  const int groups[] = {0, 0, 0, 1, 1};
  const int samples = 5, genes = 2, bits = 64, matched = 0, method = 1, starts = 1, human = 1;
  const double ref[] = {6, 10, 1, 1}; /* means 6, 10; variances 1, 1 */
  double purity[5] = {-1, -1, -1, -1, -1};
  double result[10];

  expect(nS == 0 && p == NULL && FD == NULL, "run state is empty before the first run");
  korvel_set_output(quiet, NULL);
  korvelft(data, groups, &samples, &genes, &bits, &matched, &method, ref, &starts, &human,
           purity, result);
  korvel_set_output(NULL, NULL);

  int status = -1;
  korvel_status(&status);
  expect(status == KORVEL_DONE, "the run completes");
  expect(nS == 5 && nG == 2, "nS and nG read through the exported variables");
  expect(fNorm == 3 && intx == 2, "fNorm and intx");
  expect(nOpt == 1 && nP == 1 && nMatched == 0, "settings");
  expect(seed != NULL && seed->cong == 11 && seed->xsh == 22 && seed->sreg == 33,
         "seed holds the seed file's words");
  expect(FD != NULL && FD[4][1] == 512.0, "FD holds the linear observations");
  expect(Dgroup != NULL && Dgroup[3] == 1 && Dgroup[0] == 0, "Dgroup");
  /* getnormal_log ran last: the mean of the log2 values 1, 2, 3 of gene 0. */
  expect(p != NULL && p->muN[0] == 2.0 && p->varN[0] == 1.0, "muN and varN (log2)");
  expect(p->refT[1] == 1024.0, "refT holds 2 raised to the reference mean");
  expect(use != NULL && use[0] == 1 && use[1] == 1, "use");
  expect(fabs(M - ldexp(1.0, -64)) <= ldexp(1.0, -64) * 1e-14, "M is about 2^-64");

  double nm[2], nv[2], tm[2], tv[2];
  korvel_estimates(nm, nv, tm, tv);
  expect(memcmp(nm, p->muN, sizeof nm) == 0 && memcmp(nv, p->varN, sizeof nv) == 0 &&
             memcmp(tm, p->muT, sizeof tm) == 0 && memcmp(tv, p->varT, sizeof tv) == 0,
         "korvel_estimates copies the run state");

  unlink("seed.dat");
  if (chdir("/") == 0) rmdir(dir);
  if (failures == 0) printf("host_program: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
