#!/bin/sh
# Whole runs of korvel, one section per CTest test:
#
#   korvel_cli_test.sh SECTION KORVEL MAKE_EXAMPLE EXAMPLES_FOLDER
#
#   example    the bundled example on both roads, the output files' names and
#              shapes, same files for every thread count, the user's seed.dat
#              neither read nor touched, nothing left in the temporary folder
#   bad_input  the table of bad inputs: each gets exit code 2, one line on
#              standard error that names the file, line and column, nothing on
#              standard output, and no output folder or file
#   outputs    the output folder: made with its parents, old files kept when a
#              run is refused and replaced when it succeeds; an R-style header
#              and a groups file in another order give the same files
#   messages   what reaches the screen: lines without control characters off a
#              terminal, --quiet, --verbose, the terminal display, --help
#   generator  korvel-make-example reproduces the bundled example byte for byte
#
# Every run has its own TMPDIR, which must be empty again afterwards.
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

# The private temporary folder of every run must be gone afterwards.
check_tmp_empty() {  # what
  if [ -n "$(ls -A "$TMPDIR")" ]; then
    fail "$1: left in TMPDIR: $(ls -A "$TMPDIR")"
    rm -rf "$TMPDIR"/* "$TMPDIR"/.[!.]* 2>/dev/null
  fi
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
# and every field but the first of a row is a number as korvel writes them.
check_table() {
  if [ ! -f "$2" ]; then
    fail "$1: $2 is missing"
    return
  fi
  [ "$(head -n 1 "$2")" = "$3" ] || fail "$1: $2 header is '$(head -n 1 "$2")', not '$3'"
  awk -F '\t' -v rows="$4" -v cols="$5" '
    NR > 1 && NF != cols { print "line " NR " has " NF " fields"; bad = 1 }
    NR > 1 { for (i = 2; i <= NF; ++i)
               if ($i !~ /^-?([0-9]+\.?[0-9]*([eE][-+]?[0-9]+)?|Inf)$/ && $i != "NaN") {
                 print "line " NR ": \"" $i "\" is not a number"; bad = 1 } }
    END { if (NR - 1 != rows) { print NR - 1 " rows, not " rows; bad = 1 }; exit bad }' "$2" \
    >"$work/check.txt" || fail "$1: $2: $(head -n 3 "$work/check.txt")"
}

header_of() {  # file prefix: the header of the example's tumor samples
  printf '%s' "$2"
  awk -F '\t' 'NR > 1 { printf "\t%s", $1 }' "$1"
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
  run joint --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --out joint
  [ "$status" -eq 0 ] || fail "joint run: exit $status: $(cat "$work/joint.err")"
  [ -s "$work/joint.err" ] && fail "joint run wrote to standard error: $(cat "$work/joint.err")"
  [ "$(cat seed.dat)" = "1 2 3" ] || fail "the user's seed.dat changed"
  [ "$(ls -A)" = "$(printf 'joint\nseed.dat')" ] || fail "files beside the output: $(ls -A)"
  [ "$(ls -A joint | tr '\n' ' ')" = "genes.tsv purity.tsv tumor_expression.tsv " ] ||
    fail "output folder holds: $(ls -A joint | tr '\n' ' ')"
  check_table joint joint/purity.tsv "$(printf 'sample\tpurity')" "$tumors" 2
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
  awk -F '\t' 'FNR == 1 { next } NR == FNR { truth[$1] = $2; next }
    { d = $2 - truth[$1]; d = d < 0 ? -d : d; sum += d; if (d > max) max = d; ++n }
    END { exit !(n > 0 && sum / n < 0.15 && max < 0.3) }' "$ex/truth_purity.tsv" joint/purity.tsv ||
    fail "the purities are far from the truth: $(paste joint/purity.tsv "$ex/truth_purity.tsv")"

  # The same files whatever the thread count, and with the seed given as the default.
  run one --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --out one --threads 1 \
    --seed 123456789,362436069,521288629
  [ "$status" -eq 0 ] || fail "one-thread run: exit $status: $(cat "$work/one.err")"
  for f in purity.tsv tumor_expression.tsv genes.tsv; do
    cmp -s "joint/$f" "one/$f" || fail "$f differs between --threads 0 and --threads 1"
  done

  # The reference road on the example's true tumor profile.
  run reference --expr "$ex/expression.tsv" --groups "$ex/groups.tsv" --out ref \
    --method reference --reference "$ex/reference.tsv"
  [ "$status" -eq 0 ] || fail "reference run: exit $status: $(cat "$work/reference.err")"
  check_table reference ref/purity.tsv "$(printf 'sample\tpurity')" "$tumors" 2
  check_table reference ref/genes.tsv \
    "$(printf 'gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var')" "$genes" 5

  # The matched design, on a small matched dataset, on both roads.
  mkdir "$work/matched"
  "$make_example" --normals 4 --tumors 3 --genes 20 --matched "$work/matched" ||
    fail "korvel-make-example --matched"
  m=$work/matched
  run matched_ref --expr "$m/expression.tsv" --groups "$m/groups.tsv" --out mref \
    --design matched --method reference --reference "$m/reference.tsv"
  [ "$status" -eq 0 ] || fail "matched reference run: exit $status: $(cat "$work/matched_ref.err")"
  check_table matched_ref mref/tumor_expression.tsv "$(printf 'gene\tT01\tT02\tT03')" 20 4
  run matched_joint --expr "$m/expression.tsv" --groups "$m/groups.tsv" --out mjoint \
    --design matched --starts 1
  [ "$status" -eq 0 ] || fail "matched joint run: exit $status: $(cat "$work/matched_joint.err")"
  check_table matched_joint mjoint/purity.tsv "$(printf 'sample\tpurity')" 3 2
  # The joint fit finds no informative cell in the matched design, and says so.
  grep -q '^korvel: warning: no cell informed the likelihood of any start' "$work/matched_joint.err" ||
    fail "matched joint run gave no warning: $(cat "$work/matched_joint.err")"
  ;;

bad_input)
  d=$work/in
  mkdir "$d"
  "$make_example" --normals 3 --tumors 3 --genes 5 "$d" || fail "korvel-make-example"
  e=$d/expression.tsv
  g=$d/groups.tsv
  r=$d/reference.tsv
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
  bad sample_without_group "$e: line 1, column 7: sample \"T03\" has no group in $x" \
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
  bad matched_out_of_order "$e: line 1, column 6: tumor sample \"T02\" follows \"T01\", which is not a normal sample; in the matched design every tumor sample's column directly follows its normal sample's column" \
    --expr "$e" --groups "$g" --design matched
  bad unreadable_expr "cannot read $d/missing.tsv: No such file or directory" \
    --expr "$d/missing.tsv" --groups "$g"
  bad expr_is_a_folder "cannot read $d: Is a directory" --expr "$d" --groups "$g"
  bad unreadable_groups "cannot read $d/missing.tsv: No such file or directory" \
    --expr "$e" --groups "$d/missing.tsv"
  bad unreadable_reference "cannot read $d/missing.tsv: No such file or directory" \
    --expr "$e" --groups "$g" --method reference --reference "$d/missing.tsv"
  edit "$r" 'NR != 3 { print }'
  bad reference_missing_gene "$e: line 3, column 1: gene \"G02\" has no row in $x" \
    --expr "$e" --groups "$g" --method reference --reference "$x"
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
  bad usage_unknown_option "unknown option \"--bogus\" (see korvel --help)" \
    --expr "$e" --groups "$g" --bogus
  bad usage_bad_seed "--seed wants three unsigned 64-bit integers separated by commas, such as 123456789,362436069,521288629; got \"1,2\" (see korvel --help)" \
    --expr "$e" --groups "$g" --seed 1,2
  bad usage_missing_groups "--groups is required (see korvel --help)" --expr "$e"
  ;;

outputs)
  d=$work/in
  mkdir "$d"
  "$make_example" --normals 3 --tumors 3 --genes 8 "$d" || fail "korvel-make-example"
  e=$d/expression.tsv
  g=$d/groups.tsv
  out=$work/made/with/parents
  run first --expr "$e" --groups "$g" --out "$out" --quiet
  [ "$status" -eq 0 ] || fail "first run: exit $status: $(cat "$work/first.err")"
  [ "$(ls -A "$out" | tr '\n' ' ')" = "genes.tsv purity.tsv tumor_expression.tsv " ] ||
    fail "output folder holds: $(ls -A "$out" | tr '\n' ' ')"
  cp -r "$out" "$work/kept"

  # Relative paths mean the same before and after korvel enters its private
  # folder for the run.
  (cd "$d" && "$korvel" --expr expression.tsv --groups ./groups.tsv --out rel/x --quiet) ||
    fail "run with relative paths"
  check_tmp_empty relative
  cmp -s "$work/kept/purity.tsv" "$d/rel/x/purity.tsv" || fail "relative paths: purity.tsv"

  # A refused run keeps the files of the last one as they were.
  echo "old" >"$out/purity.tsv"
  run refused --expr "$d/missing.tsv" --groups "$g" --out "$out" --quiet
  [ "$status" -eq 2 ] || fail "refused run: exit $status"
  [ "$(cat "$out/purity.tsv")" = "old" ] || fail "a refused run changed purity.tsv"
  [ "$(ls -A "$out" | tr '\n' ' ')" = "genes.tsv purity.tsv tumor_expression.tsv " ] ||
    fail "a refused run left: $(ls -A "$out" | tr '\n' ' ')"

  # A header without the gene column (R's write.table), CRLF line ends, quoted
  # names and a groups file in another order with 0/1 codes give the same files.
  awk 'NR == 1 { sub(/^[^\t]*\t/, "") } { print $0 "\r" }' "$e" >"$d/r_style.tsv"
  awk -F '\t' -v OFS='\t' 'NR > 1 { print "\"" $1 "\"", ($2 == "tumor" ? 1 : 0) }' "$g" |
    sort -r >"$d/codes.tsv"
  run again --expr "$d/r_style.tsv" --groups "$d/codes.tsv" --out "$out" --quiet
  [ "$status" -eq 0 ] || fail "second run: exit $status: $(cat "$work/again.err")"
  for f in purity.tsv tumor_expression.tsv genes.tsv; do
    cmp -s "$work/kept/$f" "$out/$f" || fail "$f differs for the same data in another form"
  done
  ;;

messages)
  ex=$examples
  d=$work/in
  mkdir "$d"
  "$make_example" --normals 3 --tumors 3 --genes 8 "$d" || fail "korvel-make-example"
  set -- --expr "$d/expression.tsv" --groups "$d/groups.tsv"

  # Off a terminal: the settings line, one line per start, the closing line,
  # and no control character.
  run plain "$@" --out "$work/o1" --starts 2
  [ "$status" -eq 0 ] || fail "plain run: exit $status: $(cat "$work/plain.err")"
  head -n 1 "$work/plain.out" | grep -qx '3 normal and 3 tumor samples, 8 genes; joint fit, 2 starts, fixed integration, unmatched design' ||
    fail "plain run's first line: $(head -n 1 "$work/plain.out")"
  tail -n 1 "$work/plain.out" | grep -q "^wrote purity.tsv, tumor_expression.tsv and genes.tsv to $work/o1 (" ||
    fail "plain run's last line: $(tail -n 1 "$work/plain.out")"
  LC_ALL=C grep -q "$(printf '[\001-\010\013-\037\177]')" "$work/plain.out" &&
    fail "control characters off a terminal"
  grep -q 'Step 1\|FT Candidate' "$work/plain.out" && fail "library lines without --verbose"
  starts=$(grep -c '^start [0-9]* of 2: [0-9]* evaluations, best log-likelihood ' "$work/plain.out")
  [ "$starts" -eq 0 ] || [ "$starts" -eq 2 ] || fail "$starts start lines for 2 starts"

  run quiet "$@" --out "$work/o2" --quiet
  [ "$status" -eq 0 ] || fail "quiet run: exit $status"
  [ -s "$work/quiet.out" ] && fail "--quiet wrote: $(head -n 3 "$work/quiet.out")"
  [ -s "$work/quiet.err" ] && fail "--quiet wrote to standard error: $(head -n 3 "$work/quiet.err")"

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

  run help --help
  [ "$status" -eq 0 ] || fail "--help: exit $status"
  grep -q '^Usage: korvel --expr FILE --groups FILE --out DIR' "$work/help.out" || fail "--help"
  run version --version
  grep -q '^korvel [0-9]' "$work/version.out" || fail "--version: $(cat "$work/version.out")"
  ;;

generator)
  mkdir "$work/again"
  "$make_example" "$work/again" || fail "korvel-make-example"
  for f in expression.tsv groups.tsv reference.tsv truth_purity.tsv truth_tumor.tsv truth_genes.tsv; do
    cmp -s "$examples/$f" "$work/again/$f" || fail "examples/$f is not what the generator makes"
  done
  ;;

*)
  echo "unknown section $section" >&2
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "korvel_cli_test $section: passed"
