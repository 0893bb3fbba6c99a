#!/usr/bin/env bash
# The real-kernel test: boots Debian's own kernel in QEMU with an initramfs that holds the guest
# test program (uhid devices, and the USB lab: gadgets on dummy_hcd that the real tarvik-flash
# upgrades), and reports what the program found.
#
#   tests/kernel/run.sh <build-dir>
#   tests/kernel/run.sh --kernel-dir <build-dir>   (prepares the kernel only and prints its folder,
#                                                   for the wine stage in tests/kernel/windows)
#
# Builds the guest program in <build-dir> (configuring it first if needed, with the test preset), fetches the kernel
# package once into build/kernel-cache (apt-get download, dpkg-deb -x; nothing is installed on the
# host), builds the initramfs with busybox-static, boots it and decides by the result line that
# the guest writes on its second serial port. Exit status: 0 passed, 1 failed (with the reason),
# 77 skipped because the kernel package cannot be had on this machine (no network).
# TARVIK_KERNEL_TEST_LIMIT sets how many seconds the guest may take before it counts as hung.
# TARVIK_GUEST_WORK, when set, is the folder whose kernel-test folder is the work folder instead of
# <build-dir>/kernel-test. Any of the folders may lie anywhere and have spaces in their names.
set -euo pipefail

