#!/bin/sh
# The wine stage's /init (busybox sh): loads the modules and switches to the host's root, shared
# read-only over virtio-9p, with tmpfs where the guest writes. A switch_root, not a chroot: udevadm
# refuses to work in a chroot. /stage.paths names the next init (in the checkout), the stage's
# folder, and the host's folders under /tmp and /run that the guest's tmpfs there must not hide.
export PATH=/bin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
exec >/dev/ttyS1 2>&1

fail() {
    echo "@@ guest failed: $1 @@"
    sync
    poweroff -f
}

echo "guest up after $(cut -d' ' -f1 /proc/uptime) s"
while read -r module; do
    # A full-speed bus, as the devices the tool meets have.
    args=
    [ "$module" = dummy_hcd.ko ] && args=is_high_speed=0
    insmod "/lib/modules/$module" $args || fail "insmod $module"
done </modules.order
# cache=loose: the host's files do not change under the guest, and wine's DLLs load much faster.
# A 9p share mounts once; the guest's root is a second view of it, so that /host still shows the
# host's own /tmp and /run under the tmpfs the guest puts there.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /host ||
    fail "cannot mount the host's root"
mount -o bind /host /newroot || fail "cannot make the host's root the guest's"
for dir in tmp run; do
    mount -t tmpfs tmpfs "/newroot/$dir" || fail "cannot mount a tmpfs on /$dir"
done
{
    read -r stage
    read -r work
    while read -r kept; do
        mkdir -p "/newroot$kept" && mount -o bind "/host$kept" "/newroot$kept" ||
            fail "cannot show the host's $kept in the guest"
    done
} </stage.paths
umount /host
[ -f "/newroot$stage" ] || fail "the guest does not see the checkout ($stage)"
[ -f "/newroot$work/stage.env" ] || fail "the guest does not see the work folder ($work)"
echo "guest sees the checkout and the work folder ($work)"
for dir in dev proc sys; do
    mount -o move "/$dir" "/newroot/$dir" || fail "cannot move /$dir"
done
exec switch_root /newroot /bin/bash "$stage" "$work"
