#!/bin/sh
# How the files of inst/extdata were made, and a way to make them again.
#
#   sh inst/scripts/make-extdata.sh [--check] [--generator PROGRAM] [BUILD_DIR]
#
# Run it from a checkout of korvelv1's source repository (the generator's
# sources, examples/make_example.cpp and synth/, are not in the package's
# tarball). It builds the generator, korvel-make-example, with CMake in
# BUILD_DIR (build/extdata by default; --generator PROGRAM uses one already
# built), lets it draw the bundled example from the package's own model
# with its default settings (8 normal and 12 tumor samples, 300 genes,
# unmatched design, seed 20240917) into a scratch folder, and copies the
# four files that the package ships into examples/, which inst/extdata
# links to. With --check it writes nothing and only compares: it exits 1
# when a shipped file differs from what the generator makes.
#
# The files:
#   expression.tsv    gene, then the log2 expression of each sample (N01-N08
#                     pure normal, T01-T12 mixtures), six decimals;
#   groups.tsv        sample, group ("normal" or "tumor");
#   reference.tsv     gene, tumor_mean, tumor_var: the true tumor component of
#                     each gene, the input of method = "reference";
#   truth_purity.tsv  sample, purity: the true purity of each tumor sample.
# The model (examples/README.md has it in full): for gene g the normal cells'
# log2 expression is Normal(muN_g, varN_g) and the tumor cells' is
# Normal(muT_g, varT_g); a tumor sample of purity p shows
# log2((1 - p) 2^N + p 2^T), a normal sample shows N.
set -eu
check=0
generator=
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=1; shift ;;
    --generator) generator=$2; shift 2 ;;
    -*) echo "make-extdata.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -f "$root/examples/make_example.cpp" ]; then
  echo "make-extdata.sh: $root is no source checkout of korvelv1 (examples/make_example.cpp" \
    "is missing); run it from the repository" >&2
  exit 1
fi
if [ -z "$generator" ]; then
  build=${1:-$root/build/extdata}
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DKORVEL_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" --target korvel_make_example >/dev/null
  generator=$build/cli/korvel-make-example
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
"$generator" "$scratch"
status=0
for f in expression.tsv groups.tsv reference.tsv truth_purity.tsv; do
  if [ $check -eq 1 ]; then
    if ! cmp -s "$scratch/$f" "$root/inst/extdata/$f"; then
      echo "make-extdata.sh: inst/extdata/$f differs from what the generator makes" >&2
      status=1
    fi
  else
    cp "$scratch/$f" "$root/examples/$f"
  fi
done
[ $check -eq 1 ] && [ $status -eq 0 ] && echo "make-extdata.sh: inst/extdata is what the generator makes"
exit $status
