#!/bin/bash
# The guest's own init, on the host's root shared read-only: makes the machine a test expects (/proc, /sys, /dev
# with /dev/shm and /dev/pts, cgroup2, a writable /tmp on a disk of its own, /run), runs the tests the host asked
# for and the README's inspection of the sample target in the build tree the host left, and powers off. What the
# host needs back goes to the share mounted at /run/kernel-test: the logs, and `status` last (the host keeps the
# console).
#
# Run as the first process by the initramfs of scripts/test-kernel.sh, never by hand.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8
out=/run/kernel-test

powerOff() {
  sync
  echo o >/proc/sysrq-trigger
  sleep 600
}

fail() {
  echo "test-kernel guest: $*"
  [ -d "$out" ] && echo "guest-setup $*" >"$out/status"
  powerOff
}

mountOn() {
  local point=${*: -1}
  mount "$@" || fail "cannot mount $point"
}

mountOn -t tmpfs -o mode=755 tmpfs /run
mkdir -p "$out"
mountOn -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out "$out"
mountOn -t sysfs sysfs /sys
mountOn -t cgroup2 cgroup2 /sys/fs/cgroup
mkdir -p /dev/shm /dev/pts
mountOn -t tmpfs -o mode=1777 tmpfs /dev/shm
mountOn -t devpts -o gid=5,mode=620,ptmxmode=000 devpts /dev/pts
# What udev would add and devtmpfs does not.
ln -sfn /proc/self/fd /dev/fd
ln -sfn /proc/self/fd/0 /dev/stdin
ln -sfn /proc/self/fd/1 /dev/stdout
ln -sfn /proc/self/fd/2 /dev/stderr
ip link set lo up 2>/dev/null || true
hostname kernel-test

# What the host's job sets.
repo="" build="" preset="" ctestArguments=()
# shellcheck source=/dev/null
source "$out/job" || fail "no job from the host"
[ -d "$repo" ] || fail "no $repo"
# A repository under /tmp or /var/tmp is carried over the guest's own, as the same files.
case "$repo/" in
  /tmp/* | /var/tmp/*)
    mkdir -p /run/repository
    mountOn --bind "$repo" /run/repository
    ;;
esac
# /tmp on a disk, as on a fresh Debian 12, rather than in memory: the files written there are on a file system that
# says where their bytes are (FIEMAP), and they take no room from the tests.
mountOn -t ext4 /dev/vda /tmp
chmod 1777 /tmp
mountOn -t tmpfs -o mode=1777 tmpfs /var/tmp
if [ -d /run/repository ]; then
  mkdir -p "$repo"
  mountOn --move /run/repository "$repo"
fi
cd "$repo" || fail "no $repo"
# CTest writes only its Testing folder in the build tree; a tmpfs there leaves every file the tests map as it is
# on the host, with its device and inode.
mountOn -t tmpfs tmpfs "$build/Testing"

echo "== $(uname -srm) on $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(nproc) CPUs," \
  "$(($(sed -n 's/^MemTotal: *\([0-9]*\) kB/\1/p' /proc/meminfo) / 1024)) MiB;" \
  "ptrace scope $(cat /proc/sys/kernel/yama/ptrace_scope 2>/dev/null || echo none)"

echo "== ctest --preset $preset ${ctestArguments[*]}"
ctest --preset "$preset" -j "$(nproc)" "${ctestArguments[@]}" 2>&1 | tee "$out/ctest.log"
testStatus=${PIPESTATUS[0]}
cp "$build/Testing/Temporary/LastTest.log" "$out/" 2>/dev/null

echo "== tools/zorcorpse/demo.sh --build-dir $build"
tools/zorcorpse/demo.sh --build-dir "$build" 2>&1 </dev/null | tee "$out/demo.log"
demoStatus=${PIPESTATUS[0]}

echo "ctest $testStatus demo $demoStatus" >"$out/status"
powerOff
