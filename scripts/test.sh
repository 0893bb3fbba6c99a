#!/usr/bin/env bash
# The test command. Without arguments it installs the dependencies (as root), builds every tree
# from scratch and runs every stage: CI's entry and the README's.
#
#   scripts/test.sh                     every stage, every tree from scratch
#   scripts/test.sh [--keep] STAGE...   the stages named, in the order given
#   scripts/test.sh --keep              every stage, on the trees that are there
#   scripts/test.sh --list              the stages and what each runs
#
# Each tree is a preset of CMakePresets.json in build/PRESET. A tree is removed and built again
# the first time a run uses it, unless --keep is given: then it is configured and built on top of
# what is there. A stage builds what it takes from another tree itself (the windows stage builds
# the Linux tools it uses in build/test), so any stage can run alone. The dependency installer
# runs only as root; otherwise the script says that it skipped it. A failed stage is named.
set -euo pipefail
cd "$(dirname "$0")/.."

# The stages, in the order of a full run: the name, then what it runs. Adding a stage is a line
# here and a function stage_NAME below.
stages=(
  "tsan     the threaded code (links, runs, timers, simulated devices, run control) under ThreadSanitizer"
  "asan     everything under AddressSanitizer and UndefinedBehaviorSanitizer, with the fuzz targets' smoke runs"
  "linux    everything, built with the compiler the package is built with"
  "windows  the Windows programs cross-built with mingw-w64, their tests under wine, the wine HID guest"
)

jobs=$(nproc)

# --- what the stages share ----------------------------------------------------------------------

keep=0
declare -A prepared=()  # the trees this run has removed (or, with --keep, kept) already

# tree PRESET [TARGET...]: configures build/PRESET with its preset and builds the targets (all
# when none are named). Without --keep, the tree is removed first, once per run.
tree() {
  local preset=$1
  shift
  if [[ -z ${prepared[$preset]:-} ]]; then
    ((keep)) || rm -rf "build/$preset"
    prepared[$preset]=1
  fi
  cmake --preset "$preset" >"build/$preset.configure.log" 2>&1 || {
    cat "build/$preset.configure.log" >&2
    echo "test.sh: cannot configure build/$preset" >&2
    return 1
  }
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --build "build/$preset" -j"$jobs" "${targets[@]}"
}

# Commands the EXIT trap runs however the run ends (a stage adds its own clean-up here).
on_exit=()
current=
finish() {
  local status=$?
  local command
  for command in "${on_exit[@]}"; do
    eval "$command" || true
  done
  if ((status != 0)) && [[ -n $current ]]; then
    echo "test.sh: the $current stage FAILED (exit status $status)" >&2
  fi
  exit "$status"
}
trap finish EXIT

# --- the stages ---------------------------------------------------------------------------------

stage_tsan() {
  tree tsan
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j"$jobs"
}

# The fuzz targets' smoke runs are tests of this tree: a short bounded run over each seed corpus.
stage_asan() {
  tree asan
  QT_QPA_PLATFORM=offscreen ctest --test-dir build/asan --output-on-failure -j"$jobs"
}

stage_linux() {
  tree test
  QT_QPA_PLATFORM=offscreen ctest --test-dir build/test --output-on-failure -j"$jobs"
}

# The Windows programs and their tests under wine in a prefix of the build tree (test discovery
# runs them during the build already), and the zip and the installer made of them, installed, used
# and uninstalled there. Two tests at a time: wine's thread hand-overs are slow, and more would
# only make the timers' tests wait for the CPU. The prefix's wineserver is ended however the run
# ends. From the test tree: the device host plays the simulated serial device behind the prefix's
# COM9; tarvik-pack makes the vendor's key file and signed package that the packages ship; the wine
# HID stage's guest program plays boot loaders over uhid and USB for tarvik-flash.exe under wine in
# the QEMU guest (tests/kernel/windows). libsodium has no mingw package: it is built from Debian's
# source package first.
stage_windows() {
  tree test tarvik-pack tarvik-flash tarvik-pty-device-host tarvik_kernel_wine_guest
  on_exit+=('cmake/wine-run.sh "$PWD/build/windows/wine" --stop')
  scripts/build-mingw-libsodium.sh
  tests/integration/install/make_vendor_files.sh build/windows-vendor build/test/tools/tarvik-pack/tarvik-pack
  tree windows
  # The window's tests open dialogs, which under wine need an X display.
  xvfb-run -a -s "-screen 0 1024x768x24" ctest --test-dir build/windows --output-on-failure -j2
}

# --- the command line ---------------------------------------------------------------------------

names=()
for line in "${stages[@]}"; do
  names+=("${line%% *}")
done
usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  echo "stages: ${names[*]}" >&2
  exit 2
}

chosen=()
full=1
for argument in "$@"; do
  case $argument in
    --list)
      printf '%s\n' "${stages[@]}"
      exit 0
      ;;
    --keep) keep=1 ;;
    -h | --help) usage ;;
    -*)
      echo "test.sh: unknown option $argument" >&2
      usage
      ;;
    *)
      printf '%s\n' "${names[@]}" | grep -qxF -- "$argument" || {
        echo "test.sh: unknown stage '$argument' (scripts/test.sh --list names them)" >&2
        exit 2
      }
      chosen+=("$argument")
      full=0
      ;;
  esac
done
((!full)) || chosen=("${names[@]}")

if ((EUID == 0)); then
  scripts/install-deps.sh
else
  echo "test.sh: not root, so scripts/install-deps.sh is skipped: the packages it names must be installed already"
fi
mkdir -p build

# The QEMU guest stages (in the linux and windows stages) keep their work under /tmp, in a folder
# with a space in its name: a clone may lie anywhere, and the guests must see it and their work
# wherever it is (the wine stage's guest checks that it does).
guest_work=$(mktemp -d "/tmp/tarvik guest work.XXXXXX")
export TARVIK_GUEST_WORK=$guest_work
on_exit+=('rm -rf "$guest_work"')

started=$SECONDS
for current in "${chosen[@]}"; do
  echo "== test.sh: stage $current"
  stage_start=$SECONDS
  "stage_$current"
  echo "== test.sh: stage $current passed in $((SECONDS - stage_start)) s"
done
current=
echo "test.sh: ${chosen[*]} passed in $((SECONDS - started)) s"
