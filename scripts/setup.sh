#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages. Quick when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gdb binutils
  # elfutils' libdw for the stacks library, pkg-config to find it, eu-stack for its benchmark, and the C library's
  # debug information so that stacks through it show its functions and lines, as gdb does
  libdw-dev pkg-config elfutils libc6-dbg
  # zlib, whose CRC-32 checks a debug file found by its .gnu_debuglink
  zlib1g-dev
  nlohmann-json3-dev libcli11-dev
  # a process of many images whose own dlsym the symbol tests and benchmarks compare with, and the interpreter
  # whose threads the Python stacks tests park; its headers, which pystacks/layouts/generate.sh derives a layout
  # from; and its debug build, which brings gdb's py-bt for the Python stacks benchmark
  python3 python3-dev python3-dbg
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