SKIP=77
say() { printf 'kernel-test: %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }
skip() { say "SKIPPED: $*"; exit "$SKIP"; }

kernel_only=
if [[ ${1:-} == --kernel-dir ]]; then
    kernel_only=1
    shift
fi
(($# == 1)) || { echo "usage: $0 [--kernel-dir] <build-dir>" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(mkdir -p "$1" && cd "$1" && pwd)
cache="$repo/build/kernel-cache"
work=${TARVIK_GUEST_WORK:+$TARVIK_GUEST_WORK/kernel-test}
work=${work:-$build/kernel-test}
# A hang guard, not a performance bound: a healthy run takes a small fraction of it.
guest_limit=${TARVIK_KERNEL_TEST_LIMIT:-120}
start=$SECONDS

# --- tools -------------------------------------------------------------------------------------
for tool in qemu-system-x86_64 cpio dpkg-deb xz objcopy flock timeout; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
[[ -x /bin/busybox ]] && ! ldd /bin/busybox >/dev/null 2>&1 ||
    fail "a static /bin/busybox is missing (package busybox-static; scripts/install-deps.sh installs it)"

# --- the guest program -------------------------------------------------------------------------
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    (cd "$repo" && cmake --preset test -B "$build") >/dev/null || fail "cannot configure $build"
fi
# The USB lab's tools exist in every build that has the Linux platform; see CMakeLists.txt.
lab_targets=()
[[ -f "$build/tarvik-kernel-lab-tools.path" ]] && lab_targets=(tarvik-flash tarvik-pack)
cmake --build "$build" --target tarvik_kernel_guest_test "${lab_targets[@]}" -j2 \
    >"$build/kernel-test-build.log" 2>&1 || {
    tail -n 40 "$build/kernel-test-build.log"
    fail "cannot build the guest test program (log: $build/kernel-test-build.log)"
}
program=$(cat "$build/tarvik-kernel-guest-test.path" 2>/dev/null) || program=
[[ -x "$program" ]] || fail "the guest test program is not where CMake said ($program)"
flash_tool= pack_tool=
if ((${#lab_targets[@]})); then
    { read -r flash_tool; read -r pack_tool; } <"$build/tarvik-kernel-lab-tools.path"
    [[ -x "$flash_tool" && -x "$pack_tool" ]] || fail "the USB lab's tools are not where CMake said"
fi

# --- the kernel --------------------------------------------------------------------------------
# The modules the guest loads; their dependencies are added from each module's .modinfo.
# 9p and virtio_pci: the wine stage shares the host's root with its guest.
wanted_modules=(hid uhid hid-generic dummy_hcd libcomposite usb_f_fs usbhid cdc-acm virtio_pci 9pnet_virtio 9p)

current_kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}

download() {
    (cd "$2" && apt-get download -q "$1") >"$2/download.log" 2>&1
}

refresh_package_lists() {
    ((EUID == 0)) && apt-get update -q >/dev/null 2>&1 || true
}

# Prints the module names that a .ko depends on.
module_depends() {
    objcopy -O binary --only-section=.modinfo "$1" /dev/stdout 2>/dev/null |
        tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' '\n' | sed '/^$/d'
}

# Fills "$1" (a fresh folder) with vmlinux, the wanted modules and modules.order.
prepare_kernel() {
    local package=$1 dest=$2 tmp deb vmlinuz offset
    tmp="$dest.tmp"
    rm -rf "$tmp"
    mkdir -p "$tmp/deb"
    # apt drops to its own user for downloads; give it the folder rather than run unsandboxed.
    if ((EUID == 0)) && id _apt >/dev/null 2>&1; then chown _apt "$tmp/deb"; fi
    if ! download "$package" "$tmp/deb"; then
        # Stale package lists name versions the mirror no longer has.
        refresh_package_lists
        if ! download "$package" "$tmp/deb"; then
            cat "$tmp/deb/download.log"
            rm -rf "$tmp"
            skip "cannot download $package (no network or no package mirror reachable)"
        fi
    fi
    deb=$(ls "$tmp"/deb/*.deb)
    dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb cannot unpack $deb"
    vmlinuz=$(ls "$tmp"/root/boot/vmlinuz-*)
    # The bzImage carries the kernel as one xz stream; booting the ELF inside (PVH) saves the
    # guest seconds of decompression under software emulation on every run.
    offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)
    [[ -n "$offset" ]] || fail "no xz payload in $vmlinuz"
    # xz stops at the end of its stream; what follows it in the file is not its business.
    xz -dc --single-stream < <(tail -c "+$((offset + 1))" "$vmlinuz") >"$tmp/vmlinux" 2>/dev/null ||
        fail "cannot decompress the kernel in $vmlinuz"
    [[ $(head -c 4 "$tmp/vmlinux" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]] ||
        fail "the payload of $vmlinuz is not an ELF kernel"
    grep -q '^CONFIG_PVH=y' "$tmp"/root/boot/config-* || fail "$package was built without PVH boot"

    local -A path_of=() done_mod=()
    local ko name order=()
    while IFS= read -r ko; do
        name=${ko##*/}
        name=${name%.ko}
        path_of[$name]=$ko
        path_of[${name//-/_}]=$ko
    done < <(find "$tmp/root/lib/modules" -name '*.ko')
    visit() {
        local m=${1//-/_} dep
        [[ -n "${done_mod[$m]:-}" ]] && return 0
        [[ -n "${path_of[$m]:-}" ]] || fail "module $1 is not in $package"
        done_mod[$m]=1
        for dep in $(module_depends "${path_of[$m]}"); do visit "$dep"; done
        order+=("$m")
    }
    for name in "${wanted_modules[@]}"; do visit "$name"; done
    mkdir -p "$tmp/modules"
    for name in "${order[@]}"; do
        cp "${path_of[$name]}" "$tmp/modules/$name.ko"
        echo "$name.ko" >>"$tmp/modules.order"
    done
    echo "${wanted_modules[*]}" >"$tmp/wanted"
    rm -rf "$tmp/deb" "$tmp/root"
    mv "$tmp" "$dest"
}

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
package=$(current_kernel_package)
if [[ -z "$package" ]]; then
    refresh_package_lists
    package=$(current_kernel_package)
fi
if [[ -z "$package" ]]; then
    # Without package lists, a kernel fetched earlier still serves.
    package=$(find "$cache" -mindepth 1 -maxdepth 1 -name 'linux-image-*' ! -name '*.tmp' -printf '%f\n' |
        sort -V | tail -n 1)
    [[ -n "$package" ]] ||
        skip "no kernel package known to apt (apt-cache depends linux-image-amd64 is empty; no network?)"
fi
kernel="$cache/$package"
# A kernel prepared for other modules is prepared again.
if [[ -f "$kernel/vmlinux" && "$(cat "$kernel/wanted" 2>/dev/null)" != "${wanted_modules[*]}" ]]; then
    rm -rf "$kernel"
fi
if [[ ! -f "$kernel/vmlinux" ]]; then
    say "fetching $package"
    prepare_kernel "$package" "$kernel"
    # Kernels of earlier ABIs are of no further use.
    find "$cache" -mindepth 1 -maxdepth 1 -name 'linux-image-*' ! -name "$package" -exec rm -rf {} +
fi
flock -u 9
if [[ -n $kernel_only ]]; then
    echo "$kernel"
    exit 0
fi

# --- the initramfs -----------------------------------------------------------------------------
rm -rf "$work"
root="$work/initramfs"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules}
cp /bin/busybox "$root/bin/busybox"
for applet in sh mount insmod poweroff cut sync cat; do ln -s busybox "$root/bin/$applet"; done
install -m 755 "$here/guest_init.sh" "$root/init"
cp "$here/sanitizer-suppressions.txt" "$root/"
cp "$kernel"/modules/*.ko "$root/lib/modules/"
cp "$kernel/modules.order" "$root/modules.order"
cp "$program" "$root/tarvik-kernel-test"
# A program's shared libraries, at the paths its loader looks for them.
copy_libraries() {
    local libraries lib
    libraries=$(ldd "$1" 2>&1) || true
    if grep -q 'not found' <<<"$libraries"; then
        fail "libraries of $1 are missing on the host: $(grep 'not found' <<<"$libraries" | tr -s ' \t\n' ' ')"
    fi
    while IFS= read -r lib; do
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$lib" "$root$lib"
    done < <(grep -o '/[^ ]*' <<<"$libraries" | sort -u)
}
copy_libraries "$program"
if [[ -n "$flash_tool" ]]; then
    # The lab: tarvik-flash with a key of the test's own (the handshake values are the ones the
    # guest's device models use) and one package per link over a random image.
    lab="$root/lab"
    mkdir -p "$lab"
    cp "$flash_tool" "$lab/tarvik-flash"
    copy_libraries "$flash_tool"
    {
        echo "package-key = $(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
        echo "tail-mask = LAB"
        echo "handshake-multiplier = 0x1D0B"
        echo "handshake-addend = 0x7A31"
    } >"$lab/tarvik.key"
    head -c 5000 /dev/urandom >"$lab/image.bin"
    "$pack_tool" build --key "$lab/tarvik.key" -o "$lab/hid.gini" --title "Lab (HID)" --hid 4d3a:0b1c \
        0x08000000:"$lab/image.bin" >/dev/null || fail "tarvik-pack cannot build the lab's HID package"
    "$pack_tool" build --key "$lab/tarvik.key" -o "$lab/serial.gini" --title "Lab (serial)" --serial 115200 \
        0x08000000:"$lab/image.bin" >/dev/null || fail "tarvik-pack cannot build the lab's serial package"
fi
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio" ||
    fail "cannot build the initramfs"

# --- the boot ----------------------------------------------------------------------------------
kernel_log="$work/kernel.log"
guest_log="$work/guest.log"
boot_start=$SECONDS
# no_timer_check: on a loaded host the emulated timer can miss the kernel's early check of its
# interrupt, which then panics ("IO-APIC + timer doesn't work").
set +e
timeout -k 5 "$guest_limit" qemu-system-x86_64 \
    -nodefaults -no-user-config -display none -no-reboot \
    -m 512 -cpu max \
    -kernel "$kernel/vmlinux" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 loglevel=5 rdinit=/init no_timer_check" \
    -serial "file:$kernel_log" -serial "file:$guest_log" \
    >"$work/qemu.log" 2>&1
qemu_status=$?
set -e
boot_seconds=$((SECONDS - boot_start))

# A sanitizer in the guest has no symbolizer; the host has the program's symbols.
symbolize() {
    local line where
    while IFS= read -r line; do
        if [[ $line =~ \(tarvik-kernel-test\+(0x[0-9a-f]+)\) ]]; then
            where=$(addr2line -f -C -e "$program" "${BASH_REMATCH[1]}" 2>/dev/null | paste -sd' ' -)
            line="$line ${where:-}"
        fi
        printf '%s\n' "$line"
    done
}
tr -d '\r' <"$guest_log" 2>/dev/null | symbolize >"$guest_log.txt" || true
cat "$guest_log.txt"
if grep -qx '@@ guest passed @@' "$guest_log.txt"; then
    say "passed (guest ${boot_seconds} s, whole test $((SECONDS - start)) s)"
    exit 0
fi
say "kernel console (last lines of $kernel_log):"
tr -d '\r' <"$kernel_log" | tail -n 40
[[ -s "$work/qemu.log" ]] && { say "qemu said:"; cat "$work/qemu.log"; }
if grep -q 'Output queue is full' "$kernel_log"; then
    say "note: uhid dropped output reports because the device model fell behind the host;" \
        "a failure of the upgrade checks may be the test's own"
fi
reason=$(sed -n 's/^@@ guest failed: \(.*\) @@$/\1/p' "$guest_log.txt" | head -n 1)
failed_checks=$(sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p' "$guest_log.txt" | paste -sd, - | sed 's/,/, /g')
[[ -n "$failed_checks" ]] && fail "failed checks: $failed_checks (details above)"
last_check=$(sed -n 's/^\[ RUN      \] //p' "$guest_log.txt" | tail -n 1)
if grep -q 'Sanitizer: ' "$guest_log.txt"; then
    fail "a sanitizer reported an error (report above)${last_check:+ during $last_check}"
fi
[[ -n "$reason" ]] && fail "$reason"
if ((qemu_status == 124 || qemu_status == 137)); then
    grep -q '^\[==========\] .* ran\.' "$guest_log.txt" &&
        fail "the guest program did not exit after its last check (hung while exiting)"
    fail "the guest did not finish within $guest_limit s${last_check:+; the last check started was $last_check}"
fi
fail "the guest stopped without a result (QEMU status $qemu_status); see the kernel console above"
