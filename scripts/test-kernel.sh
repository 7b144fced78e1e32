#!/usr/bin/env bash
# Runs the quick tests and the README's inspection of the sample target on Debian 12's own kernel: boots the
# kernel of linux-image-amd64 under qemu (emulated, no KVM needed) on this machine's root file system, shared
# read-only, and prints what the guest found. Exits with the guest's status.
#
#   scripts/test-kernel.sh [--cpus N] [--timeout SECONDS] [CTEST_ARGUMENT...]
#
# The guest runs `ctest --preset default CTEST_ARGUMENT...`, by default with -LE slow (the quick tests); -L slow
# runs the slow ones, -LE slow -R PageCounter a few. The build tree is read-only there, so zorcorpse.InstallConsumer
# (slow), which installs from it and so writes its install manifest into it, cannot pass. The default build is made
# or brought up to date first; the logs stay in build/kernel-test.
set -euo pipefail
cd "$(dirname "$0")/.."

# As many CPUs as this machine has, from 2 (a guest of one would hide every race between threads) to 8.
cpus=$(nproc)
[ "$cpus" -le 8 ] || cpus=8
[ "$cpus" -ge 2 ] || cpus=2
timeout=1200
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus=${2:?"--cpus needs a count"}; shift 2 ;;
    --timeout) timeout=${2:?"--timeout needs seconds"}; shift 2 ;;
    *) break ;;
  esac
done
[ "$cpus" -ge 2 ] || { echo "test-kernel.sh: the guest needs 2 CPUs or more, not $cpus" >&2; exit 2; }

scripts/setup.sh kernel-test
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

repo=$(pwd -P)
build=$repo/build/default
kernel=$(readlink -f build/kernel/current)
release=$(basename "$kernel"/lib/modules/*)
# Where the guest mounts a tmpfs for CTest's own files: a folder must be there to mount on.
mkdir -p "$build/Testing"

run=$repo/build/kernel-test
mkdir -p "$run"
exec 9>"$run/lock"
flock -n 9 || { echo "test-kernel.sh: another run is using $run" >&2; exit 2; }
rm -rf "$run/initramfs" "$run/out" "$run/scratch.img"
mkdir -p "$run/out" "$run/initramfs/modules" "$run/initramfs/bin"
trap 'rm -rf "$run/scratch.img" "$run/initramfs" "$run/initramfs.cpio"' EXIT

# The initramfs: busybox, our init, and the modules it loads to reach the shared root and the scratch disk, in
# the order modprobe would load them.
cp /bin/busybox "$run/initramfs/bin/"
cp scripts/kernel-test/init "$run/initramfs/init"
echo "$repo/scripts/kernel-test/guest.sh" >"$run/initramfs/stage2"
modprobe -d "$kernel" -S "$release" --show-depends -a 9pnet_virtio 9p virtio_pci virtio_blk ext4 |
  awk '$1 == "insmod" && !seen[$2]++ { print $2 }' |
  while read -r module; do
    cp "$module" "$run/initramfs/modules/"
    basename "$module" >>"$run/initramfs/modules/order"
  done
(cd "$run/initramfs" && find . | busybox cpio -o -H newc --quiet) >"$run/initramfs.cpio"

# /tmp of the guest: sparse, so only what the tests write takes room.
truncate -s 16G "$run/scratch.img"
mkfs.ext4 -q -F "$run/scratch.img"

ctestArguments=("$@")
[ $# -gt 0 ] || ctestArguments=(-LE slow)
preset=default
declare -p repo build preset ctestArguments >"$run/out/job"

echo "== booting $release ($(basename "$kernel")) under qemu on $cpus CPUs, at most ${timeout} s"
started=$(date +%s)
# The root is shared as it is (owners and modes passed through), with the host's other file systems under it
# (/proc, /dev) given inode numbers of their own (multidevs=remap) rather than ones that collide with the root's;
# the guest mounts its own over those. 6 GiB leaves the tests room with /tmp on the disk. In the background, so
# that an interrupt of this script reaches qemu too: timeout runs it in a process group of its own, out of the
# terminal's reach.
timeout --kill-after=30 "$timeout" qemu-system-x86_64 \
  -nodefaults -no-user-config -display none -no-reboot \
  -machine q35 -accel tcg,thread=multi -cpu max -smp "$cpus" -m 6G \
  -kernel "$kernel/boot/vmlinuz-$release" -initrd "$run/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1" \
  -chardev "stdio,id=console,signal=off,logfile=$run/console.log" -serial chardev:console \
  -fsdev local,id=root,path=/,security_model=passthrough,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=root,mount_tag=root \
  -fsdev "local,id=out,path=$run/out,security_model=none" \
  -device virtio-9p-pci,fsdev=out,mount_tag=out \
  -drive "if=none,id=scratch,file=$run/scratch.img,format=raw,cache=unsafe" \
  -device virtio-blk-pci,drive=scratch \
  -nic none </dev/null &
guest=$!
trap 'kill "$guest" 2>/dev/null; wait "$guest"; exit 130' INT TERM
qemuStatus=0
wait "$guest" || qemuStatus=$?
trap - INT TERM
elapsed=$(($(date +%s) - started))

echo
echo "== on $release, in $((elapsed / 60)) min $((elapsed % 60)) s; logs in $run"
if [ "$qemuStatus" -eq 124 ]; then
  echo "test-kernel.sh: the guest did not finish in $timeout s"
  exit 1
fi
if [ ! -s "$run/out/status" ]; then
  echo "test-kernel.sh: the guest ended without a result (qemu status $qemuStatus); see $run/console.log"
  exit 1
fi
read -r what testStatus _ demoStatus <"$run/out/status"
if [ "$what" != ctest ]; then
  echo "test-kernel.sh: the guest could not be set up: $(cat "$run/out/status")"
  exit 1
fi
sed -n '/tests passed/,$p' "$run/out/ctest.log"
echo "demo.sh: status $demoStatus"
[ "$testStatus" -eq 0 ] && [ "$demoStatus" -eq 0 ]
