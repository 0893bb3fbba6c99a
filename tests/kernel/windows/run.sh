#!/usr/bin/env bash
# The Windows HID stage of the real-kernel test: boots Debian's kernel in QEMU with the host's own
# userland as its root (shared read-only over virtio-9p, with tmpfs where the guest writes), starts
# udevd and one wineserver there, and runs the guest program of the Linux build, which plays boot
# loaders over uhid and over a FunctionFS gadget under usbhid and upgrades them with
# tarvik-flash.exe under wine (see wine_guest_test.cpp for the cases).
#
#   tests/kernel/windows/run.sh <tarvik-flash.exe> <linux-build-dir> <work-dir>
#
# The kernel comes from tests/kernel/run.sh's cache; Debian's udev package is fetched once into
# the same cache (apt-get download, dpkg-deb -x; nothing is installed on the host). The wine prefix
# is made on the host once per wine version (in about 15 s; inside the guest it would take minutes)
# with wine's hidraw bus switched on, its DLLs packed as links to the host's own, and kept in
# <work-dir>. Exit status: 0 passed, 1 failed (with the reason), 77 skipped because QEMU, the
# Windows program or the kernel package cannot be had on this machine.
# TARVIK_WINE_STAGE_LIMIT sets how many seconds the guest may take before it counts as hung.
# TARVIK_GUEST_WORK, when set, is the folder whose wine-hid folder is the work folder instead.
# Any of the folders may lie anywhere, /tmp and /run included, and have spaces in their names.
set -euo pipefail

