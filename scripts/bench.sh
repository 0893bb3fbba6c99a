#!/usr/bin/env bash
# Builds the benchmarks in a Release configuration, runs every one of them and prints one table:
# each figure beside what it is compared with and its goal. The same table, with the notes the
# benchmarks print and the machine's load, replaces the part of docs/PERFORMANCE.md between its
# "bench:begin" and "bench:end" markers; the text around them is kept.
#
# Benchmarks report, they never fail: a missed goal is marked in the table, and the script's exit
# status says only whether every benchmark ran. The benchmarks are not part of the test command.
#
#   scripts/bench.sh [BUILD_DIR]     (default build/bench)
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
doc=docs/PERFORMANCE.md
started=$SECONDS
work=$(mktemp -d /tmp/tarvik-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== building the benchmarks (Release) in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_BENCH=ON >/dev/null || exit 1
cmake --build "$build" -j2 --target protocol_bench serial_line_bench hid_stream_bench package_load_bench \
  startup_bench tarvik-flash tarvik-pack tarvik-pty-device-host || exit 1

bench=$build/tests/bench
rows=$work/rows
notes=$work/notes
: >"$rows"
: >"$notes"
failed=0

# Runs one benchmark program: its "| " lines are table rows, its "- " lines notes.
run() {
  local name=$1
  shift
  echo "== $name (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  local out=$work/$name.out
  if ! "$@" >"$out" 2>"$work/$name.err"; then
    echo "$name failed:" >&2
    cat "$work/$name.err" >&2
    echo "| $name | **failed** (see the script's output) | | | | |" >>"$rows"
    failed=1
  fi
  cat "$out"
  grep '^| ' "$out" >>"$rows"
  grep '^- ' "$out" >>"$notes"
}

run serial_line "$bench/serial_line/serial_line_bench"
run hid_stream "$bench/hid_stream/hid_stream_bench"

# Package load: instructions per byte under callgrind (only the load is counted), then wall time.
echo "== package_load (load average $(cut -d' ' -f1-3 /proc/loadavg))"
package=$bench/package_load/package_load_bench
mkdir -p "$work/package"
if "$package" make "$work/package" &&
  valgrind --tool=callgrind --toggle-collect='tarvik::loadPackage(*' --callgrind-out-file="$work/package.cg" \
    "$package" once "$work/package" >/dev/null 2>"$work/package.err"; then
  size=$(stat -c %s "$work/package/bench.gini")
  total=$(awk '/^summary:/ {print $2}' "$work/package.cg")
  annotated=$(callgrind_annotate --inclusive=yes --threshold=100 "$work/package.cg" 2>/dev/null)
  # The inclusive count of the first line that names `function`.
  part() { echo "$annotated" | grep -m1 "$1" | awk '{gsub(",", "", $1); print $1}'; }
  per_byte() { awk -v n="${1:-0}" -v s="$size" 'BEGIN {printf "%.2f", n / s}'; }
  ipb=$(per_byte "$total")
  met=$(awk -v x="$ipb" 'BEGIN {print (x <= 6) ? "yes" : "**no**"}')
  row="| Package load, 16 MiB: instructions per byte (callgrind, the whole load) | $ipb | | | <= 6 | $met |"
  note="- Package load instructions per byte: deciphering $(per_byte "$(part 'tarvik::tea::decipher')"), reading"
  note+=" $(per_byte "$(part 'tarvik::detail::readFileCapped')") (zero-filling the buffer the file is read into),"
  note+=" parsing $(per_byte "$(part 'tarvik::parsePackage')") (copying the image out of it)."
  echo "$row"
  echo "$note"
  echo "$row" >>"$rows"
  echo "$note" >>"$notes"
else
  cat "$work/package.err" >&2
  echo "| package_load (callgrind) | **failed** (see the script's output) | | | | |" >>"$rows"
  failed=1
fi
run package_load "$package" time "$work/package"

run startup "$bench/startup/startup_bench"

# The serial reaction of tarvik-flash on Linux and of tarvik-flash.exe under wine, both seen from
# the simulated device behind a pty (the device host's --reactions): from an answer written to the
# master to the next frame readable there. That takes in both pty crossings and the device's own
# wake-up, the same for both; only the program between them differs. The Windows programs are
# cross-built (Release) in "$build-windows" and run in a wine prefix of their own behind its COM9;
# without mingw-w64 and wine the Windows row says so.
windows_serial_reaction() {
  echo "== serial reaction, Linux and Windows under wine (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  local dir=$work/reaction host=$build/tests/support/tarvik-pty-device-host
  local winbuild=$build-windows
  local state
  state=$(realpath -m "$winbuild/wine")  # wine takes only an absolute prefix
  local rate=1000000 rounds=3
  mkdir -p "$dir"
  sed -e 's/^handshake-multiplier *=.*/handshake-multiplier = 0/' -e 's/^handshake-addend *=.*/handshake-addend = 0/' \
    tests/unit/package/fixtures/test.key >"$dir/device.key"
  head -c $((256 * 1024)) /dev/urandom >"$dir/app.bin"
  "$build/tools/tarvik-pack/tarvik-pack" build --key "$dir/device.key" -o "$dir/bench.gini" --title reaction \
    --serial 115200 "0x0800:$dir/app.bin" >/dev/null || return 1
  # Percentiles of the microseconds in the files given: "p50 p99 max count".
  percentiles() { cat "$@" | sort -n | awk '{v[NR] = $1} END {printf "%d %d %d %d", v[int(NR * 0.5 + 0.5)], v[int(NR * 0.99 + 0.5)], v[NR], NR}'; }
  # Upgrades the device host's device `rounds` times with the command after the pty's link name.
  upgrade() {
    local name=$1 link=$2
    shift 2
    for ((i = 1; i <= rounds; i++)); do
      "$host" --reactions "$dir/$name.$i" "$link" "$@" >"$dir/$name.out" 2>"$dir/$name.err" || {
        cat "$dir/$name.err" >&2
        return 1
      }
    done
  }
  local linux
  if ! upgrade linux "$dir/tty" "$build/tools/tarvik-flash/tarvik-flash" --key "$dir/device.key" --port "$dir/tty" \
    --speed $rate --json "$dir/bench.gini"; then
    echo "| Serial reaction, tarvik-flash (Linux) | **failed** (see the script's output) | | | | |" >>"$rows"
    return 1
  fi
  linux=($(percentiles "$dir"/linux.*))
  local what="Serial reaction seen from the device behind a pty (answer written -> next frame readable), $rate bit/s"
  echo "| $what, tarvik-flash (Linux), ${linux[3]} answers of $rounds upgrades | p50 ${linux[0]} us, p99 ${linux[1]} us, max ${linux[2]} us | | | (reported) | |" | tee -a "$rows"
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || [[ ! -x /usr/lib/wine/wine64 ]]; then
    echo "| $what, tarvik-flash.exe under wine | not measured: no mingw-w64 or wine | | | | |" | tee -a "$rows"
    return 0
  fi
  scripts/build-mingw-libsodium.sh build/mingw-libsodium >/dev/null &&
    cmake -S . -B "$winbuild" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
      -DTARVIK_SODIUM_PREFIX="$PWD/build/mingw-libsodium/prefix" >/dev/null &&
    cmake --build "$winbuild" -j2 --target tarvik-flash >/dev/null || return 1
  # The prefix, and its dosdevices folder for COM9, exist after a first program.
  cmake/wine-run.sh "$state" wineboot || return 1
  local status=0
  upgrade windows "$state/prefix/dosdevices/com9" cmake/wine-run.sh "$state" "$winbuild/tools/tarvik-flash/tarvik-flash.exe" \
    --key "$dir/device.key" --port COM9 --speed $rate --json "$dir/bench.gini" || status=1
  cmake/wine-run.sh "$state" --stop
  if ((status != 0)); then
    echo "| $what, tarvik-flash.exe under wine | **failed** (see the script's output) | | | | |" >>"$rows"
    return 1
  fi
  local windows=($(percentiles "$dir"/windows.*))
  local ratio
  ratio=$(awk -v w="${windows[0]}" -v l="${linux[0]}" 'BEGIN {printf "%.1fx", w / (l > 0 ? l : 1)}')
  echo "| $what, tarvik-flash.exe under wine 8, ${windows[3]} answers of $rounds upgrades | p50 ${windows[0]} us, p99 ${windows[1]} us, max ${windows[2]} us | Linux p50 ${linux[0]} us | $ratio | (reported) | |" | tee -a "$rows"
}
windows_serial_reaction || failed=1

# The runs' own cost per step, with links that complete at once.
echo "== protocol_bench (load average $(cut -d' ' -f1-3 /proc/loadavg))"
if "$bench/protocol/protocol_bench" --benchmark_min_time=0.5 --benchmark_format=json >"$work/protocol.json" \
  2>"$work/protocol.err"; then
  # Both benchmarks report nanoseconds per iteration: one data report, or one block.
  note=$(awk -F'[:,]' '/"name"/ {name = $2} /"real_time"/ {t[name] = $2 + 0}
    END {
      for (n in t) {if (n ~ /HidDataReport/) h = t[n]; if (n ~ /SerialBlock/) s = t[n]}
      printf "- The runs'"'"' own work per step (protocol_bench, links that complete at once): "
      printf "%.0f ns per HID data report, %.0f ns per serial block of 1792 bytes.", h, s
    }' \
    "$work/protocol.json")
  echo "$note"
  echo "$note" >>"$notes"
else
  cat "$work/protocol.err" >&2
  failed=1
fi

elapsed=$((SECONDS - started))
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- src tests 2>/dev/null || commit+=" (with uncommitted changes)"
{
  echo "<!-- bench:begin: written by scripts/bench.sh; edit outside the markers -->"
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') at commit $commit on $(nproc) cores"
  echo "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r)), Release build;"
  echo "the script took ${elapsed} s. Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| Measurement | Result | Compared with | Ratio | Goal | Met |"
  echo "|---|---|---|---|---|---|"
  cat "$rows"
  echo
  cat "$notes"
  echo "<!-- bench:end -->"
} >"$work/section"

echo
sed -n '/^| Measurement/,/^$/p' "$work/section"

if [[ -f $doc ]] && grep -q '^<!-- bench:begin' "$doc" && grep -q '^<!-- bench:end' "$doc"; then
  awk -v section="$work/section" '
    /^<!-- bench:begin/ {while ((getline line < section) > 0) print line; skipping = 1; next}
    /^<!-- bench:end/ {skipping = 0; next}
    !skipping {print}' "$doc" >"$work/doc"
else
  { echo "# Performance"; echo; cat "$work/section"; } >"$work/doc"
fi
cp "$work/doc" "$doc"
echo "wrote $doc in ${elapsed} s"
exit $failed
