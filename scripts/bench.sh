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
cmake --preset bench -B "$build" >/dev/null || exit 1
cmake --build "$build" -j2 --target protocol_bench serial_line_bench hid_stream_bench package_load_bench \
  startup_bench tarvik-flash tarvik-pack tarvik-line tarvik-pty-device-host || exit 1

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
  note+=" $(per_byte "$(part 'tarvik::files::readFileCapped')") (zero-filling the buffer the file is read into),"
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

# A production line: tarvik-flash on the simulated platform, its HID boot loaders on 1 ms frames
# and its serial ports paced at the line speed, each upgrade timed by the tool's own log. First
# one HID device and one serial port alone, then 16 HID boot loaders (--parallel 16) and 8 serial
# ports at 1,000,000 bit/s (--port all) at once, in two processes started together.
echo "== production_line (load average $(cut -d' ' -f1-3 /proc/loadavg))"
line=$work/line
mkdir -p "$line"
flash=$build/tools/tarvik-flash/tarvik-flash
pack=$build/tools/tarvik-pack/tarvik-pack
random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
printf 'package-key = %s\ntail-mask = abc\nhandshake-multiplier = 0x%s\nhandshake-addend = 0x%s\n' \
  "$(random_hex 16)" "$(random_hex 2)" "$(random_hex 2)" >"$line/tarvik.key"
# 256 KiB of image each: four HID segments of 1023 reports (a segment holds at most 65535 bytes),
# one serial segment.
segments=()
for i in 0 1 2 3; do
  head -c 65472 /dev/urandom >"$line/seg$i.bin"
  segments+=("0x0${i}0000:$line/seg$i.bin")
