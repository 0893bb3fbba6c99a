#!/usr/bin/env bash
# Runs every fuzz target of the repository, one after another, for a time or a number of runs
# each, and prints what each ran, the coverage it reached and what it found.
#
#   scripts/fuzz.sh [-t SECONDS | -n RUNS] [TARGET...]
#
# -t SECONDS  run each target this long (default 60)
# -n RUNS     run each target on this many inputs instead
# TARGET      only these targets (default: all)
#
# A fuzz target is a libFuzzer program that its folder registers as the test "<target>_smoke";
# its seeds and options are taken from that test. The build is the asan preset's, in a tree of its
# own (build/fuzz, or $TARVIK_FUZZ_BUILD). New inputs stay in the build tree, so a
# later run goes on from there; an input that crashes, leaks or hangs a target is saved to
# <build>/findings/<target>/ and the target's output to <build>/logs/<target>.log.
# Exit status: 0 when nothing was found, 1 when a target found something, 2 when the command line
# is wrong or the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
}

seconds=60
runs=
while getopts "t:n:h" opt; do
  case $opt in
    t) seconds=$OPTARG; runs= ;;
    n) runs=$OPTARG; seconds= ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
if [[ -n $runs ]]; then
  [[ $runs =~ ^[1-9][0-9]{0,11}$ ]] || usage
  limit=(-runs="$runs")
else
  [[ $seconds =~ ^[1-9][0-9]{0,7}$ ]] || usage
  limit=(-max_total_time="$seconds")
fi
command -v jq >/dev/null || { echo "fuzz.sh: jq is needed (scripts/install-deps.sh installs it)" >&2; exit 2; }

build=${TARVIK_FUZZ_BUILD:-build/fuzz}
mkdir -p "$build"
cmake --preset asan -B "$build" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 2; }

mapfile -t known < <(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: \(.*_fuzzer\)_smoke$/\1/p')
targets=("$@")
((${#targets[@]})) || targets=("${known[@]}")
((${#targets[@]})) || { echo "fuzz.sh: no fuzz targets are registered" >&2; exit 2; }
for target in "${targets[@]}"; do
  printf '%s\n' "${known[@]}" | grep -qxF -- "$target" ||
    { echo "fuzz.sh: unknown target $target (known: ${known[*]})" >&2; exit 2; }
done
# The machine is shared: two jobs at most, and the targets run one at a time.
cmake --build "$build" --target "${targets[@]}" -j2 || exit 2

tests_json=$(ctest --test-dir "$build" --show-only=json-v1)
mkdir -p "$build/logs"
rows=()
found_any=0
for target in "${targets[@]}"; do
  mapfile -t command < <(jq -r --arg name "${target}_smoke" '.tests[] | select(.name == $name) | .command[]' <<<"$tests_json")
  # The smoke test's own bounds and artifact folder give way to this run's.
  args=()
  for arg in "${command[@]:1}"; do
    case $arg in -runs=* | -max_total_time=* | -artifact_prefix=*) ;; *) args+=("$arg") ;; esac
  done
  findings="$build/findings/$target"
  mkdir -p "$findings"
  log="$build/logs/$target.log"
  echo "== $target (${limit[*]})"
  status=0
  "${command[0]}" "${args[@]}" "${limit[@]}" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?

  # A target that fails early prints no coverage line; its row shows "?".
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  features=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  mapfile -t found < <(sed -n 's/.*Test unit written to //p' "$log")
  verdict=ok
  if ((status != 0 || ${#found[@]} > 0)); then
    found_any=1
    verdict="FOUND (exit $status; see $log)"
    ((${#found[@]} == 0)) || printf '   %s\n' "${found[@]}"
  fi
  rows+=("$(printf '%-22s %12s %8s %8s %9s  %s' "$target" "${executed:-?}" "${cov:-?}" "${features:-?}" "${#found[@]}" "$verdict")")
done

echo
printf '%-22s %12s %8s %8s %9s  %s\n' target runs cov ft findings result
printf '%s\n' "${rows[@]}"
exit "$found_any"