SKIP=77
say() { printf 'wine-stage: %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }
skip() { say "SKIPPED: $*"; exit "$SKIP"; }

(($# == 3)) || { echo "usage: $0 <tarvik-flash.exe> <linux-build-dir> <work-dir>" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)
exe=$1
linux_build=$2
work=${TARVIK_GUEST_WORK:+$TARVIK_GUEST_WORK/wine-hid}
work=$(mkdir -p "${work:-$3}" && cd "${work:-$3}" && pwd)
cache="$repo/build/kernel-cache"
# A hang guard, not a performance bound: a healthy run takes a fraction of it.
guest_limit=${TARVIK_WINE_STAGE_LIMIT:-1200}
start=$SECONDS

# --- what the stage needs -----------------------------------------------------------------------
command -v qemu-system-x86_64 >/dev/null ||
    skip "qemu-system-x86_64 is missing (package qemu-system-x86; scripts/install-deps.sh installs it)"
[[ -f $exe ]] || skip "the Windows build has no $exe"
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
export WINELOADER=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
for tool in "$WINELOADER" "$WINESERVER"; do
    [[ -x $tool ]] || fail "$tool is missing (package wine64; scripts/install-deps.sh installs it)"
done
for tool in apt-get dpkg-deb dpkg-query cpio tar flock timeout; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done
[[ -d $linux_build ]] || fail "the Linux build $linux_build does not exist"
linux_build=$(cd "$linux_build" && pwd)
tools_file="$linux_build/tarvik-wine-guest-tools.path"
[[ -f $tools_file ]] || fail "the Linux build $linux_build has no wine guest program (configure and build it first)"
{ read -r guest_program; read -r linux_flash; read -r pack_tool; } <"$tools_file"
for tool in "$guest_program" "$linux_flash" "$pack_tool"; do
    [[ -x $tool ]] || fail "$tool is not built (cmake --build $linux_build)"
done

# --- the kernel, from the Linux test's cache ----------------------------------------------------
set +e
kernel_said=$("$here/../run.sh" --kernel-dir "$linux_build")
kernel_status=$?
set -e
((kernel_status == SKIP)) && skip "no kernel: $(tail -n 1 <<<"$kernel_said")"
((kernel_status == 0)) || fail "cannot prepare the kernel: $kernel_said"
kernel=$(tail -n 1 <<<"$kernel_said")
[[ -f $kernel/vmlinux ]] || fail "no kernel in $kernel"

# --- udevd, from Debian's package (winebus hears of devices only through udevd) -----------------
mkdir -p "$cache"
exec 9>"$cache/.udev-lock"
flock 9
# Of the installed systemd's version: udevd links the systemd library of that version.
udev_version=$(dpkg-query -W -f '${Version}' systemd 2>/dev/null) ||
    fail "systemd is not installed: udevd needs its library"
udev_root="$cache/udev-$udev_version"
if [[ ! -d $udev_root ]]; then
    say "fetching udev $udev_version"
    tmp="$udev_root.tmp"
    rm -rf "$tmp"
    mkdir -p "$tmp/deb"
    # apt drops to its own user for downloads; give it the folder rather than run unsandboxed.
    if ((EUID == 0)) && id _apt >/dev/null 2>&1; then chown _apt "$tmp/deb"; fi
    if ! (cd "$tmp/deb" && apt-get download -q "udev=$udev_version") >"$tmp/download.log" 2>&1; then
        cat "$tmp/download.log"
        rm -rf "$tmp"
        skip "cannot download udev $udev_version (no network or no package mirror reachable)"
    fi
    dpkg-deb -x "$tmp"/deb/*.deb "$tmp/root" || fail "dpkg-deb cannot unpack the udev package"
    mv "$tmp/root" "$udev_root"
    rm -rf "$tmp"
fi
flock -u 9
# One program: as systemd-udevd it is the daemon (the guest links that name to it).
udevadm="$udev_root/bin/udevadm"
[[ -x $udevadm ]] || udevadm="$udev_root/usr/bin/udevadm"
[[ -x $udevadm ]] || fail "the udev package in $udev_root holds no udevadm"

# --- the wine prefix, made here and unpacked in the guest ---------------------------------------
wine_version=$(dpkg-query -W -f '${Version}' wine64)
prefix_tar="$work/prefix.tar"
if [[ $(cat "$work/prefix.version" 2>/dev/null) != "$wine_version" || ! -f $prefix_tar ]]; then
    say "making the wine prefix"
    rm -f "$prefix_tar" "$work/prefix.version"
    made="$work/prefix-made"
    rm -rf "$made"
    mkdir -p "$made"
    (
        export WINEPREFIX="$made/prefix" WINEARCH=win64 WINEDEBUG=-all
        export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
        trap '"$WINESERVER" -k 2>/dev/null || true' EXIT
        "$WINELOADER" wineboot --init >"$made/wineboot.log" 2>&1 9>&- || {
            cat "$made/wineboot.log"
            exit 1
        }
        # wine 8.0's bus driver starts its udev bus (hidraw) only with SDL switched off.
        "$WINELOADER" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD \
            /d 0 /f >/dev/null 2>&1 9>&- || exit 1
        "$WINESERVER" -w
    ) || fail "cannot make the wine prefix"
    # The prefix's copies of wine's own DLLs become links to them: the guest sees the host's files.
    dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
    while IFS= read -r -d '' file; do
        original="$dlls/$(basename "$file")"
        if [[ -f $original ]] && cmp -s "$file" "$original"; then
            ln -sf "$original" "$file"
        fi
    done < <(find "$made/prefix/drive_c/windows" -type f -print0)
    tar -C "$made" -cf "$prefix_tar" prefix || fail "cannot pack the wine prefix"
    rm -rf "$made"
    echo "$wine_version" >"$work/prefix.version"
fi

# --- the lab: a key of the test's own (the guest's models use its handshake values) and a package
# over a random image ----------------------------------------------------------------------------
lab="$work/lab"
rm -rf "$lab"
mkdir -p "$lab"
{
    echo "package-key = $(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
    echo "tail-mask = WIN"
    echo "handshake-multiplier = 0x1D0B"
    echo "handshake-addend = 0x7A31"
} >"$lab/tarvik.key"
head -c 5000 /dev/urandom >"$lab/image.bin"
"$pack_tool" build --key "$lab/tarvik.key" -o "$lab/hid.gini" --title "Lab (HID)" --hid 4d3a:0b1c \
    0x08000000:"$lab/image.bin" >/dev/null || fail "tarvik-pack cannot build the lab's package"
cat >"$work/stage.env" <<EOF
udevadm='$udevadm'
prefix_tar='$prefix_tar'
exe='$exe'
guest_program='$guest_program'
export TARVIK_WINE_LAB='$lab'
export TARVIK_LINUX_FLASH='$linux_flash'
EOF

# --- the initramfs: modules, and the switch to the host's root ----------------------------------
root="$work/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,newroot,host,lib/modules}
cp /bin/busybox "$root/bin/busybox"
for applet in sh mount umount insmod mkdir switch_root poweroff sync cat cut; do ln -s busybox "$root/bin/$applet"; done
install -m 755 "$here/guest_init.sh" "$root/init"
# The stage's init and folder, then the folders the guest's own tmpfs on /tmp and /run would hide:
# one a line, so that any name but one with a newline gets through (the kernel's command line
# splits at spaces).
{
    printf '%s\n' "$here/guest_stage.sh" "$work"
    for dir in "$repo" "$work" "$linux_build" "$(dirname "$exe")" "$udev_root"; do
        case "$dir/" in /tmp/* | /run/*) printf '%s\n' "$dir" ;; esac
    done
} >"$root/stage.paths"
cp "$kernel"/modules/*.ko "$root/lib/modules/"
cp "$kernel/modules.order" "$root/modules.order"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio" ||
    fail "cannot build the initramfs"

# --- the boot -----------------------------------------------------------------------------------
kernel_log="$work/kernel.log"
guest_log="$work/guest.log"
rm -f "$kernel_log" "$guest_log"
boot_start=$SECONDS
# -cpu max without SMAP: with it, TCG faults wine's return to user mode and the kernel kills wine.
# no_timer_check: see tests/kernel/run.sh.
set +e
timeout -k 5 "$guest_limit" qemu-system-x86_64 \
    -nodefaults -no-user-config -display none -no-reboot \
    -m 1536 -smp 2 -cpu max,-smap \
    -kernel "$kernel/vmlinux" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 loglevel=5 rdinit=/init no_timer_check" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -serial "file:$kernel_log" -serial "file:$guest_log" \
    >"$work/qemu.log" 2>&1
qemu_status=$?
set -e
boot_seconds=$((SECONDS - boot_start))

tr -d '\r' <"$guest_log" >"$guest_log.txt" 2>/dev/null || true
cat "$guest_log.txt"
if grep -qx '@@ guest passed @@' "$guest_log.txt"; then
    # Indicative figures under TCG, for docs/PERFORMANCE.md.
    sed -n 's/^@@ measured \(.*\) @@$/wine-stage: measured \1/p' "$guest_log.txt"
    say "passed (guest ${boot_seconds} s, whole stage $((SECONDS - start)) s)"
    exit 0
fi
say "kernel console (last lines of $kernel_log):"
tr -d '\r' <"$kernel_log" | tail -n 40
[[ -s "$work/qemu.log" ]] && { say "qemu said:"; cat "$work/qemu.log"; }
reason=$(sed -n 's/^@@ guest failed: \(.*\) @@$/\1/p' "$guest_log.txt" | head -n 1)
failed_checks=$(sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p' "$guest_log.txt" | paste -sd, - | sed 's/,/, /g')
[[ -n "$failed_checks" ]] && fail "failed checks: $failed_checks (details above)"
[[ -n "$reason" ]] && fail "$reason"
if ((qemu_status == 124 || qemu_status == 137)); then
    last_check=$(sed -n 's/^\[ RUN      \] //p' "$guest_log.txt" | tail -n 1)
    fail "the guest did not finish within $guest_limit s${last_check:+; the last check started was $last_check}"
fi
fail "the guest stopped without a result (QEMU status $qemu_status); see the kernel console above"