done
head -c 261888 /dev/urandom >"$line/serial.bin"
# The upgrade with its log, under `times` for the process's CPU time (user and system, in the
# second line of its output).
flash_timed() {
  local name=$1
  shift
  (
    env TARVIK_PLATFORM=sim TARVIK_SIM_FAULT= XDG_CONFIG_HOME="$line/config" "$flash" --key "$line/tarvik.key" \
      --log "$line/$name.jsonl" "$@" >/dev/null 2>"$line/$name.err"
    echo "status $?"
    times
  ) >"$line/$name.times" 2>&1
}
# Upgrades, bytes, device-seconds and the span from the first start to the last end, from a log;
# then the CPU seconds from the times file.
line_figures() {
  awk -F'"' '
    function clock(t) {split(substr(t, 12, 12), p, ":"); return p[1] * 3600 + p[2] * 60 + p[3]}
    {
      for (i = 2; i < NF; i += 2) {
        if ($i == "start") s = clock($(i + 2)); if ($i == "end") e = clock($(i + 2))
        if ($i == "result") r = $(i + 2)
      }
      if (e < s) e += 86400
      match($0, /"seconds":[0-9.]+/); secs = substr($0, RSTART + 10, RLENGTH - 10)
      match($0, /"bytesWritten":[0-9]+/); bytes = substr($0, RSTART + 15, RLENGTH - 15)
      if (r == "passed") {n++; total += bytes; device += secs}
      if (first == "" || s < first) first = s
      if (last == "" || e > last) last = e
    }
    END {printf "%d %d %.3f %.3f\n", n, total, device, last - first}' "$line/$1.jsonl"
  awk '/^status/ {next} NF == 2 && ++row == 2 {
    split($1, u, /[ms]/); split($2, k, /[ms]/); printf "%.3f\n", u[1] * 60 + u[2] + k[1] * 60 + k[2]}' \
    "$line/$1.times"
}
if "$pack" build --key "$line/tarvik.key" -o "$line/hid.gini" --hid 1234:5678 "${segments[@]}" >/dev/null &&
  "$pack" build --key "$line/tarvik.key" -o "$line/serial.gini" --serial 115200 "0x08000000:$line/serial.bin" \
    >/dev/null; then
  serial_args=(--port all --speed 1000000 "$line/serial.gini")
  TARVIK_SIM_DEVICES=1 flash_timed hid1 "$line/hid.gini"
  TARVIK_SIM_PORTS=1 flash_timed serial1 "${serial_args[@]}"
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  TARVIK_SIM_DEVICES=16 flash_timed hid16 --parallel 16 "$line/hid.gini" &
  TARVIK_SIM_PORTS=8 flash_timed serial8 "${serial_args[@]}" &
  wait
  ok=1
  for name in hid1 serial1 hid16 serial8; do
    if ! grep -q '^status 0' "$line/$name.times"; then
      echo "production_line: $name failed:" >&2
      cat "$line/$name.err" >&2
      ok=0
    fi
  done
  if ((ok)); then
    out=$work/production_line.out
    {
      line_figures hid1
      line_figures serial1
      line_figures hid16
      line_figures serial8
    } | awk -v load="$load_before" '
      NR % 2 == 1 {split($0, f, " "); n[NR] = f[1]; bytes[NR] = f[2]; dev[NR] = f[3]; span[NR] = f[4]; next}
      {cpu[NR - 1] = $1}
      END {
        # Rows 1, 3, 5, 7: one HID device, one serial port, 16 HID devices, 8 serial ports.
        single_hid = bytes[1] / dev[1]; single_serial = bytes[3] / dev[3]
        all_hid = bytes[5] / span[5]; all_serial = bytes[7] / span[7]
        r = all_hid / (16 * single_hid)
        printf "| Production line, 16 HID boot loaders on 1 ms frames at once (tarvik-flash --parallel 16, simulated): aggregate data rate | %.0f B/s (%d upgrades) | 16 x one device alone %.0f B/s | %.3f | >= 0.95 | %s |\n",
          all_hid, n[5], 16 * single_hid, r, (r >= 0.95) ? "yes" : "**no**"
        r = all_serial / (8 * single_serial)
        printf "| Production line, 8 serial ports at 1000000 bit/s at once, beside the 16 HID (tarvik-flash --port all, simulated): aggregate data rate | %.0f B/s (%d upgrades) | 8 x one port alone %.0f B/s | %.3f | >= 0.95 | %s |\n",
          all_serial, n[7], 8 * single_serial, r, (r >= 0.95) ? "yes" : "**no**"
        r = cpu[5] / dev[5]
        printf "| Production line, the HID process'"'"'s CPU time per device-second (16 at once; simulated devices included) | %.2f %% of one core | one device alone %.2f %% | | < 5 %% | %s |\n",
          100 * r, 100 * cpu[1] / dev[1], (r < 0.05) ? "yes" : "**no**"
        printf "- Production line (load average before the concurrent part: %s): one HID upgrade of 256 KiB alone %.2f s (%.3f of the 64000 B/s that one 64-byte report per frame carries, handshake and segment frames included), 16 at once %.2f s from the first start to the last end (%.1f device-seconds, %.2f s of CPU); one serial upgrade alone %.2f s (EnterBoot, wake bytes and handshake at 4800 bit/s included), 8 at once %.2f s (%.1f device-seconds, %.2f s of CPU, %.2f %% of one core per device-second; %.2f %% alone). The CPU times are whole processes: start-up, package load and the simulated devices are in them.\n",
          load, dev[1], single_hid / 64000, span[5], dev[5], cpu[5], dev[3], span[7], dev[7], cpu[7], 100 * cpu[7] / dev[7], 100 * cpu[3] / dev[3]
      }' >"$out"
    cat "$out"
    grep '^| ' "$out" >>"$rows"
    grep '^- ' "$out" >>"$notes"
  else
    echo "| production_line | **failed** (see the script's output) | | | | |" >>"$rows"
    failed=1
  fi
else
  echo "| production_line (packages) | **failed** (see the script's output) | | | | |" >>"$rows"
  failed=1
fi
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
  scripts/build-mingw-libsodium.sh >/dev/null &&
    cmake --preset bench-windows -B "$winbuild" >/dev/null &&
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

# The record store: push, query and report over a million records on both engines.
source scripts/bench-records.sh
records_bench || failed=1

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
