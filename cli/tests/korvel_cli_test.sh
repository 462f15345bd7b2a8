#!/bin/sh
# Whole runs of korvel, one section per CTest test:
#
#   korvel_cli_test.sh SECTION KORVEL MAKE_EXAMPLE EXAMPLES_FOLDER
#
#   example    the bundled example with the default method, the joint and the
#              reference fits, the output files' names
#              and shapes, same files for every thread count, the user's
#              seed.dat neither read nor touched, nothing left beside the
#              output folder
#   bad_input  the table of bad inputs: each gets exit code 2, one line on
#              standard error that names the file, line and column, nothing on
#              standard output, and no output folder or file (output folders
#              korvel refuses among them: dangling links, mount points)
#   outputs    the output folder: made with its parents, old files kept when a
#              run is refused and replaced as a set when it succeeds; an
#              R-style header and a groups file in another order give the same
#              files
#   messages   what reaches the screen: lines without control characters off a
#              terminal, --quiet, --verbose, the terminal display, --help
#   faults     the table of faults: binary input, memory limits (a run
#              refused up front for the memory its fit would take, never once
#              it has fitted, under a sweep of ulimit -v), standard
#              output full, closed or a closed pipe, signals (and those ignored
#              at start), too few file descriptors, SIGKILL and the next run,
#              concurrent runs, and with strace, where it can inject faults: a
#              failing rename, a kill at every step of the swap without
#              RENAME_EXCHANGE, a delayed mkdir beside another run, a full disk
#              while the folder is prepared
#   honest     runs whose purities are not fitted fail and write nothing;
#              doubtful fits are written with a warning
#   ml         the maximum-likelihood fit on the bundled example and on a
#              matched draw: near the truth, its files, its intervals, the
#              level, the thread count, and log2 values below 0
#   eb         the empirical-Bayes fit on the bundled example: near the truth,
#              its files, its step's row, the thread count, a gene without
#              normal variance left out, the matched design
#   pairs      the table of cases of the matched design by patient: the same
#              results whatever the columns' order, put back in it, and the
#              layouts refused
#   bootstrap  the bootstrap of every method: its files, the percentile
#              interval of its replicates, the same files at every thread
#              count, other replicates from another seed
#   generator  korvel-make-example reproduces the bundled example byte for byte
#   genes      whole gene sets and counts: the genes that set the purities
#              as genes.tsv says and the same list given with --genes, every
#              gene fitted, --no-select, --counts, and the bad gene lists and
#              counts
#   front_ends the table of cases that the R package runs too
#              (tests/testthat/fixtures/front-ends/cases.tsv): the same
#              starts, the same kinds of warning, an interval where the
#              table has one, the same refusals
#
# Every run has its own TMPDIR, which must be empty again afterwards: korvel
# keeps nothing there.
set -u
section=$1
korvel=$2
make_example=$3
examples=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-cli-test.XXXXXX") || exit 1
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir "$TMPDIR"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Nothing of a run may stay in TMPDIR.
check_tmp_empty() {  # what
  if [ -n "$(ls -A "$TMPDIR")" ]; then
    fail "$1: left in TMPDIR: $(ls -A "$TMPDIR")"
    rm -rf "$TMPDIR"/* "$TMPDIR"/.[!.]* 2>/dev/null
  fi
}

# The fresh folders of runs (".NAME.korvel-XXXXXX" beside the output folder)
# must be gone when they end.
check_no_fresh() {  # what folder
  left=$(ls -A "$2" | grep '\.korvel-' | tr '\n' ' ')
  [ -z "$left" ] || fail "$1: left beside the output folder: $left"
}

# Only warnings may reach standard error of a run that succeeds.
check_only_warnings() {  # what file
  grep -v '^korvel: warning: ' "$2" >"$work/not_warnings.txt"
  [ -s "$work/not_warnings.txt" ] && fail "$1 wrote to standard error: $(cat "$work/not_warnings.txt")"
}

# run NAME ARGS...: runs korvel, keeping its status in $status and its output
# in $work/NAME.out and $work/NAME.err.
run() {
  name=$1
  shift
  "$korvel" "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  check_tmp_empty "$name"
}

# check_table NAME FILE HEADER ROWS COLUMNS: the file exists, starts with the
# header line, has ROWS lines after it, each with COLUMNS tab-separated fields,
# and every field but the first of a row is a number as korvel writes them
# (or a word of purity.tsv's at_bound and fit.tsv's flags, stops and
# fallbacks).
check_table() {
  if [ ! -f "$2" ]; then
    fail "$1: $2 is missing"
    return
  fi
  [ "$(head -n 1 "$2")" = "$3" ] || fail "$1: $2 header is '$(head -n 1 "$2")', not '$3'"
  awk -F '\t' -v rows="$4" -v cols="$5" '
    NR > 1 && NF != cols { print "line " NR " has " NF " fields"; bad = 1 }
    NR > 1 { for (i = 2; i <= NF; ++i)
               if ($i !~ /^-?([0-9]+\.?[0-9]*([eE][-+]?[0-9]+)?|Inf)$/ && $i != "NaN" &&
                   $i !~ /^(no|yes|none|lower|upper|converged|step_limit|no_gain|screened|not_converged|not_finite|not_positive)$/) {
                 print "line " NR ": \"" $i "\" is not a number"; bad = 1 } }
    END { if (NR - 1 != rows) { print NR - 1 " rows, not " rows; bad = 1 }; exit bad }' "$2" \
    >"$work/check.txt" || fail "$1: $2: $(head -n 3 "$work/check.txt")"
}

header_of() {  # file prefix: the header of the example's tumor samples
  printf '%s' "$2"
  awk -F '\t' 'NR > 1 { printf "\t%s", $1 }' "$1"
}

# near_truth NAME TRUTH PURITY MEAN MAX: the purities of PURITY.tsv differ
# from those of TRUTH by at most MEAN on average and at most MAX.
near_truth() {
  awk -F '\t' -v mean="$4" -v most="$5" 'FNR == 1 { next } NR == FNR { truth[$1] = $2; next }
    { d = $2 - truth[$1]; d = d < 0 ? -d : d; sum += d; if (d > max) max = d; ++n }
    END { exit !(n > 0 && sum / n < mean && max < most) }' "$2" "$3" ||
    fail "$1: the purities are far from the truth: $(paste "$3" "$2")"
}

# holds_estimate NAME PURITY LOWER UPPER: in every row of PURITY.tsv not at a
# bound, the interval of columns LOWER and UPPER lies inside (0, 1) and holds
# the purity.
holds_estimate() {
  awk -F '\t' -v lo="$3" -v hi="$4" 'NR > 1 && $NF == "none" &&
    !(0 < $lo && $lo < $2 && $2 < $hi && $hi < 1) { bad = 1 } END { exit bad }' "$2" ||
    fail "$1: an interval that does not hold its purity inside (0, 1): $(cat "$2")"
}

# small_data GENES: a small data set of 3 normal and 3 tumor samples in
# $d = $work/in, with $e, $g and $r its expression, groups and reference files.
small_data() {
  d=$work/in
  mkdir "$d"
  "$make_example" --normals 3 --tumors 3 --genes "$1" "$d" || fail "korvel-make-example"
  e=$d/expression.tsv
  g=$d/groups.tsv
  r=$d/reference.tsv
}

case $section in

example)
  ex=$examples
  genes=$(($(wc -l <"$ex/expression.tsv") - 1))
  tumors=$(($(wc -l <"$ex/truth_purity.tsv") - 1))
  # A seed file of the user's in the working directory must be neither read
  # nor changed.
  mkdir "$work/cwd"
  echo "1 2 3" >"$work/cwd/seed.dat"
  cd "$work/cwd" || exit 1
  # The default method: the empirical-Bayes fit in the unmatched design.
  run default --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --out default
  [ "$status" -eq 0 ] || fail "default run: exit $status: $(cat "$work/default.err")"
  check_only_warnings "default run" "$work/default.err"
  head -n 1 "$work/default.out" | grep -q '; empirical-Bayes fit, 3 starts, unmatched design; ' ||
    fail "default run's first line: $(head -n 1 "$work/default.out")"
  [ "$(ls -A default | tr '\n' ' ')" = "covariance.tsv fit.tsv genes.tsv purity.tsv tumor_expression.tsv tumor_sd.tsv " ] ||
    fail "default output folder holds: $(ls -A default | tr '\n' ' ')"
  # The example's 12 tumors: mean absolute difference from the truth 0.015
  # when this was written, the largest 0.034.
  near_truth default "$ex/truth_purity.tsv" default/purity.tsv 0.04 0.08
  run joint --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --out joint --method joint
  [ "$status" -eq 0 ] || fail "joint run: exit $status: $(cat "$work/joint.err")"
  check_only_warnings "joint run" "$work/joint.err"
  [ "$(cat seed.dat)" = "1 2 3" ] || fail "the user's seed.dat changed"
  [ "$(ls -A)" = "$(printf 'default\njoint\nseed.dat')" ] || fail "files beside the output: $(ls -A)"
  [ "$(ls -A joint | tr '\n' ' ')" = "fit.tsv genes.tsv purity.tsv tumor_expression.tsv " ] ||
    fail "output folder holds: $(ls -A joint | tr '\n' ' ')"
  check_table joint joint/purity.tsv "$(printf 'sample\tpurity\tat_bound')" "$tumors" 3
  check_table joint joint/fit.tsv \
    "$(header_of "$ex/truth_purity.tsv" "$(printf 'start\tnormalised_loglik\tevaluations\tstep_cap\tchosen')")" \
    3 $((tumors + 5))
  [ "$(awk -F '\t' '$5 == "yes"' joint/fit.tsv | wc -l)" -eq 1 ] || fail "fit.tsv: not one chosen start"
  check_table joint joint/tumor_expression.tsv "$(header_of "$ex/truth_purity.tsv" gene)" \
    "$genes" $((tumors + 1))
  check_table joint joint/genes.tsv \
    "$(printf 'gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var')" "$genes" 5
  cut -f 1 "$ex/truth_purity.tsv" >"$work/want_samples"
  cut -f 1 joint/purity.tsv | cmp -s - "$work/want_samples" || fail "purity.tsv's samples"
  cut -f 1 "$ex/expression.tsv" | sed 1d >"$work/want_genes"
  cut -f 1 joint/genes.tsv | sed 1d | cmp -s - "$work/want_genes" || fail "genes.tsv's genes"
  cut -f 1 joint/tumor_expression.tsv | sed 1d | cmp -s - "$work/want_genes" ||
    fail "tumor_expression.tsv's genes"
  # Purities are proportions.
  awk -F '\t' 'NR > 1 && !($2 >= 0 && $2 <= 1) { exit 1 }' joint/purity.tsv ||
    fail "a purity outside [0, 1]: $(cat joint/purity.tsv)"
  # The estimates follow the truth (mean absolute difference 0.08 when this was
  # written, the largest 0.16): a tool that handed the library its samples in
  # the wrong order, the wrong groups or a transposed matrix fails this by far.
  near_truth joint "$ex/truth_purity.tsv" joint/purity.tsv 0.15 0.3

  # The same files whatever the thread count, and with the seed given as the default.
  run one --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --out one --threads 1 \
    --seed 123456789,362436069,521288629 --method joint
  [ "$status" -eq 0 ] || fail "one-thread run: exit $status: $(cat "$work/one.err")"
  for f in purity.tsv tumor_expression.tsv genes.tsv fit.tsv; do
    cmp -s "joint/$f" "one/$f" || fail "$f differs between --threads 0 and --threads 1"
  done

  # The reference fit on the example's true tumor profile: no fit.tsv.
  run reference --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --out ref \
    --method reference --reference "$ex/reference.tsv"
  [ "$status" -eq 0 ] || fail "reference run: exit $status: $(cat "$work/reference.err")"
  check_only_warnings "reference run" "$work/reference.err"
  check_table reference ref/purity.tsv "$(printf 'sample\tpurity\tat_bound')" "$tumors" 3
  check_table reference ref/genes.tsv \
    "$(printf 'gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var')" "$genes" 5
  [ -e ref/fit.tsv ] && fail "the reference fit wrote fit.tsv"

  # The matched design, on a small matched dataset.
  mkdir "$work/matched"
  "$make_example" --normals 4 --tumors 3 --genes 20 --matched "$work/matched" ||
    fail "korvel-make-example --matched"
  m=$work/matched
  run matched_ref --expr "$m/expression.tsv" --groups "$m/groups.tsv" --out mref \
    --design matched --method reference --reference "$m/reference.tsv"
  [ "$status" -eq 0 ] || fail "matched reference run: exit $status: $(cat "$work/matched_ref.err")"
  check_table matched_ref mref/tumor_expression.tsv "$(printf 'gene\tT01\tT02\tT03')" 20 4
  check_table matched_ref mref/purity.tsv "$(printf 'sample\tpurity\tat_bound')" 3 3
  ;;

bad_input)
  small_data 5
  out=$work/out

  # bad NAME MESSAGE ARGS...: korvel ARGS --out $out must exit with 2, print
  # exactly the line "korvel: MESSAGE" on standard error and nothing on
  # standard output, and leave no output folder. ARGS are given before --out
  # unless they hold --out themselves.
  bad() {
    name=$1
    message=$2
    shift 2
    case " $* " in
      *" --out "*) run "$name" "$@" ;;
      *) run "$name" "$@" --out "$out" ;;
    esac
    [ "$status" -eq 2 ] || fail "$name: exit $status, not 2"
    [ -s "$work/$name.out" ] && fail "$name: wrote to standard output: $(cat "$work/$name.out")"
    [ "$(cat "$work/$name.err")" = "korvel: $message" ] ||
      fail "$name: said '$(cat "$work/$name.err")', not 'korvel: $message'"
    [ -e "$out" ] && fail "$name: made $out"
    rm -rf "$out"
  }
  # edit FILE AWK: a copy of FILE edited by an awk program, in $d/edited.tsv.
  edit() {
    awk -F '\t' -v OFS='\t' "$2" "$1" >"$d/edited.tsv"
  }
  x=$d/edited.tsv

  edit "$e" 'NR == 4 { NF = 6 } { print }'
  bad ragged_row "$x: line 4, column 7: the row has 6 columns; expected 7 (the gene identifier and 6 samples)" \
    --expr "$x" --groups "$g"
  edit "$e" 'NR == 3 { $5 = "1.2.3" } { print }'
  bad not_a_number "$x: line 3, column 5: \"1.2.3\" is not a number (gene \"G02\", sample \"T01\")" \
    --expr "$x" --groups "$g"
  edit "$e" 'NR == 6 { $2 = "Inf" } { print }'
  bad not_finite "$x: line 6, column 2: \"Inf\" is not a finite number (gene \"G05\", sample \"N01\")" \
    --expr "$x" --groups "$g"
  edit "$e" 'NR == 1 { $4 = "N02" } { print }'
  bad duplicate_sample "$x: line 1, column 4: sample \"N02\" is named twice (first in column 3)" \
    --expr "$x" --groups "$g"
  edit "$g" 'NR == 3 { $1 = "N9" } { print }'
  bad unknown_sample "$x: line 3, column 1: sample \"N9\" is not a column of $e" \
    --expr "$e" --groups "$x"
  edit "$g" 'NR != 7 { print }'
  bad sample_without_group "$e: line 1, column 7: sample \"T03\" has no group in $x (its line 1, \"sample group\", was read as a header)" \
    --expr "$e" --groups "$x"
  edit "$g" '{ print } NR == 2 { print }'
  bad sample_listed_twice "$x: line 3, column 1: sample \"N01\" is listed twice (first on line 2)" \
    --expr "$e" --groups "$x"
  edit "$g" 'NR == 3 || NR == 4 { $2 = "tumor" } { print }'
  bad too_few_normals "$x: 1 normal sample and 5 tumor samples; korvel needs at least two of each" \
    --expr "$e" --groups "$x"
  edit "$g" 'NR >= 6 { $2 = "normal" } { print }'
  bad too_few_tumors "$x: 5 normal samples and 1 tumor sample; korvel needs at least two of each" \
    --expr "$e" --groups "$x"
  bad matched_out_of_order "$e: line 1, column 6: tumor sample \"T02\" follows \"T01\", which is not a normal sample; in the matched design every tumor sample's column directly follows its normal sample's column, or the groups file's third column names each sample's patient" \
    --expr "$e" --groups "$g" --design matched --method reference --reference "$r"
  bad unreadable_expr "cannot read $d/missing.tsv: No such file or directory" \
    --expr "$d/missing.tsv" --groups "$g"
  bad expr_is_a_folder "cannot read $d: Is a directory" --expr "$d" --groups "$g"
  bad unreadable_groups "cannot read $d/missing.tsv: No such file or directory" \
    --expr "$e" --groups "$d/missing.tsv"
  bad unreadable_reference "cannot read $d/missing.tsv: No such file or directory" \
    --expr "$e" --groups "$g" --method reference --reference "$d/missing.tsv"
  edit "$r" 'NR != 3 { print }'
  bad reference_missing_gene "$e: line 3, column 1: gene \"G02\" has no row in $x (its line 1, \"gene tumor_mean tumor_var\", was read as a header)" \
    --expr "$e" --groups "$g" --method reference --reference "$x"
  # A reference of two value columns without a header: which is the mean?
  edit "$r" 'NR > 1 { print }'
  bad reference_positional "$x: line 1: the file has no header line, and its order alone cannot say which of its 2 value columns holds the tumor means and which the variances; begin the file with a header that names them, such as gene<TAB>mean<TAB>var (either order)" \
    --expr "$e" --groups "$g" --method reference --reference "$x"
  # Linear-scale values (the log2 values' powers of 2, over 16): refused by
  # every method, with the largest value and the skew.
  edit "$e" 'NR > 1 { for (i = 2; i <= NF; ++i) $i = sprintf("%.3f", 2 ^ ($i - 4)) } { print }'
  for method in eb joint; do
    run "linear_$method" --expr "$x" --groups "$g" --method $method --out "$out"
    [ "$status" -eq 2 ] && [ ! -e "$out" ] ||
      fail "linear_$method: exit $status: $(cat "$work/linear_$method.err")"
    grep -qx "korvel: $x: the values look like linear-scale expression: the largest is [0-9.]* and they are heavily right-skewed ((q99 - q50) / (q50 - q1) = [0-9.]*); korvel expects log2 expression: give counts with --counts, or log2(x + 1) of TPM" \
      "$work/linear_$method.err" || fail "linear_$method: said $(cat "$work/linear_$method.err")"
  done
  # The exact likelihood's fits leave constant genes out; all of them is no data.
  edit "$e" 'NR > 1 { for (i = 2; i <= NF; ++i) $i = 7 } { print }'
  bad all_genes_constant "$x: every gene's values are all equal among the normal samples or among the tumor samples, so no gene can inform the purities" \
    --expr "$x" --groups "$g"
  : >"$d/file"
  bad out_through_a_file "cannot use $d/file/sub as the output folder: $d/file is not a folder" \
    --expr "$e" --groups "$g" --out "$d/file/sub"
  bad out_is_a_file "cannot use $d/file as the output folder: $d/file is not a folder" \
    --expr "$e" --groups "$g" --out "$d/file"
  if [ "$(id -u)" -ne 0 ]; then
    mkdir "$d/locked"
    chmod 555 "$d/locked"
    bad out_not_writable "cannot write to the output folder $d/locked: Permission denied" \
      --expr "$e" --groups "$g" --out "$d/locked"
    bad out_not_makeable "cannot make the output folder $d/locked/sub: Permission denied" \
      --expr "$e" --groups "$g" --out "$d/locked/sub"
    [ -n "$(ls -A "$d/locked")" ] && fail "out_not_writable: left $(ls -A "$d/locked")"
  fi
  # What the methods cannot fit.
  bad matched_joint "--method joint cannot fit purities in the matched design (its likelihood has no informative cell there); use --method eb, ml or reference with --design matched (see korvel --help)" \
    --expr "$e" --groups "$g" --design matched --method joint
  edit "$e" 'NR == 3 { $4 = "-0.25" } NR == 5 { $2 = "-1" } { print }'
  bad below_zero "$x: line 3, column 4: \"-0.25\" is below 0 (gene \"G02\", sample \"N03\"; 1 other value is too): the joint fit needs log2 values of at least 0, that is linear values of at least 1; for counts or TPM give log2(x + 1)" \
    --expr "$x" --groups "$g" --method joint
  bad below_zero_reference "$x: line 3, column 4: \"-0.25\" is below 0 (gene \"G02\", sample \"N03\"; 1 other value is too): the reference fit needs log2 values of at least 0, that is linear values of at least 1; for counts or TPM give log2(x + 1)" \
    --expr "$x" --groups "$g" --method reference --reference "$r"
  bad usage_too_many_starts "--starts wants a whole number from 1 to 10000, got \"20000000\" (see korvel --help)" \
    --expr "$e" --groups "$g" --starts 20000000
  bad matched_out_of_order_ml "$e: line 1, column 6: tumor sample \"T02\" follows \"T01\", which is not a normal sample; in the matched design every tumor sample's column directly follows its normal sample's column, or the groups file's third column names each sample's patient" \
    --expr "$e" --groups "$g" --design matched --method ml
  bad usage_ml_integration "--integration sets the joint fit's grid; --method ml integrates every cell to full accuracy and takes no --integration (see korvel --help)" \
    --expr "$e" --groups "$g" --method ml --integration fixed
  bad usage_level_without_interval "--level sets the level of an interval, and --method reference gives one only with --bootstrap B (see korvel --help)" \
    --expr "$e" --groups "$g" --method reference --reference "$r" --level 0.9
  bad usage_level_percent "--level wants a confidence level between 0 and 1, such as 0.95 or 0.9; got \"95\" (see korvel --help)" \
    --expr "$e" --groups "$g" --bootstrap 100 --level 95
  bad usage_bootstrap_fraction "--bootstrap wants a whole number from 0 to 100000, got \"2.5\" (see korvel --help)" \
    --expr "$e" --groups "$g" --bootstrap 2.5

  # What is no text table.
  printf 'gene\tA\r1\t2\r' >"$d/cr.tsv"
  bad cr_line_ends "$d/cr.tsv: line 1: a carriage return inside the line: the file's lines end in CR only (as old Mac OS wrote them); korvel reads lines that end in LF or CRLF (convert with, for instance, tr '\\r' '\\n')" \
    --expr "$d/cr.tsv" --groups "$g"
  printf '\377\376g\000e\000n\000e\000' >"$d/utf16.tsv"
  bad utf16 "$d/utf16.tsv: the file is UTF-16 text; korvel reads UTF-8 (or ASCII): convert it first, for instance with iconv -f UTF-16 -t UTF-8" \
    --expr "$d/utf16.tsv" --groups "$g"
  if command -v gzip >/dev/null 2>&1; then
    gzip -c "$e" >"$d/expression.tsv.gz"
    bad gzip "$d/expression.tsv.gz: the file is gzip-compressed; decompress it first (gunzip, or give <(zcat FILE) from bash)" \
      --expr "$d/expression.tsv.gz" --groups "$g"
  fi
  bad dev_zero "/dev/zero: line 1: the line holds a NUL byte, so the file is binary data, not a table of text" \
    --expr /dev/zero --groups "$g"
  awk 'BEGIN { printf "gene"; for (i = 0; i < 3000000; ++i) printf "\tS%d", i; print "" }' >"$d/long.tsv"
  bad long_line "$d/long.tsv: line 1: the line is longer than 16 MiB, the longest korvel reads; is the file a table of tab-separated text?" \
    --expr "$d/long.tsv" --groups "$g"

  # Output folders that korvel does not replace.
  mkdir "$d/mine"
  echo "mine" >"$d/mine/notes.txt"
  bad out_holds_other_files "cannot use $d/mine as the output folder: it holds \"notes.txt\", which korvel did not write, and korvel replaces the output folder as a whole; give a new folder or one that holds only korvel's results" \
    --expr "$e" --groups "$g" --out "$d/mine"
  [ "$(cat "$d/mine/notes.txt")" = "mine" ] || fail "out_holds_other_files: notes.txt changed"
  mkdir -p "$d/theirs/purity.tsv"
  bad out_holds_a_folder_named_like_a_result "cannot use $d/theirs as the output folder: it holds \"purity.tsv\", a folder, which korvel did not write, and korvel replaces the output folder as a whole; give a new folder or one that holds only korvel's results" \
    --expr "$e" --groups "$g" --out "$d/theirs"
  # A link into a disk that is not mounted: refused, the link left as it was
  # and nothing made beside it.
  mkdir "$d/links"
  ln -s "$d/unmounted/results" "$d/links/out"
  bad out_is_a_dangling_link "cannot use $d/links/out as the output folder: it is a symbolic link to $d/unmounted/results, which does not exist; make that folder first, or give --out another folder" \
    --expr "$e" --groups "$g" --out "$d/links/out"
  [ "$(ls -A "$d/links")" = out ] && [ -L "$d/links/out" ] ||
    fail "out_is_a_dangling_link: left $(ls -A "$d/links")"
  # An empty mount point, refused before the fit (where a user namespace may
  # mount a tmpfs).
  mkdir "$d/mount"
  if unshare -rm true 2>/dev/null; then
    unshare -rm sh -c 'mount -t tmpfs none "$1" && shift && exec "$@"' sh "$d/mount" \
      "$korvel" --expr "$e" --groups "$g" --out "$d/mount" >"$work/mount.out" 2>"$work/mount.err"
    status=$?
    [ "$status" -eq 2 ] || fail "out_is_a_mount_point: exit $status"
    [ -s "$work/mount.out" ] && fail "out_is_a_mount_point: the fit ran: $(cat "$work/mount.out")"
    [ "$(cat "$work/mount.err")" = "korvel: cannot use $d/mount as the output folder: it is a mount point, and korvel replaces the output folder as a whole, which a mount point cannot be; give a folder inside it, such as $d/mount/results" ] ||
      fail "out_is_a_mount_point: said $(cat "$work/mount.err")"
    check_no_fresh out_is_a_mount_point "$d"
  else
    echo "korvel_cli_test bad_input: no user namespace to mount a file system in"
  fi
  mkdir "$d/here"
  (cd "$d/here" && "$korvel" --expr "$e" --groups "$g" --out . >"$work/cwd.out" 2>"$work/cwd.err")
  [ $? -eq 2 ] || fail "out_is_the_working_directory: not refused"
  grep -q 'it holds the working directory' "$work/cwd.err" ||
    fail "out_is_the_working_directory: said $(cat "$work/cwd.err")"

  bad usage_unknown_option "unknown option \"--bogus\" (see korvel --help)" \
    --expr "$e" --groups "$g" --bogus
  bad usage_bad_seed "--seed wants three unsigned 64-bit integers separated by commas, such as 123456789,362436069,521288629; got \"1,2\" (see korvel --help)" \
    --expr "$e" --groups "$g" --seed 1,2
  bad usage_missing_groups "--groups is required (see korvel --help)" --expr "$e"
  ;;

outputs)
  small_data 8
  out=$work/made/with/parents
  eb_set="covariance.tsv fit.tsv genes.tsv purity.tsv tumor_expression.tsv tumor_sd.tsv "
  run first --expr "$e" --groups "$g" --out "$out" --quiet
  [ "$status" -eq 0 ] || fail "first run: exit $status: $(cat "$work/first.err")"
  [ "$(ls -A "$out" | tr '\n' ' ')" = "$eb_set" ] ||
    fail "output folder holds: $(ls -A "$out" | tr '\n' ' ')"
  check_no_fresh first "$work/made/with"
  cp -r "$out" "$work/kept"

  # Relative paths mean the same before and after korvel enters its private
  # folder for the run.
  (cd "$d" && "$korvel" --expr expression.tsv --groups ./groups.tsv --out rel/x --quiet 2>/dev/null) ||
    fail "run with relative paths"
  check_tmp_empty relative
  cmp -s "$work/kept/purity.tsv" "$d/rel/x/purity.tsv" || fail "relative paths: purity.tsv"

  # --expr - reads standard input, as /dev/stdin does, and names it so.
  "$korvel" --expr - --groups "$g" --out "$work/stdin" --quiet <"$e" 2>/dev/null ||
    fail "--expr - failed"
  cmp -s "$work/kept/purity.tsv" "$work/stdin/purity.tsv" || fail "--expr -: purity.tsv"
  printf 'gene\tN01\nG1\tx\n' | "$korvel" --expr - --groups "$g" --out "$work/stdin" 2>"$work/stdin.err"
  [ "$(cat "$work/stdin.err")" = 'korvel: standard input: line 2, column 2: "x" is not a number (gene "G1", sample "N01")' ] ||
    fail "--expr - with a bad value: said $(cat "$work/stdin.err")"

  # A refused run keeps the files of the last one as they were.
  echo "old" >"$out/purity.tsv"
  run refused --expr "$d/missing.tsv" --groups "$g" --out "$out" --quiet
  [ "$status" -eq 2 ] || fail "refused run: exit $status"
  [ "$(cat "$out/purity.tsv")" = "old" ] || fail "a refused run changed purity.tsv"
  [ "$(ls -A "$out" | tr '\n' ' ')" = "$eb_set" ] ||
    fail "a refused run left: $(ls -A "$out" | tr '\n' ' ')"

  # A header without the gene column (R's write.table), CRLF line ends, quoted
  # names and a groups file in another order with 0/1 codes give the same files.
  awk 'NR == 1 { sub(/^[^\t]*\t/, "") } { print $0 "\r" }' "$e" >"$d/r_style.tsv"
  awk -F '\t' -v OFS='\t' 'NR > 1 { print "\"" $1 "\"", ($2 == "tumor" ? 1 : 0) }' "$g" |
    sort -r >"$d/codes.tsv"
  run again --expr "$d/r_style.tsv" --groups "$d/codes.tsv" --out "$out" --quiet
  [ "$status" -eq 0 ] || fail "second run: exit $status: $(cat "$work/again.err")"
  for f in $eb_set; do
    cmp -s "$work/kept/$f" "$out/$f" || fail "$f differs for the same data in another form"
  done

  # A reference fit's set replaces the empirical-Bayes fit's whole: no
  # fit.tsv or tumor_sd.tsv stays.
  run reference --expr "$e" --groups "$g" --out "$out" --quiet --method reference \
    --reference "$r"
  [ "$status" -eq 0 ] || fail "reference run: exit $status: $(cat "$work/reference.err")"
  [ "$(ls -A "$out" | tr '\n' ' ')" = "genes.tsv purity.tsv tumor_expression.tsv " ] ||
    fail "the reference run's folder holds: $(ls -A "$out" | tr '\n' ' ')"
  check_no_fresh reference "$work/made/with"

  # Folders named like those korvel makes beside the output folder, but not
  # made by it, are the user's: a copy of a set, a result file in a folder of
  # that name, a set where a run's earlier set would be moved aside, and a set
  # kept as the output folder of other runs. korvel leaves them as they are
  # and says so once.
  for f in .parents.korvel-saved1 .parents.korvel-x.earlier .parents.korvel-abcdef; do
    cp -r "$work/kept" "$work/made/with/$f"
  done
  mkdir "$work/made/with/.parents.korvel-backup"
  echo mine >"$work/made/with/.parents.korvel-backup/purity.tsv"
  (cd "$work/made/with" && ls -A | sort >"$work/lookalikes.before")
  run lookalikes --expr "$e" --groups "$g" --out "$out" --quiet
  [ "$status" -eq 0 ] || fail "a run beside lookalikes: exit $status: $(cat "$work/lookalikes.err")"
  (cd "$work/made/with" && ls -A | sort) | cmp -s - "$work/lookalikes.before" ||
    fail "a run beside lookalikes changed $work/made/with: $(ls -A "$work/made/with" | tr '\n' ' ')"
  for f in .parents.korvel-saved1 .parents.korvel-x.earlier .parents.korvel-abcdef; do
    diff -r "$work/kept" "$work/made/with/$f" >/dev/null || fail "a run beside lookalikes changed $f"
  done
  [ "$(cat "$work/made/with/.parents.korvel-backup/purity.tsv")" = mine ] ||
    fail "a run beside lookalikes changed .parents.korvel-backup/purity.tsv"
  [ "$(grep -c 'named like the folders that korvel makes there but do not carry their mark, so korvel leaves them alone' "$work/lookalikes.err")" -eq 1 ] ||
    fail "a run beside lookalikes said: $(cat "$work/lookalikes.err")"
  rm -rf "$work/made/with"/.parents.korvel-*

  # So do a maximum-likelihood fit's with its bootstrap, and a joint fit's
  # after it: every file korvel writes is korvel's to replace.
  run ml --expr "$e" --groups "$g" --out "$out" --quiet --method ml --bootstrap 2
  [ "$status" -eq 0 ] || fail "ml run: exit $status: $(cat "$work/ml.err")"
  [ "$(ls -A "$out" | tr '\n' ' ')" = "bootstrap.tsv fit.tsv genes.tsv purity.tsv tumor_expression.tsv tumor_sd.tsv " ] ||
    fail "the ml run's folder holds: $(ls -A "$out" | tr '\n' ' ')"
  run joint --expr "$e" --groups "$g" --out "$out" --quiet --method joint
  [ "$status" -eq 0 ] || fail "joint run after ml: exit $status: $(cat "$work/joint.err")"
  [ "$(ls -A "$out" | tr '\n' ' ')" = "fit.tsv genes.tsv purity.tsv tumor_expression.tsv " ] ||
    fail "the joint run's folder after ml holds: $(ls -A "$out" | tr '\n' ' ')"
  ;;

messages)
  small_data 8
  set -- --expr "$e" --groups "$g" --method joint

  # Off a terminal: the settings line, one line per start, the closing line,
  # and no control character.
  run plain "$@" --out "$work/o1" --starts 2
  [ "$status" -eq 0 ] || fail "plain run: exit $status: $(cat "$work/plain.err")"
  head -n 1 "$work/plain.out" | grep -qx '3 normal and 3 tumor samples, 8 genes; joint fit, 2 starts, fixed integration, unmatched design' ||
    fail "plain run's first line: $(head -n 1 "$work/plain.out")"
  tail -n 1 "$work/plain.out" | grep -q "^wrote purity.tsv, tumor_expression.tsv, genes.tsv and fit.tsv to $work/o1 (" ||
    fail "plain run's last line: $(tail -n 1 "$work/plain.out")"
  LC_ALL=C grep -q "$(printf '[\001-\010\013-\037\177]')" "$work/plain.out" &&
    fail "control characters off a terminal"
  grep -q 'Step 1\|FT Candidate' "$work/plain.out" && fail "library lines without --verbose"
  starts=$(grep -c '^start [0-9]* of 2: [0-9]* evaluations, best log-likelihood ' "$work/plain.out")
  [ "$starts" -eq 0 ] || [ "$starts" -eq 2 ] || fail "$starts start lines for 2 starts"

  # The empirical-Bayes fit has a line of its own after the exact fit's starts.
  run eb --expr "$e" --groups "$g" --out "$work/o6" --starts 2
  [ "$status" -eq 0 ] || fail "eb run: exit $status: $(cat "$work/eb.err")"
  grep -q '^start 2 of 2: [0-9]* evaluations, best log-likelihood .*, [0-9.]* s$' "$work/eb.out" &&
    grep -q '^the empirical-Bayes fit: [0-9]* evaluations, best log-likelihood .*, [0-9.]* s$' "$work/eb.out" ||
    fail "eb run's lines: $(cat "$work/eb.out")"

  run quiet "$@" --out "$work/o2" --quiet
  [ "$status" -eq 0 ] || fail "quiet run: exit $status"
  [ -s "$work/quiet.out" ] && fail "--quiet wrote: $(head -n 3 "$work/quiet.out")"
  check_only_warnings "--quiet" "$work/quiet.err"

  run verbose "$@" --out "$work/o3" --verbose --threads 2
  [ "$status" -eq 0 ] || fail "verbose run: exit $status"
  for line in ' Under 64 bit computer machine' 'Step 1:Initialization is over' \
      ' FD Read Succed : 3 Pure 3 Mixed' 'Step 4: Save Files : ' '2 threads'; do
    grep -qxF "$line" "$work/verbose.out" || fail "--verbose lacks '$line'"
  done
  cmp -s "$work/o1/purity.tsv" "$work/o3/purity.tsv" || fail "--verbose changed the results"

  # On a terminal (script(1) gives korvel one): no library lines; the display
  # redraws its line with a carriage return and an erase-to-end-of-line.
  if command -v script >/dev/null 2>&1; then
    cmd="'$korvel' --expr '$d/expression.tsv' --groups '$d/groups.tsv' --out '$work/o4'"
    script -qec "$cmd" /dev/null >"$work/tty.out" 2>&1 </dev/null
    check_tmp_empty tty
    grep -q '3 normal and 3 tumor samples' "$work/tty.out" || fail "terminal run: $(cat "$work/tty.out")"
    grep -q 'Step 1\|FT Candidate' "$work/tty.out" && fail "library lines on a terminal"
    if grep -q 'evaluations' "$work/tty.out"; then
      grep -q "$(printf '\r')start 1 of 3: .*$(printf '\033')\[K" "$work/tty.out" ||
        fail "the terminal display is not redrawn in place"
    fi
  fi

  # A path with a newline is shown escaped: every message is one line.
  run newline --expr "$work/no
such.tsv" --groups "$g" --out "$work/o5"
  [ "$(cat "$work/newline.err")" = "korvel: cannot read $work/no\\nsuch.tsv: No such file or directory" ] ||
    fail "a path with a newline: said $(cat "$work/newline.err")"

  run help --help
  [ "$status" -eq 0 ] || fail "--help: exit $status"
  # What korvel prints as its product fails when it cannot be written.
  for what in --help --version; do
    "$korvel" $what >&- 2>"$work/closed.err"
    [ $? -eq 1 ] && [ "$(cat "$work/closed.err")" = "korvel: cannot write to standard output: Bad file descriptor" ] ||
      fail "$what with standard output closed: $(cat "$work/closed.err")"
    "$korvel" $what >/dev/full 2>"$work/closed.err"
    [ $? -eq 1 ] || fail "$what on /dev/full: $(cat "$work/closed.err")"
  done
  grep -q '^Usage: korvel --expr FILE --groups FILE --out DIR' "$work/help.out" || fail "--help"
  run version --version
  grep -q '^korvel [0-9]' "$work/version.out" || fail "--version: $(cat "$work/version.out")"
  ;;

faults)
  ulimit -c 0  # SIGQUIT and SIGXCPU would leave core files
  ex=$examples
  small_data 8
  # The joint fit, whose runs take the longest.
  set -- --expr "$e" --groups "$g" --method joint
  "$korvel" "$@" --out "$work/old" --seed 1,2,3 --quiet 2>/dev/null || fail "the earlier set"
  "$korvel" "$@" --out "$work/plain" --quiet 2>/dev/null || fail "a plain run"

  # same_set WHAT FOLDER EXPECTED: FOLDER holds the files of EXPECTED, byte for
  # byte, and nothing else.
  same_set() {
    [ "$(ls -A "$2" 2>&1 | tr '\n' ' ')" = "$(ls -A "$3" | tr '\n' ' ')" ] ||
      { fail "$1: $2 holds $(ls -A "$2" 2>&1 | tr '\n' ' ')"; return; }
    for f in $(ls -A "$3"); do
      cmp -s "$2/$f" "$3/$f" || fail "$1: $2/$f is not that of $3"
    done
  }
  # A folder of its own holding a copy of the earlier set.
  fresh_copy() {  # folder
    rm -rf "$1"
    mkdir -p "$1"
    cp -r "$work/old" "$1/out"
  }
  # Waits (up to 20 s) until a run has made its fresh folder in FOLDER.
  wait_for_fresh() {  # folder
    n=0
    while [ -z "$(ls -A "$1" | grep '\.korvel-')" ]; do
      n=$((n + 1))
      [ "$n" -gt 400 ] && return 1
      sleep 0.05
    done
  }

  # Standard output full, closed, or a pipe that closes after the first line:
  # the run completes and its results are those of a plain run.
  "$korvel" "$@" --out "$work/full" >/dev/full 2>"$work/full.err"
  [ $? -eq 0 ] || fail "standard output on /dev/full: exit $?: $(cat "$work/full.err")"
  same_set full "$work/full" "$work/plain"
  "$korvel" "$@" --out "$work/closed" >&- 2>"$work/closed.err"
  [ $? -eq 0 ] || fail "standard output closed: exit $?: $(cat "$work/closed.err")"
  same_set closed "$work/closed" "$work/plain"
  { "$korvel" "$@" --out "$work/piped" --starts 40 2>&1; echo $? >"$work/piped.status"; } |
    head -n 1 >"$work/piped.out"
  [ "$(cat "$work/piped.status")" -eq 0 ] ||
    fail "korvel | head -n 1: exit $(cat "$work/piped.status")"
  [ -s "$work/piped/fit.tsv" ] || fail "korvel | head -n 1: no results"
  "$korvel" "$@" --out "$work/quiet_full" --quiet 2>/dev/full
  [ $? -eq 0 ] || fail "standard error on /dev/full: exit $?"
  check_tmp_empty streams

  # Memory limits. (Not under AddressSanitizer, which reserves more address
  # space than a limit leaves.)
  if (ulimit -v 300000 && "$korvel" --version) >/dev/null 2>&1; then
    (ulimit -v 100000; exec "$korvel" --expr /dev/zero --groups "$g" --out "$work/zero") \
      2>"$work/zero.err"
    [ $? -eq 2 ] || fail "/dev/zero under ulimit -v: exit $?: $(cat "$work/zero.err")"
    [ -e "$work/zero" ] && fail "/dev/zero: made the output folder"
    # 20 samples x 50000 genes: 6.5 MB of text, 8 MB of values.
    awk 'BEGIN { srand(7); printf "gene"; for (s = 1; s <= 20; ++s) printf "\tS%d", s; print ""
                 for (g = 1; g <= 50000; ++g) { printf "G%d", g
                   for (s = 1; s <= 20; ++s) printf "\t%.3f", 5 + 8 * rand(); print "" } }' \
      >"$work/mid.tsv"
    awk 'BEGIN { for (s = 1; s <= 20; ++s) print "S" s "\t" (s <= 10 ? "normal" : "tumor") }' \
      >"$work/mid_groups.tsv"
    awk 'BEGIN { print "gene\tmean\tvar"; for (g = 1; g <= 50000; ++g) print "G" g "\t9\t0.3" }' \
      >"$work/mid_ref.tsv"
    set -- --expr "$work/mid.tsv" --groups "$work/mid_groups.tsv" --threads 1 --quiet
    reference="--method reference --reference $work/mid_ref.tsv"
    # Too little to read the values; enough to read them (in about twice
    # their 8 MB) but not for the fit, either fit: one line, exit 1, nothing
    # written.
    for case in "20000 reference to read $work/mid.tsv" \
        "45000 reference for the fit of 20 samples x 50000 genes" \
        "35000 ml for the fit of 20 samples x 50000 genes"; do
      limit=${case%% *}
      method=${case#* }
      method=${method%% *}
      [ "$method" = ml ] && how="--method ml" || how=$reference
      (ulimit -v $limit; exec "$korvel" "$@" $how --out "$work/mem") 2>"$work/mem.err"
      status=$?
      [ "$status" -eq 1 ] || fail "ulimit -v $limit: exit $status: $(cat "$work/mem.err")"
      [ "$(wc -l <"$work/mem.err")" -eq 1 ] &&
        grep -q "^korvel: not enough memory ${case#* $method }: .* MB.*; nothing was written\$" "$work/mem.err" ||
        fail "ulimit -v $limit, $method: said: $(cat "$work/mem.err")"
      [ -e "$work/mem" ] && fail "ulimit -v $limit: made the output folder"
      check_no_fresh "ulimit -v $limit" "$work"
    done
    # A table of 100000 columns: the joint fit's simplex (50001 vertices of
    # 50000 purities, 19 GB), the maximum-likelihood fit's dense blocks
    # (five of 50000 x 50000, 93 GB) and the empirical-Bayes fit's (over
    # 200000 dense parameters, 2.2 TB) grow with the square of the tumor
    # samples. The run is refused before it begins, with that figure (within
    # a factor of about 1.5 here).
    awk 'BEGIN { n = 100000; printf "gene"; for (s = 1; s <= n; ++s) printf "\tS%d", s; print ""
                 for (g = 1; g <= 2; ++g) { printf "G%d", g; for (s = 1; s <= n; ++s) printf "\t%d", 5 + s % 3; print "" }
                 for (s = 1; s <= n; ++s) print "S" s "\t" (s % 2 ? "normal" : "tumor") > "/dev/stderr" }' \
      >"$work/wide.tsv" 2>"$work/wide_groups.tsv"
    for case in "joint [12][0-9] GB" "ml [6-9][0-9] GB" "eb [1-3]\.[0-9] TB"; do
      (ulimit -v 1000000; exec "$korvel" --expr "$work/wide.tsv" --groups "$work/wide_groups.tsv" \
        --method ${case%% *} --out "$work/wide") >"$work/wide.out" 2>"$work/mem.err"
      status=$?
      [ "$status" -eq 1 ] || fail "100000 columns, ${case%% *}: exit $status: $(cat "$work/mem.err")"
      grep -qx "korvel: not enough memory for the fit of 100000 samples x 2 genes: it needs about ${case#* } beside the [0-9]* MB of its inputs.*, and the address-space limit (ulimit -v) leaves [0-9]* MB; nothing was written" "$work/mem.err" ||
        fail "100000 columns, ${case%% *}: said $(cat "$work/mem.err")"
      [ -s "$work/wide.out" ] && fail "100000 columns, ${case%% *}: the run began: $(cat "$work/wide.out")"
      [ -e "$work/wide" ] && fail "100000 columns, ${case%% *}: made the output folder"
    done

    # Under ulimit -v a run is refused before it begins, or it completes: it
    # is never refused once it has fitted (what the fit holds, the joint fit's
    # grid cache and the threads' stacks all count there).
    mkdir "$work/swept"
    "$make_example" --normals 20 --tumors 40 --genes 600 --seed 4 "$work/swept" >/dev/null
    for method in eb joint; do
      refused=0
      completed=0
      for limit in $(seq 40000 12000 160000); do
        (ulimit -v "$limit"; exec "$korvel" --expr "$work/swept/expression.tsv" \
          --groups "$work/swept/groups.tsv" --method "$method" --threads 4 --starts 1 --quiet \
          --out "$work/swept/out") 2>"$work/swept.err"
        status=$?
        if [ "$status" -eq 0 ]; then
          completed=$((completed + 1))
          rm -rf "$work/swept/out"
        elif [ "$status" -eq 1 ] && [ "$(wc -l <"$work/swept.err")" -eq 1 ] &&
            grep -q "^korvel: not enough memory for the fit of 60 samples x 600 genes: it needs about .*, and the address-space limit (ulimit -v) leaves [0-9]* MB; nothing was written\$" "$work/swept.err" &&
            [ ! -e "$work/swept/out" ]; then
          refused=$((refused + 1))
        else
          fail "$method under ulimit -v $limit: exit $status: $(cat "$work/swept.err")"
        fi
      done
      [ "$refused" -gt 0 ] && [ "$completed" -gt 0 ] ||
        fail "$method under ulimit -v: $refused refused, $completed completed"
    done

    set -- "$@" $reference
    (ulimit -v 200000; exec "$korvel" "$@" --out "$work/mem") 2>"$work/mem.err"
    [ $? -eq 0 ] || fail "ulimit -v 200000: exit $?: $(cat "$work/mem.err")"
    check_table "ulimit -v 200000" "$work/mem/purity.tsv" "$(printf 'sample\tpurity\tat_bound')" 10 3
    set -- --expr "$e" --groups "$g" --method joint
  else
    echo "korvel_cli_test faults: no memory limits under AddressSanitizer"
  fi

  # Signals that a run catches: it stops, says so, leaves the earlier set as it
  # was and nothing beside it, and dies of the signal.
  long="--expr $ex/expression.tsv --groups $ex/groups.tsv --method joint --starts 500 --quiet"
  # stopped WHAT SIGNAL: the run that just ended ($status) died of SIGNAL,
  # said so, and left the earlier set and nothing beside it.
  stopped() {
    [ "$status" -gt 128 ] && [ "$(kill -l "$status")" = "$2" ] ||
      fail "$1: exit $status: $(cat "$work/sig.err")"
    [ "$(cat "$work/sig.err")" = "korvel: interrupted; $work/sig/out keeps its earlier results" ] ||
      fail "$1: said $(cat "$work/sig.err")"
    same_set "$1" "$work/sig/out" "$work/old"
    check_no_fresh "$1" "$work/sig"
  }
  # A shell starts background jobs with SIGINT and SIGQUIT ignored, which
  # korvel keeps (below): these runs get them back at their defaults.
  if env --default-signal=INT,QUIT true 2>/dev/null; then
    defaults="env --default-signal=INT,QUIT"
    signals="INT TERM HUP QUIT USR1 USR2 XCPU ALRM"
  else
    defaults=
    signals="TERM HUP USR1 USR2 XCPU ALRM"
  fi
  for sig in $signals; do
    fresh_copy "$work/sig"
    $defaults "$korvel" $long --out "$work/sig/out" 2>"$work/sig.err" &
    pid=$!
    wait_for_fresh "$work/sig" || fail "SIG$sig: no fresh folder"
    kill -s "$sig" "$pid"
    wait "$pid"
    status=$?
    stopped "SIG$sig" "$sig"
  done
  # The exact likelihood's fits and their bootstraps stop alike (the signal
  # comes a second after the fit began, in the fit or in its long bootstrap).
  for method in ml eb; do
    fresh_copy "$work/sig"
    "$korvel" --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --method $method \
      --bootstrap 100000 --quiet --out "$work/sig/out" 2>"$work/sig.err" &
    pid=$!
    wait_for_fresh "$work/sig" || fail "$method bootstrap: no fresh folder"
    sleep 1
    kill -s TERM "$pid"
    wait "$pid"
    status=$?
    stopped "SIGTERM in an $method bootstrap" TERM
  done
  # A CPU-time limit sends SIGXCPU.
  fresh_copy "$work/sig"
  (ulimit -S -t 1; exec "$korvel" $long --out "$work/sig/out") 2>"$work/sig.err"
  status=$?
  stopped "ulimit -t" XCPU

  # Signals ignored when korvel starts stay ignored: SIGHUP under nohup, and
  # SIGINT and SIGQUIT of a background job; the run completes.
  for case in "nohup HUP" "env INT" "env QUIT"; do
    fresh_copy "$work/sig"
    ${case% *} "$korvel" --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --method joint \
      --starts 2 --quiet --out "$work/sig/out" >/dev/null 2>"$work/sig.err" &
    pid=$!
    wait_for_fresh "$work/sig" || fail "ignored SIG${case#* }: no fresh folder"
    kill -s "${case#* }" "$pid"
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] || fail "ignored SIG${case#* }: exit $status: $(cat "$work/sig.err")"
    [ -s "$work/sig/out/fit.tsv" ] && check_no_fresh "ignored SIG${case#* }" "$work/sig" ||
      fail "ignored SIG${case#* }: no results"
  done

  # With too few file descriptors for what a run holds open, it is refused
  # before it reads its inputs, let alone fits.
  (ulimit -n 5; exec "$korvel" "$@" --out "$work/fds") >"$work/fds.out" 2>"$work/fds.err"
  status=$?
  [ "$status" -eq 1 ] || fail "ulimit -n 5: exit $status: $(cat "$work/fds.err")"
  [ -s "$work/fds.out" ] && fail "ulimit -n 5: the run began: $(cat "$work/fds.out")"
  # (How many more could be opened depends on what the test's caller left open.)
  grep -qx "korvel: too few file descriptors: a run holds 4 open at once besides the standard streams, and only [0-2] more could be opened (ulimit -n is 5): Too many open files; raise the limit with ulimit -n; nothing was written" "$work/fds.err" ||
    fail "ulimit -n 5: said $(cat "$work/fds.err")"
  [ -e "$work/fds" ] && fail "ulimit -n 5: made the output folder"

  # SIGKILL leaves the run's fresh folder beside the earlier set, and the next
  # run on the folder removes it.
  fresh_copy "$work/kill"
  "$korvel" $long --out "$work/kill/out" 2>/dev/null &
  pid=$!
  wait_for_fresh "$work/kill" || fail "SIGKILL: no fresh folder"
  kill -s KILL "$pid"
  wait "$pid"
  same_set SIGKILL "$work/kill/out" "$work/old"
  [ -n "$(ls -A "$work/kill" | grep '\.korvel-')" ] || fail "SIGKILL: no fresh folder left"
  run after_kill "$@" --out "$work/kill/out" --quiet
  [ "$status" -eq 0 ] || fail "the run after SIGKILL: exit $status: $(cat "$work/after_kill.err")"
  same_set "the run after SIGKILL" "$work/kill/out" "$work/plain"
  check_no_fresh "the run after SIGKILL" "$work/kill"

  # Two runs at once on one folder, new or holding a set: both succeed, and
  # the folder holds the whole set of one of them.
  "$korvel" "$@" --out "$work/setA" --seed 11,12,13 --starts 40 --quiet 2>/dev/null
  "$korvel" "$@" --out "$work/setB" --seed 21,22,23 --starts 40 --quiet 2>/dev/null
  for round in new existing; do
    "$korvel" "$@" --out "$work/both" --seed 11,12,13 --starts 40 --quiet 2>"$work/bothA.err" &
    a=$!
    "$korvel" "$@" --out "$work/both" --seed 21,22,23 --starts 40 --quiet 2>"$work/bothB.err" &
    b=$!
    wait "$a" || fail "concurrent runs ($round folder): the first failed: $(cat "$work/bothA.err")"
    wait "$b" || fail "concurrent runs ($round folder): the second failed: $(cat "$work/bothB.err")"
    if cmp -s "$work/both/purity.tsv" "$work/setA/purity.tsv"; then
      same_set "concurrent runs ($round folder)" "$work/both" "$work/setA"
    else
      same_set "concurrent runs ($round folder)" "$work/both" "$work/setB"
    fi
    check_no_fresh "concurrent runs" "$work"
  done

  # A swap that fails, injected into the system call where strace can.
  if command -v strace >/dev/null 2>&1 && strace -f -o /dev/null true 2>/dev/null; then
    fresh_copy "$work/inject"
    # (LeakSanitizer cannot work under ptrace.)
    ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e trace=renameat2 \
      -e inject=renameat2:error=EIO "$korvel" "$@" --out "$work/inject/out" --quiet \
      2>"$work/inject.err"
    [ $? -eq 1 ] || fail "renameat2 failing: exit $?"
    [ "$(cat "$work/inject.err")" = "korvel: cannot put the results in $work/inject/out: Input/output error; $work/inject/out keeps its earlier results" ] ||
      fail "renameat2 failing: said $(cat "$work/inject.err")"
    same_set "renameat2 failing" "$work/inject/out" "$work/old"
    check_no_fresh "renameat2 failing" "$work/inject"

    # traced ERR STRACE-OPTIONS... -- ARGS...: korvel ARGS under strace, its
    # standard error in ERR and its status in $status.
    traced() {
      err=$1
      shift
      opts=
      while [ "$1" != -- ]; do
        opts="$opts $1"
        shift
      done
      shift
      # (LeakSanitizer cannot work under ptrace.)
      ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null $opts "$korvel" "$@" 2>"$err"
      status=$?
    }
    # Without RENAME_EXCHANGE (EINVAL: an older kernel, a file system without
    # it) the swap goes in steps: the earlier folder aside, the new one in,
    # the earlier one to the fresh folder's name, then its removal. A kill at
    # each step leaves what the next run puts right: here a run whose own
    # swap then fails, so that the folder shows what it put in place, the
    # newest complete set (the killed run's, a plain run's set, once the
    # earlier one was moved aside).
    for case in "rename:when=1 old" "rename:when=2 plain" "rename:when=3 plain" \
        "unlink:when=1 plain"; do
      step=${case% *}
      fresh_copy "$work/steps"
      traced /dev/null -e trace=renameat2,rename,unlink -e inject=renameat2:error=EINVAL \
        -e inject="$step:signal=KILL" -- "$@" --out "$work/steps/out" --quiet
      [ "$status" -eq 137 ] || fail "killed at $step of the swap in steps: exit $status"
      traced "$work/steps.err" -e trace=renameat2 -e inject=renameat2:error=EIO -- \
        "$@" --out "$work/steps/out" --quiet --seed 7,8,9
      [ "$status" -eq 1 ] || fail "the run after a kill at $step: exit $status: $(cat "$work/steps.err")"
      same_set "the run after a kill at $step of the swap in steps" "$work/steps/out" "$work/${case#* }"
      check_no_fresh "the run after a kill at $step of the swap in steps" "$work/steps"
      if [ "$step" = rename:when=2 ]; then
        grep -q "^korvel: warning: $work/steps/out was missing, as a run stopped in the middle of its swap leaves it; its new results, complete in $work/steps/\.out\.korvel-[A-Za-z0-9]*, are back in $work/steps/out\$" "$work/steps.err" ||
          fail "the run that put a stopped swap's set back said: $(cat "$work/steps.err")"
      fi
    done

    # A kill between the two steps leaves no output folder. The next run puts
    # the new set back before it reads its inputs, whether it then fails (here
    # on a missing input), finds an empty folder in its place (a wrapper's
    # mkdir -p) or reaches the folder through a symbolic link, which dangled.
    for next in failing empty link; do
      fresh_copy "$work/steps"
      given=$work/steps/out
      if [ "$next" = link ]; then
        ln -s out "$work/steps/link"
        given=$work/steps/link
      fi
      traced /dev/null -e trace=renameat2,rename -e inject=renameat2:error=EINVAL \
        -e inject=rename:signal=KILL:when=2 -- "$@" --out "$given" --quiet
      [ "$status" -eq 137 ] || fail "killed between the steps ($next): exit $status"
      [ -e "$work/steps/out" ] && fail "killed between the steps ($next): the output folder is there"
      [ "$next" = empty ] && mkdir -p "$work/steps/out"
      run "steps_$next" --expr "$work/missing.tsv" --groups "$g" --out "$given" --quiet
      [ "$status" -eq 2 ] || fail "the failing run after a kill between the steps ($next): exit $status"
      same_set "the failing run after a kill between the steps ($next)" "$work/steps/out" "$work/plain"
      grep -q "^korvel: warning: $given \(was missing\|held no results\).*, are back in $given\$\|^korvel: warning: $given \(was missing\|held no results\).*: they are back in $given\$" "$work/steps_$next.err" ||
        fail "the failing run after a kill between the steps ($next) said: $(cat "$work/steps_$next.err")"
      run "steps_${next}_after" "$@" --out "$given" --quiet
      [ "$status" -eq 0 ] || fail "the run after that ($next): exit $status: $(cat "$work/steps_${next}_after.err")"
      check_no_fresh "the run after a kill between the steps ($next)" "$work/steps"
    done

    # A run whose fresh folder another run's clean-up removes before it is
    # locked (its mkdir returns two seconds late) makes another, and both
    # succeed; the later one's set is in place.
    fresh_copy "$work/race"
    traced "$work/raceA.err" -e trace=mkdir -e inject=mkdir:delay_exit=2000000:when=1 -- \
      "$@" --out "$work/race/out" --quiet &
    a=$!
    wait_for_fresh "$work/race" || fail "delayed mkdir: no fresh folder"
    "$korvel" "$@" --out "$work/race/out" --seed 1,2,3 --quiet 2>"$work/raceB.err" ||
      fail "the run beside a delayed mkdir failed: $(cat "$work/raceB.err")"
    wait "$a"
    [ $? -eq 0 ] || fail "the run whose fresh folder was removed failed: $(cat "$work/raceA.err")"
    same_set "delayed mkdir" "$work/race/out" "$work/plain"
    check_no_fresh "delayed mkdir" "$work/race"

    # A full disk or an I/O error while the folder is prepared is a fault
    # (exit 1), not a bad input.
    fresh_copy "$work/prepare"
    for err in ENOSPC EIO; do
      traced "$work/prepare.err" -e trace=mkdir -e inject=mkdir:error=$err -- \
        "$@" --out "$work/prepare/out" --quiet
      [ "$status" -eq 1 ] || fail "mkdir failing with $err: exit $status"
      grep -q "^korvel: cannot write beside the output folder $work/prepare/out, in $work/prepare, where korvel makes the new results before it swaps them in: .*; $work/prepare/out keeps its earlier results\$" "$work/prepare.err" ||
        fail "mkdir failing with $err: said $(cat "$work/prepare.err")"
      same_set "mkdir failing with $err" "$work/prepare/out" "$work/old"
    done
  else
    echo "korvel_cli_test faults: strace cannot inject faults here; the unit tests inject them"
  fi
  ;;

honest)
  small_data 8
  x=$d/edited.tsv

  # Purities that the joint fit did not fit: one line, exit 1, nothing
  # written, an earlier set kept.
  unfitted() {  # NAME EXPR GROUPS CELLS: the run fails with the line about a flat objective
    "$korvel" --expr "$2" --groups "$3" --out "$work/$1" --quiet --method joint 2>"$work/$1.err"
    [ $? -eq 1 ] || fail "$1: exit $?"
    grep -v '^korvel: warning: ' "$work/$1.err" >"$work/$1.line"
    [ "$(wc -l <"$work/$1.line")" -eq 1 ] &&
      grep -q "^korvel: the purities were not fitted: every one of the joint fit.s [0-9]* evaluations gave the same value, so it never left its random start ([0-9]* of $4 mixed cells were informative); .*; nothing was written\$" "$work/$1.line" ||
      fail "$1: said $(cat "$work/$1.err")"
    [ -e "$work/$1" ] && fail "$1: made the output folder"
    check_no_fresh "$1" "$work"
  }
  # Every value far above the usual log2 scale, which is warned about first
  # (the bundled example, whose values are not skewed as linear ones are).
  awk -F '\t' -v OFS='\t' 'NR > 1 { for (i = 2; i <= NF; ++i) $i += 600 } { print }' \
    "$examples/expression.tsv" >"$x"
  unfitted shifted "$x" "$examples/groups.tsv" 3600
  grep -qx "korvel: warning: $x: the largest value is 6[0-9][0-9]\.[0-9]*, unusually large for log2 expression (2^30 is about 10^9); check the scale of the data" "$work/shifted.err" ||
    fail "shifted: not warned of the scale: $(cat "$work/shifted.err")"
  # Every gene constant.
  awk -F '\t' -v OFS='\t' 'NR > 1 { for (i = 2; i <= NF; ++i) $i = 7 } { print }' "$e" >"$d/constant.tsv"
  unfitted constant "$d/constant.tsv" "$g" 24
  "$korvel" --expr "$e" --groups "$g" --out "$work/kept" --quiet 2>/dev/null
  cp -r "$work/kept" "$work/kept.copy"
  "$korvel" --expr "$x" --groups "$examples/groups.tsv" --out "$work/kept" --quiet --method joint \
    2>"$work/kept.err"
  [ $? -eq 1 ] && grep -q "; $work/kept keeps its earlier results\$" "$work/kept.err" ||
    fail "unfitted over an earlier set: said $(cat "$work/kept.err")"
  diff -r "$work/kept" "$work/kept.copy" >/dev/null || fail "unfitted over an earlier set: it changed"

  # Doubtful fits are written, and said to be doubtful: one warning each.
  warned() {  # NAME PATTERN: the run succeeded and warned once so
    [ "$status" -eq 0 ] || fail "$1: exit $status: $(cat "$work/$1.err")"
    [ "$(grep -c "$2" "$work/$1.err")" -eq 1 ] || fail "$1: warned $(cat "$work/$1.err")"
    [ -s "$work/$1/purity.tsv" ] || fail "$1: no purity.tsv"
  }
  run disagree --expr "$e" --groups "$g" --out "$work/disagree" --quiet --method joint
  warned disagree '^korvel: warning: fit.tsv: the starts disagree: the purity of [0-9]* samples\{0,1\} differs by up to 0\.[0-9]* between the chosen start and another that converged ("T0[1-3]" by 0\.[0-9]*.*); --method eb (the default), more starts (--starts N) or --method reference may help$'
  # Twelve tumor samples: the minimiser meets its step cap in twelve dimensions.
  mkdir "$d/twelve"
  "$make_example" --normals 4 --tumors 12 --genes 30 "$d/twelve" || fail "korvel-make-example"
  run capped --expr "$d/twelve/expression.tsv" --groups "$d/twelve/groups.tsv" \
    --out "$work/capped" --quiet --starts 2 --method joint
  warned capped "[0-9] of 2 starts stopped at the minimiser's step cap before converging; --method eb (the default), more starts"
  [ "$(awk -F '\t' 'NR > 1 && $4 == "yes"' "$work/capped/fit.tsv" | wc -l)" -ge 1 ] ||
    fail "capped: fit.tsv shows no start at the step cap: $(cut -f 1-5 "$work/capped/fit.tsv")"
  # A reference far above the data holds every purity at the lower end.
  awk -F '\t' -v OFS='\t' 'NR > 1 { $2 = 20 } { print }' "$r" >"$d/high_reference.tsv"
  run bound --expr "$e" --groups "$g" --out "$work/bound" --quiet --method reference \
    --reference "$d/high_reference.tsv"
  warned bound '^korvel: warning: purity.tsv: the purity of 3 samples lies at a bound of the fit.s range, which may have held it from its best value: "T01" (lower), "T02" (lower), "T03" (lower)$'
  [ "$(awk -F '\t' 'NR > 1 && $3 == "lower"' "$work/bound/purity.tsv" | wc -l)" -eq 3 ] ||
    fail "bound: purity.tsv does not flag the bound: $(cat "$work/bound/purity.tsv")"
  # Tumor samples below their normal part on six of the eight genes.
  awk -F '\t' -v OFS='\t' 'NR == 1 { for (i = 2; i <= NF; ++i) tumor[i] = $i ~ /^T/ }
    NR > 1 && NR <= 7 { for (i = 2; i <= NF; ++i) if (tumor[i]) $i = 1 } { print }' "$e" >"$d/low.tsv"
  run few --expr "$d/low.tsv" --groups "$g" --out "$work/few" --quiet --method reference \
    --reference "$r"
  warned few '^korvel: warning: genes.tsv: only [0-9] of 24 mixed cells ([0-9.]*%) were informative (a cell is informative when its linear value exceeds its normal part by more than 1), so the tumor estimates rest on few cells$'
  ;;

ml)
  ex=$examples
  genes=$(($(wc -l <"$ex/expression.tsv") - 1))
  tumors=$(($(wc -l <"$ex/truth_purity.tsv") - 1))
  set -- --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --method ml
  run ml "$@" --out "$work/ml"
  [ "$status" -eq 0 ] || fail "ml run: exit $status: $(cat "$work/ml.err")"
  check_only_warnings "ml run" "$work/ml.err"
  head -n 1 "$work/ml.out" | grep -Eqx "8 normal and $tumors tumor samples, $genes genes; maximum-likelihood fit, 3 starts, unmatched design; the purities from [0-9]+ of $genes genes \([0-9]+ with the tumor above the normal, [0-9]+ below\); 95% intervals from the information" ||
    fail "ml run's first line: $(head -n 1 "$work/ml.out")"
  [ "$(grep -c '^start [1-3] of 3: [0-9]* evaluations, best log-likelihood ' "$work/ml.out")" -eq 3 ] ||
    fail "ml run: not a line per start: $(cat "$work/ml.out")"
  o=$work/ml
  [ "$(ls -A "$o" | tr '\n' ' ')" = "fit.tsv genes.tsv purity.tsv tumor_expression.tsv tumor_sd.tsv " ] ||
    fail "ml: the output folder holds: $(ls -A "$o" | tr '\n' ' ')"
  check_table ml "$o/purity.tsv" "$(printf 'sample\tpurity\tlower\tupper\tse_logit\tat_bound')" \
    "$tumors" 6
  for f in tumor_expression.tsv tumor_sd.tsv; do
    check_table ml "$o/$f" "$(header_of "$ex/truth_purity.tsv" gene)" "$genes" $((tumors + 1))
  done
  check_table ml "$o/genes.tsv" "$(printf 'gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\tsets_purity')" \
    "$genes" 6
  check_table ml "$o/fit.tsv" "$(printf 'start\tstart_purity\tgenes\tloglik\titerations\tevaluations\tgradient\tconverged\tstopped\tchosen\tprior_df\tprior_var\tmatched_ratio\tsingular_genes')" \
    3 14
  [ "$(awk -F '\t' '$10 == "yes"' "$o/fit.tsv" | wc -l)" -eq 1 ] || fail "ml: fit.tsv: not one chosen start"
  awk -F '\t' 'NR > 1 && !($9 ~ /^(converged|step_limit|no_gain|screened)$/ && ($8 == "yes") == ($9 == "converged")) { exit 1 }' "$o/fit.tsv" ||
    fail "ml: fit.tsv: a start's stopped does not say why: $(cat "$o/fit.tsv")"
  awk -F '\t' 'NR > 1 { for (i = 2; i <= NF; ++i) if (!($i > 0)) exit 1 }' "$o/tumor_sd.tsv" ||
    fail "ml: a posterior sd that is not positive"
  # Mean absolute difference from the truth 0.04 when this was written, the
  # largest 0.07; the joint fit's are twice that.
  near_truth ml "$ex/truth_purity.tsv" "$o/purity.tsv" 0.08 0.15
  holds_estimate ml "$o/purity.tsv" 3 4

  grep -q 'informative gene' "$work/ml.err" && fail "ml: warned of too few genes: $(cat "$work/ml.err")"
  # One gene: the fit's maximum, written, but with a warning that its
  # intervals rest on too little.
  mkdir "$work/one"
  "$make_example" --normals 6 --tumors 8 --genes 1 "$work/one" || fail "korvel-make-example --genes 1"
  run one_gene --expr "$work/one/expression.tsv" --groups "$work/one/groups.tsv" --method ml \
    --out "$work/one_gene" --quiet
  [ "$status" -eq 0 ] || fail "ml on one gene: exit $status: $(cat "$work/one_gene.err")"
  grep -qx "korvel: warning: purity.tsv: the purities rest on 1 informative gene (of 1; a gene informs when its values vary over the tumor samples), and the intervals want at least 14 with 8 tumor samples: .*; the purities and their intervals are rough" "$work/one_gene.err" ||
    fail "ml on one gene: said $(cat "$work/one_gene.err")"

  # A lower level narrows every interval about the same purity.
  run ml50 "$@" --out "$work/ml50" --level 0.5 --quiet
  [ "$status" -eq 0 ] || fail "ml --level 0.5: exit $status: $(cat "$work/ml50.err")"
  paste "$o/purity.tsv" "$work/ml50/purity.tsv" | awk -F '\t' 'NR > 1 &&
    !($2 == $8 && $3 < $9 && $10 < $4) { bad = 1 } END { exit bad }' ||
    fail "ml --level 0.5: the intervals are not narrower: $(paste "$o/purity.tsv" "$work/ml50/purity.tsv")"

  # The same files whatever the thread count.
  run ml1 "$@" --out "$work/ml1" --threads 1 --quiet
  for f in $(ls -A "$o"); do
    cmp -s "$o/$f" "$work/ml1/$f" || fail "ml: $f differs between --threads 0 and --threads 1"
  done

  # Log2 values below 0, which the other methods refuse: the example with
  # every linear value divided by 512. The model does not change when every
  # linear value is scaled, so neither do the purities, but for rounding.
  awk -F '\t' -v OFS='\t' 'NR > 1 { for (i = 2; i <= NF; ++i) $i -= 9 } { print }' \
    "$ex/expression.tsv" >"$work/scaled.tsv"
  run scaled --expr "$work/scaled.tsv" --groups "$ex/groups.tsv" --method ml --out "$work/scaled" --quiet
  [ "$status" -eq 0 ] || fail "ml on values below 0: exit $status: $(cat "$work/scaled.err")"
  paste "$o/purity.tsv" "$work/scaled/purity.tsv" | awk -F '\t' 'NR > 1 {
    d = $2 - $8; if (d > 1e-4 || d < -1e-4) bad = 1 } END { exit bad }' ||
    fail "ml on values below 0: other purities: $(paste "$o/purity.tsv" "$work/scaled/purity.tsv")"

  # The matched design gives real purities (those of this draw within 0.01
  # of the truth when this was written).
  mkdir "$work/matched"
  "$make_example" --normals 8 --tumors 8 --genes 200 --matched "$work/matched" ||
    fail "korvel-make-example --matched"
  m=$work/matched
  run matched --expr "$m/expression.tsv" --groups "$m/groups.tsv" --out "$work/mml" --method ml \
    --design matched --quiet
  [ "$status" -eq 0 ] || fail "matched ml run: exit $status: $(cat "$work/matched.err")"
  check_only_warnings "matched ml run" "$work/matched.err"
  near_truth matched "$m/truth_purity.tsv" "$work/mml/purity.tsv" 0.04 0.08
  holds_estimate matched "$work/mml/purity.tsv" 3 4
  awk -F '\t' '$10 == "yes" && !($13 > 0) { exit 1 }' "$work/mml/fit.tsv" ||
    fail "matched ml run: no variance ratio on the chosen row: $(cat "$work/mml/fit.tsv")"
  ;;

eb)
  ex=$examples
  genes=$(($(wc -l <"$ex/expression.tsv") - 1))
  tumors=$(($(wc -l <"$ex/truth_purity.tsv") - 1))
  set -- --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --method eb
  run eb "$@" --out "$work/eb"
  [ "$status" -eq 0 ] || fail "eb run: exit $status: $(cat "$work/eb.err")"
  check_only_warnings "eb run" "$work/eb.err"
  head -n 1 "$work/eb.out" | grep -Eqx "8 normal and $tumors tumor samples, $genes genes; empirical-Bayes fit, 3 starts, unmatched design; the purities from [0-9]+ of $genes genes \([0-9]+ with the tumor above the normal, [0-9]+ below\); 95% intervals from the information" ||
    fail "eb run's first line: $(head -n 1 "$work/eb.out")"
  o=$work/eb
  [ "$(ls -A "$o" | tr '\n' ' ')" = "covariance.tsv fit.tsv genes.tsv purity.tsv tumor_expression.tsv tumor_sd.tsv " ] ||
    fail "eb: the output folder holds: $(ls -A "$o" | tr '\n' ' ')"
  check_table eb "$o/purity.tsv" \
    "$(printf 'sample\tpurity\tlower\tupper\tse_logit\ttumor_offset\ttumor_strength\tnormal_offset\tshared_share\tvar_genes\tvar_normal\tvar_factor\tvar_departures\tat_bound')" \
    "$tumors" 14
  check_table eb "$o/fit.tsv" "$(printf 'fit\tstart\tstart_purity\tgenes\tloglik\titerations\tevaluations\tgradient\tconverged\tstopped\tchosen\tprior_df\tprior_var\tmatched_ratio\tsingular_genes\tobjective\trounds\tproblem\tshift_mean\tshift_var\tvar_df\tvar_scale\toffset_sd\tstrength_sd\tnormal_offset_sd\toffset_lr\tstrength_lr\tnormal_offset_lr\tdepartures_kept\tshared_normal_offset\tvariance_factor')" \
    6 31
  # The last stage's row gave the results; its exact log-likelihood, at its
  # own purities, is at most the exact fit's maximum (the chosen start's);
  # every stage converged, and the departures' stage's objective is the
  # fit's.
  awk -F '\t' 'NR > 1 { chosen += $11 == "yes" }
    $1 == "exact" && $11 == "no" && $10 == "converged" && $5 > best { best = $5 }
    $1 ~ /^eb_/ { stages += $9 == "yes" && $10 == "converged" && $18 == "none" }
    $1 == "eb_intervals" { step = $5; kept = $11 == "yes" }
    END { exit !(chosen == 1 && kept && stages == 3 && step <= best + 1e-6 && step > best - 50) }' "$o/fit.tsv" ||
    fail "eb: fit.tsv's empirical-Bayes rows: $(cat "$o/fit.tsv")"
  # The parts of each purity's variance add up to its se_logit squared, the
  # covariance's diagonal.
  awk -F '\t' 'NR == FNR { if (FNR > 1) diag[FNR] = $(FNR); next }
    FNR > 1 { s = $10 + $11 + $12 + $13; v = $5 * $5
      if (s - v > 1e-9 * v || v - s > 1e-9 * v || diag[FNR] - v > 1e-9 * v || v - diag[FNR] > 1e-9 * v) exit 1 }' \
    "$o/covariance.tsv" "$o/purity.tsv" ||
    fail "eb: the parts of the variance: $(cat "$o/purity.tsv")"
  # Mean absolute difference from the truth 0.016 when this was written, the
  # largest 0.036; the exact fit's are 0.04 and 0.07.
  near_truth eb "$ex/truth_purity.tsv" "$o/purity.tsv" 0.03 0.06
  holds_estimate eb "$o/purity.tsv" 3 4
  run eb1 "$@" --out "$work/eb1" --threads 1 --quiet
  for f in $(ls -A "$o"); do
    cmp -s "$o/$f" "$work/eb1/$f" || fail "eb: $f differs between --threads 0 and --threads 1"
  done

  # A gene whose normal values are all equal takes no part in the fit: its
  # normal estimates are those of the normal samples, its tumor estimates and
  # deconvolved values NaN, and one warning names it.
  awk -F '\t' -v OFS='\t' 'NR == 1 { for (i = 2; i <= NF; ++i) normal[i] = $i ~ /^N/ }
    NR == 2 { for (i = 2; i <= NF; ++i) if (normal[i]) $i = 7.25 } { print }' \
    "$ex/expression.tsv" >"$work/constant.tsv"
  run constant --expr "$work/constant.tsv" --groups "$ex/groups.tsv" --out "$work/constant" --quiet \
    --no-select
  [ "$status" -eq 0 ] || fail "eb with a constant gene: exit $status: $(cat "$work/constant.err")"
  [ "$(cat "$work/constant.err")" = 'korvel: warning: genes.tsv: 1 gene has a normal or tumor variance of 0 (all values equal among the normal or among the tumor samples), so the fit left them out: their tumor estimates and deconvolved values are NaN: "G001"' ] ||
    fail "eb with a constant gene: said $(cat "$work/constant.err")"
  [ "$(sed -n 2p "$work/constant/genes.tsv")" = "$(printf 'G001\t7.25\t0\tNaN\tNaN')" ] ||
    fail "eb with a constant gene: genes.tsv: $(sed -n 2p "$work/constant/genes.tsv")"
  awk -F '\t' 'FNR == 2 { for (i = 2; i <= NF; ++i) if ($i != "NaN") exit 1 }' \
    "$work/constant/tumor_expression.tsv" "$work/constant/tumor_sd.tsv" ||
    fail "eb with a constant gene: its deconvolved values: $(sed -n 2p "$work/constant/tumor_expression.tsv")"
  awk -F '\t' -v g=$((genes - 1)) '$1 == "exact" && $4 != g { exit 1 }' "$work/constant/fit.tsv" ||
    fail "eb with a constant gene: fit.tsv's genes: $(cut -f 1-4 "$work/constant/fit.tsv")"

  # The matched design: no normal offsets in its model.
  mkdir "$work/matched"
  "$make_example" --normals 8 --tumors 8 --genes 200 --matched "$work/matched" ||
    fail "korvel-make-example --matched"
  m=$work/matched
  run matched --expr "$m/expression.tsv" --groups "$m/groups.tsv" --out "$work/meb" --method eb \
    --design matched --quiet
  [ "$status" -eq 0 ] || fail "matched eb run: exit $status: $(cat "$work/matched.err")"
  check_only_warnings "matched eb run" "$work/matched.err"
  near_truth matched "$m/truth_purity.tsv" "$work/meb/purity.tsv" 0.04 0.08
  awk -F '\t' 'NR > 1 && $8 != "NaN" { exit 1 }' "$work/meb/purity.tsv" ||
    fail "matched eb run: normal offsets: $(cat "$work/meb/purity.tsv")"
  awk -F '\t' '$1 == "eb_intervals" && !($14 > 0) { exit 1 }' "$work/meb/fit.tsv" ||
    fail "matched eb run: no variance ratio on the last stage's row: $(cat "$work/meb/fit.tsv")"
  ;;

pairs)
  # The matched design by patient, whatever the columns' order: a matched
  # draw of 4 pairs and a normal sample of no patient, N05.
  m=$work/matched
  mkdir "$m"
  "$make_example" --normals 5 --tumors 4 --genes 60 --matched "$m" || fail "korvel-make-example --matched"
  # columns NAME SAMPLES...: the expression file with its columns in this order.
  columns() {
    name=$1
    shift
    awk -F '\t' -v OFS='\t' -v order="$*" 'NR == 1 { n = split(order, want, " "); for (i = 2; i <= NF; ++i) at[$i] = i }
      { line = $1; for (k = 1; k <= n; ++k) line = line OFS $(at[want[k]]); print line }' \
      "$m/expression.tsv" >"$work/$name.tsv"
  }
  columns adjacent N01 T01 N02 T02 N03 T03 N04 T04 N05
  columns shuffled T04 N05 T02 N01 N03 T01 N04 N02 T03
  columns crossed N01 T02 N02 T01 N03 T03 N04 T04 N05
  # patients KIND: a groups file; each sample's patient P1 to P4 (N05 none),
  # or none at all, or its rows the other way round, or N05 of P1, or T03 of
  # none.
  patients() {
    for sample in N01 T01 N02 T02 N03 T03 N04 T04 N05; do
      group=normal
      case $sample in T*) group=tumor ;; esac
      patient=P${sample#??}
      [ "$sample" = N05 ] && patient=NA
      [ "$1" = two_normals ] && [ "$sample" = N05 ] && patient=P1
      [ "$1" = tumor_without ] && [ "$sample" = T03 ] && patient=
      if [ "$1" = none ]; then
        printf '%s\t%s\n' "$sample" "$group"
      else
        printf '%s\t%s\t%s\n' "$sample" "$group" "$patient"
      fi
    done >"$work/groups.tsv"
    if [ "$1" = reversed ]; then
      sort -r "$work/groups.tsv" >"$work/groups.rev" && mv "$work/groups.rev" "$work/groups.tsv"
    fi
  }
  # close NAME A B: two tables of tumor samples (purity.tsv, or genes x
  # tumor samples) hold the same values by name, within 1e-8 (the fits of
  # one data set in two column orders add in two orders).
  close() {
    awk -F '\t' 'NR == FNR && FNR == 1 { for (i = 2; i <= NF; ++i) name[i] = $i; next }
      NR == FNR { for (i = 2; i <= NF; ++i) v[$1, name[i]] = $i; next }
      FNR == 1 { for (i = 2; i <= NF; ++i) other[i] = $i; next }
      { for (i = 2; i <= NF; ++i) { if (!(($1, other[i]) in v)) exit 1
          d = $i - v[$1, other[i]]; if (d > 1e-8 || d < -1e-8) exit 1 } }' "$2" "$3" ||
      fail "$1: $(basename "$3") differs from that of the columns in pairs: $(paste "$2" "$3" | head -n 5)"
  }
  # The table: NAME METHOD COLUMNS PATIENTS EXPECT, EXPECT one of same (the
  # results of the adjacent columns without patients, by name, in the
  # user's order), refused:TEXT, or warned:TEXT.
  while IFS='	' read -r name method layout kind expect; do
    patients "$kind"
    set -- --expr "$work/$layout.tsv" --groups "$work/groups.tsv" --out "$work/$name" --quiet
    case $method in
      reference) set -- "$@" --design matched --method reference --reference "$m/reference.tsv" ;;
      unmatched) set -- "$@" ;;
      *) set -- "$@" --design matched ;;
    esac
    run "$name" "$@"
    case $expect in
      refused:*)
        [ "$status" -eq 2 ] && [ ! -e "$work/$name" ] || fail "$name: exit $status, not 2"
        grep -qF "${expect#refused:}" "$work/$name.err" || fail "$name: said $(cat "$work/$name.err")"
        continue ;;
      warned:*)
        [ "$status" -eq 0 ] || fail "$name: exit $status: $(cat "$work/$name.err")"
        grep -qF "${expect#warned:}" "$work/$name.err" || fail "$name: said $(cat "$work/$name.err")"
        continue ;;
    esac
    [ "$status" -eq 0 ] || fail "$name: exit $status: $(cat "$work/$name.err")"
    if [ "$kind" = none ]; then
      cp -r "$work/$name" "$work/base_$method"
      continue
    fi
    base=$work/base_$method
    close "$name" "$base/purity.tsv" "$work/$name/purity.tsv"
    close "$name" "$base/tumor_expression.tsv" "$work/$name/tumor_expression.tsv"
    # The tumor samples in the user's column order.
    want=$(head -n 1 "$work/$layout.tsv" | tr '\t' '\n' | grep '^T' | paste -sd ' ' -)
    got=$(head -n 1 "$work/$name/tumor_expression.tsv" | cut -f 2- | tr '\t' ' ')
    [ "$got" = "$want" ] || fail "$name: tumor_expression.tsv's samples are $got, not $want"
    [ "$(cut -f 1 "$work/$name/purity.tsv" | sed 1d | paste -sd ' ' -)" = "$want" ] ||
      fail "$name: purity.tsv's samples: $(cut -f 1 "$work/$name/purity.tsv")"
  done <<'CASES'
adjacent	ml	adjacent	none	same
adjacent_patients	ml	adjacent	plain	same
shuffled_patients	ml	shuffled	plain	same
shuffled_rows_reversed	ml	shuffled	reversed	same
reference_adjacent	reference	adjacent	none	same
reference_shuffled	reference	shuffled	plain	same
shuffled_without_patients	ml	shuffled	none	refused:tumor sample "T04" is the first sample
crossed	ml	crossed	plain	refused:tumor sample "T02", of patient "P2" in
two_normals	ml	shuffled	two_normals	refused:patient "P1" has 2 normal samples and 1 tumor sample
tumor_without_patient	ml	shuffled	tumor_without	refused:tumor sample "T03" has no patient
unmatched	unmatched	shuffled	plain	warned:which pairs the samples in the matched design only
CASES
  ;;

bootstrap)
  small_data 8
  # boot NAME LOWER UPPER ARGS...: a bootstrap of 20 replicates into
  # $work/NAME, on every core and once more on one thread, which must give the
  # same files; purity.tsv's columns LOWER and UPPER hold its interval.
  boot() {
    set=$1
    lo=$2
    hi=$3
    shift 3
    run "$set" --expr "$e" --groups "$g" --out "$work/$set" --bootstrap 20 "$@"
    [ "$status" -eq 0 ] || fail "$set: exit $status: $(cat "$work/$set.err")"
    check_only_warnings "$set" "$work/$set.err"
    run "$set.1" --expr "$e" --groups "$g" --out "$work/$set.1" --bootstrap 20 --threads 1 \
      --quiet "$@"
    for f in $(ls -A "$work/$set"); do
      cmp -s "$work/$set/$f" "$work/$set.1/$f" ||
        fail "$set: $f differs between --threads 0 and --threads 1"
    done
    check_table "$set" "$work/$set/bootstrap.tsv" "$(printf 'replicate\tT01\tT02\tT03')" 20 4
    # lower and upper are R's quantile(type = 7) of the sample's replicates at
    # 0.025 and 0.975.
    for column in 2 3 4; do
      want=$(sed 1d "$work/$set/bootstrap.tsv" | cut -f "$column" | sort -g |
        awk '{ v[NR] = $1 } END { for (k = 0; k < 2; ++k) { h = (NR - 1) * (k ? 0.975 : 0.025)
               i = int(h); printf "%.12g\t", v[i + 1] + (h - i) * (v[i + 2] - v[i + 1]) } }')
      got=$(awk -F '\t' -v row="$column" -v lo="$lo" -v hi="$hi" \
        'NR == row { printf "%.12g\t%.12g\t", $lo, $hi }' "$work/$set/purity.tsv")
      [ "$want" = "$got" ] || fail "$set: sample $((column - 1))'s interval is $got, not $want"
    done
  }
  boot joint 3 4 --method joint
  check_table joint "$work/joint/purity.tsv" "$(printf 'sample\tpurity\tlower\tupper\tat_bound')" 3 5
  grep -q '^bootstrap: 20 of 20 replicates, ' "$work/joint.out" ||
    fail "joint: no progress line of the bootstrap: $(cat "$work/joint.out")"
  boot reference 3 4 --method reference --reference "$r"
  check_table reference "$work/reference/purity.tsv" "$(printf 'sample\tpurity\tlower\tupper\tat_bound')" 3 5
  boot ml 5 6 --method ml
  check_table ml "$work/ml/purity.tsv" \
    "$(printf 'sample\tpurity\tlower\tupper\tbootstrap_lower\tbootstrap_upper\tse_logit\tat_bound')" 3 8
  boot eb 5 6 --method eb
  check_table eb "$work/eb/purity.tsv" \
    "$(printf 'sample\tpurity\tlower\tupper\tbootstrap_lower\tbootstrap_upper\tse_logit\ttumor_offset\ttumor_strength\tnormal_offset\tshared_share\tvar_genes\tvar_normal\tvar_factor\tvar_departures\tat_bound')" 3 16
  # Both bootstraps of one data set and seed resample the same genes, so
  # the replicates differ from one seed to another and not between runs.
  run seed --expr "$e" --groups "$g" --out "$work/seed" --bootstrap 20 --seed 1,2,3 --quiet \
    --method joint
  cmp -s "$work/seed/bootstrap.tsv" "$work/joint/bootstrap.tsv" &&
    fail "--seed 1,2,3 gave the same replicates"
  ;;

generator)
  mkdir "$work/again"
  "$make_example" "$work/again" || fail "korvel-make-example"
  for f in expression.tsv groups.tsv reference.tsv truth_purity.tsv truth_tumor.tsv truth_genes.tsv; do
    cmp -s "$examples/$f" "$work/again/$f" || fail "examples/$f is not what the generator makes"
  done
  ;;

genes)
  f=$examples/../tests/testthat/fixtures/front-ends
  w=$f/whole
  # The library's choice: genes.tsv says which genes set the purities, every
  # gene has its estimates, and the same genes given with --genes give the
  # same files.
  run chosen --expr "$w/expression.tsv" --groups "$w/groups.tsv" --out "$work/chosen" --quiet
  [ "$status" -eq 0 ] || fail "chosen: exit $status: $(cat "$work/chosen.err")"
  check_only_warnings chosen "$work/chosen.err"
  check_table chosen "$work/chosen/genes.tsv" \
    "$(printf 'gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\tsets_purity')" 1000 6
  awk -F '\t' 'NR > 1 && $6 == "yes" { print $1 }' "$work/chosen/genes.tsv" >"$work/list.txt"
  n=$(wc -l <"$work/list.txt")
  [ "$n" -gt 20 ] && [ "$n" -lt 1000 ] || fail "chosen: $n genes set the purities"
  awk -F '\t' 'NR > 1 && !($4 > 0 && $5 > 0) { exit 1 }' "$work/chosen/genes.tsv" ||
    fail "chosen: a gene without tumor estimates: $(grep NaN "$work/chosen/genes.tsv" | head -n 3)"
  awk -F '\t' 'NR > 1 { for (i = 2; i <= NF; ++i) if ($i == "NaN") exit 1 }' \
    "$work/chosen/tumor_expression.tsv" || fail "chosen: a deconvolved value that is NaN"
  run given --expr "$w/expression.tsv" --groups "$w/groups.tsv" --out "$work/given" \
    --genes "$work/list.txt"
  [ "$status" -eq 0 ] || fail "given: exit $status: $(cat "$work/given.err")"
  grep -q "; the purities from $n of 1000 genes (given by --genes);" "$work/given.out" ||
    fail "given: the first line: $(head -n 1 "$work/given.out")"
  for file in purity.tsv genes.tsv tumor_expression.tsv; do
    cmp -s "$work/chosen/$file" "$work/given/$file" ||
      fail "given: $file differs from the library's choice of the same genes"
  done
  # Every gene sets the purities: no sets_purity column, other purities.
  run all --expr "$w/expression.tsv" --groups "$w/groups.tsv" --out "$work/all" --no-select --quiet
  [ "$status" -eq 0 ] || fail "no-select: exit $status: $(cat "$work/all.err")"
  [ "$(head -n 1 "$work/all/genes.tsv")" = "$(printf 'gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var')" ] ||
    fail "no-select: genes.tsv: $(head -n 1 "$work/all/genes.tsv")"
  cmp -s "$work/chosen/purity.tsv" "$work/all/purity.tsv" && fail "no-select: the same purities"

  # Counts: log2 counts per million, the same layout of results.
  c=$f/counts
  run counts --counts "$c/counts.tsv" --groups "$c/groups.tsv" --out "$work/counts"
  [ "$status" -eq 0 ] || fail "counts: exit $status: $(cat "$work/counts.err")"
  head -n 1 "$work/counts.out" | grep -Eq "1000 genes; empirical-Bayes fit, 3 starts, unmatched design; counts as log2 counts per million(, [0-9]+ genes? of low counts taking no part in the purities)?; the purities from [0-9]+ of 1000 genes" ||
    fail "counts: the first line: $(head -n 1 "$work/counts.out")"
  check_table counts "$work/counts/genes.tsv" \
    "$(printf 'gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\tsets_purity')" 1000 6
  holds_estimate counts "$work/counts/purity.tsv" 3 4
  run tmm --counts "$c/counts.tsv" --groups "$c/groups.tsv" --out "$work/tmm" --tmm
  [ "$status" -eq 0 ] || fail "tmm: exit $status: $(cat "$work/tmm.err")"
  grep -q "counts as log2 counts per million, TMM-normalised" "$work/tmm.out" ||
    fail "tmm: the first line: $(head -n 1 "$work/tmm.out")"

  # bad NAME MESSAGE ARGS...: exit 2, exactly that line, no output folder.
  bad() {
    name=$1
    message=$2
    shift 2
    run "$name" "$@" --out "$work/bad"
    [ "$status" -eq 2 ] || fail "$name: exit $status, not 2"
    [ "$(cat "$work/$name.err")" = "korvel: $message" ] ||
      fail "$name: said '$(cat "$work/$name.err")', not 'korvel: $message'"
    [ -e "$work/bad" ] && fail "$name: made $work/bad"
  }
  x=$work/edited.tsv
  awk -F '\t' -v OFS='\t' 'NR == 3 { $4 = "-2" } { print }' "$c/counts.tsv" >"$x"
  bad negative_count "$x: line 3, column 4: \"-2\" is below 0, which no count is (gene \"G02\", sample \"N3\")" \
    --counts "$x" --groups "$c/groups.tsv"
  awk -F '\t' -v OFS='\t' 'NR > 1 { $3 = 0 } { print }' "$c/counts.tsv" >"$x"
  bad sample_without_reads "$x: sample \"N2\" has no reads" --counts "$x" --groups "$c/groups.tsv"
  largest=$(awk -F '\t' 'NR > 1 { for (i = 2; i <= NF; ++i) if ($i > m) m = $i } END { printf "%g", m }' "$w/expression.tsv")
  bad log_values "$w/expression.tsv: the largest count is $largest: these look like log values, not counts; give log2 expression with --expr instead of --counts" \
    --counts "$w/expression.tsv" --groups "$w/groups.tsv"
  printf 'gene\nG01\nG9999\n' >"$work/unknown.txt"
  bad unknown_gene "$work/unknown.txt: line 3, column 1: gene \"G9999\" is not a gene of $w/expression.tsv" \
    --expr "$w/expression.tsv" --groups "$w/groups.tsv" --genes "$work/unknown.txt"
  printf 'G01\nG02\nG01\n' >"$work/twice.txt"
  bad gene_twice "$work/twice.txt: line 3, column 1: gene \"G01\" is listed twice (first on line 1)" \
    --expr "$w/expression.tsv" --groups "$w/groups.tsv" --genes "$work/twice.txt"
  printf 'gene\n' >"$work/none.txt"
  bad no_gene "$work/none.txt: the file names no gene of $w/expression.tsv (one gene identifier a line)" \
    --expr "$w/expression.tsv" --groups "$w/groups.tsv" --genes "$work/none.txt"
  ;;

front_ends)
  # The kinds of problem of the table, each as korvel words it (the R side's
  # words are in tests/testthat/test-front-ends.R): one per line of a
  # "kind<TAB>pattern" list, matched against the warnings of a run.
  kinds() {  # file with the warnings
    printf '%s\t%s\n' \
      few_replicates 'bootstrap replicates? (is|are) few for' \
      outside_bootstrap 'lies outside its bootstrap interval' \
      at_bound "lies at a bound of the fit's range" \
      starts_disagree 'differs by up to|converged to a lower maximum' \
      step_cap "stopped at the minimiser's step cap" \
      not_converged 'stopped before it converged' \
      few_informative 'mixed cells \(.*\) were informative' \
      one_direction 'lie in one direction' \
      natural_log 'look like natural-log expression' \
      large 'unusually large for log2 expression' \
      no_information 'no information interval \(lower' \
      singular 'is not positive definite at the result' \
      replicate_nan 'replicate purit(y is|ies are) NaN' \
      too_few_genes 'the purities rest on [0-9]+ informative genes? ' \
      ratio_at_bound 'variance ratio .* stopped at its (lower|upper) bound' \
      eb_limits "empirical-Bayes fit has [0-9]+ tumor samples?, fewer|priors of the genes' tumor parameters to [0-9]+ genes?, fewer" \
      wide_intervals 'intervals of [0-9]+ purit(y is|ies are) wider than' \
      eb_not_positive "curvature at the empirical-Bayes fit's result is not positive" \
      eb_not_finite 'the empirical-Bayes fit could not start' \
      degenerate 'indistinguishable from the normal samples|do not determine the purities' |
      while IFS="$(printf '\t')" read -r kind pattern; do
        grep -Eq "$pattern" "$1" && echo "$kind"
      done | sort | paste -sd, -
  }
  cases=$examples/../tests/testthat/fixtures/front-ends
  [ -f "$cases/cases.tsv" ] || fail "no table of cases at $cases/cases.tsv"
  grep -v '^#' "$cases/cases.tsv" | sed 1d >"$work/cases.txt"
  # The refusals of the table, as korvel words them: "kind<TAB>pattern".
  refusal_pattern() {  # kind
    printf '%s\t%s\n' \
      unpaired 'which is not a normal sample|is the first sample' \
      log10 'look like log10 expression' \
      tiny 'lies beyond -1 to 1' \
      z_scored 'look z-scored' \
      centred 'look centred' \
      linear 'look like linear-scale expression' |
      awk -F '\t' -v kind="$1" '$1 == kind { print $2 }'
  }
  while IFS="$(printf '\t')" read -r name data design method starts bootstrap start_purity warnings interval refusal input; do
    d=$cases/$data
    if [ "$input" = counts ]; then
      set -- --counts "$d/counts.tsv"
    else
      set -- --expr "$d/expression.tsv"
    fi
    set -- "$@" --groups "$d/groups.tsv" --out "$work/$name" \
      --design "$design" --method "$method" --quiet
    [ "$input" = genes ] && set -- "$@" --genes "$d/genes.txt"
    [ "$input" = no_select ] && set -- "$@" --no-select
    if [ "$method" = reference ]; then
      set -- "$@" --reference "$d/reference.tsv"
    else
      set -- "$@" --starts "$starts"
    fi
    [ "$bootstrap" = 0 ] || set -- "$@" --bootstrap "$bootstrap"
    run "$name" "$@"
    if [ "$refusal" != - ]; then
      [ "$status" -eq 2 ] || fail "$name: exit $status, not 2: $(cat "$work/$name.err")"
      pattern=$(refusal_pattern "$refusal")
      if [ -z "$pattern" ]; then
        fail "$name: unknown refusal $refusal"
      else
        grep -Eq "$pattern" "$work/$name.err" ||
          fail "$name: not refused for $refusal: $(cat "$work/$name.err")"
      fi
      continue
    fi
    [ "$status" -eq 0 ] || fail "$name: exit $status: $(cat "$work/$name.err")"
    check_only_warnings "$name" "$work/$name.err"
    got=$(kinds "$work/$name.err")
    [ "${got:--}" = "$warnings" ] ||
      fail "$name: warned of '${got:--}', not '$warnings': $(cat "$work/$name.err")"
    # An interval's bounds are purity.tsv's lower and upper.
    if [ "$interval" = - ]; then want=no; else want=yes; fi
    if head -1 "$work/$name/purity.tsv" | tr '\t' '\n' | grep -qx lower; then got=yes; else got=no; fi
    [ "$got" = "$want" ] || fail "$name: interval bounds in purity.tsv: $got, not $want"
    if [ "$start_purity" != - ]; then
      # The exact fit's rows (all of them, or those marked exact), by the
      # column's name.
      got=$(awk -F '\t' 'NR == 1 { for (i = 1; i <= NF; ++i) at[$i] = i; next }
        !("fit" in at) || $(at["fit"]) == "exact" {
          printf "%s%s", (n++ ? "," : ""), $(at["start_purity"]) }' "$work/$name/fit.tsv")
      [ "$got" = "$start_purity" ] || fail "$name: started from $got, not $start_purity"
    fi
  done <"$work/cases.txt"
  ;;

*)
  echo "unknown section $section" >&2
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "korvel_cli_test $section: passed"
