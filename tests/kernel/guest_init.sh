#!/bin/sh
# The guest's /init (busybox sh). The kernel console is ttyS0; the test's own output goes to ttyS1
# so that kernel messages can never split the result line the host looks for.
export PATH=/bin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
exec >/dev/ttyS1 2>&1

result() {
    echo "$1"
    sync
    poweroff -f
}

echo "guest up after $(cut -d' ' -f1 /proc/uptime) s"
while read -r module; do
    # A full-speed bus, as the devices the tool meets have.
    args=
    [ "$module" = dummy_hcd.ko ] && args=is_high_speed=0
    insmod "/lib/modules/$module" $args || result "@@ guest failed: insmod $module @@"
done </modules.order
# The USB lab's gadgets are made through configfs.
mount -t configfs configfs /sys/kernel/config

# Read only by a sanitized build of the program.
export TSAN_OPTIONS="suppressions=/sanitizer-suppressions.txt halt_on_error=1 color=never"
/tarvik-kernel-test --gtest_color=no
status=$?
echo "guest done after $(cut -d' ' -f1 /proc/uptime) s"
if [ "$status" -eq 0 ]; then
    result "@@ guest passed @@"
fi
result "@@ guest failed: test program exit status $status @@"
