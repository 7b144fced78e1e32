#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages. Quick when everything is there.
#
#   scripts/setup.sh [kernel-test]
#
# kernel-test adds what scripts/test-kernel.sh needs: qemu, what makes the guest's initramfs and disk, and Debian's
# own kernel package, unpacked under build/kernel rather than installed into this machine's /boot.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gdb binutils
  # elfutils' libdw for the stacks library, pkg-config to find it, eu-stack for its benchmark, and the C library's
  # debug information so that stacks through it show its functions and lines, as gdb does
  libdw-dev pkg-config elfutils libc6-dbg
  # zlib, whose CRC-32 checks a debug file found by its .gnu_debuglink
  zlib1g-dev
  # libiberty's demangler (C++, and Rust's legacy and v0 names) for the stacks library
  libiberty-dev
  nlohmann-json3-dev libcli11-dev
  # a process of many images whose own dlsym the symbol tests and benchmarks compare with, and the interpreter
  # whose threads the Python stacks tests park; its headers, which pystacks/layouts/generate.sh derives a layout
  # from; and its debug build, which brings gdb's py-bt for the Python stacks benchmark
  python3 python3-dev python3-dbg
)
# Installed without what they recommend (qemu's would bring a desktop).
groupPackages=()
case "${1:-}" in
  "") ;;
  kernel-test)
    # qemu to boot the kernel; busybox and kmod to make its initramfs; e2fsprogs for the guest's scratch disk
    groupPackages=(qemu-system-x86 busybox-static kmod e2fsprogs)
    ;;
  *)
    echo "setup.sh: no group $1 (there is kernel-test)" >&2
    exit 2
    ;;
esac

# rustc for the stack tests' Rust target: rustup's where it is there, else Debian's.
if ! command -v rustc >/dev/null && [ ! -x "${CARGO_HOME:-$HOME/.cargo}/bin/rustc" ]; then
  packages+=(rustc)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=false
update() {
  $updated || $sudo apt-get update -qq
  updated=true
}

missing() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || echo "$package"
  done
}

mapfile -t missingPackages < <(missing "${packages[@]}")
if [ ${#missingPackages[@]} -gt 0 ]; then
  update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missingPackages[@]}"
fi
mapfile -t missingPackages < <(missing "${groupPackages[@]}")
if [ ${#missingPackages[@]} -gt 0 ]; then
  update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missingPackages[@]}"
fi

# The kernel that linux-image-amd64 names today, unpacked once into build/kernel/PACKAGE_VERSION with its modules'
# index (what the package's own installation would make), and build/kernel/current pointing at it.
kernelPackage() {
  local package
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p')
  [ -n "$package" ] && echo "${package}_$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')"
}

fetchKernel() {
  local name unpacked download
  name=$(kernelPackage) || true
  if [ -z "$name" ] || [ ! -d "build/kernel/$name" ]; then
    # Not here yet: ask for it by the lists once they are fresh, so that the file they name is still there.
    update
    name=$(kernelPackage) || { echo "setup.sh: the package lists have no linux-image-amd64" >&2; exit 1; }
  fi
  unpacked=build/kernel/$name
  if [ ! -d "$unpacked" ]; then
    download=$(mktemp -d)
    trap 'rm -rf "$download"' RETURN
    # Into a folder of our own, which apt's unprivileged downloader could not write.
    (cd "$download" && apt-get download -qq -o APT::Sandbox::User=root "${name%%_*}=${name#*_}")
    rm -rf "$unpacked.partial"
    mkdir -p "$unpacked.partial"
    dpkg-deb -x "$download"/*.deb "$unpacked.partial"
    depmod -b "$unpacked.partial" "$(basename "$unpacked.partial"/lib/modules/*)"
    mv "$unpacked.partial" "$unpacked"
  fi
  ln -sfn "$name" build/kernel/current
  find build/kernel -mindepth 1 -maxdepth 1 -type d ! -name "$name" -exec rm -rf {} +
}

[ "${1:-}" != kernel-test ] || fetchKernel
