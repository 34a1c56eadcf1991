#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, test, package and
# benchmark the project.  Needs root (or sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake pkg-config python3 ccache \
  zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libcli11-dev nlohmann-json3-dev libfuse3-dev fuse3 \
  clang libclang-rt-14-dev \
  libnbd-bin qemu-utils pigz gzip mtools e2fsprogs time coreutils \
  libdeflate-dev strace fio nbdkit nbdkit-plugin-dev \
  libcurl4-openssl-dev nginx-light openssl \
  pybind11-dev python3-pybind11 python3-dev python3-pytest python3-setuptools python3-pip \
  python3-tsk sleuthkit \
  debhelper dh-python dpkg-dev lintian groff-base man-db abi-compliance-checker >/dev/null
# The runnable examples of the documentation: certtool and psktool make TLS
# credentials, sfdisk writes the partition table of the forensic example.
$SUDO apt-get install -y -qq --no-install-recommends gnutls-bin fdisk >/dev/null
# qemu's curl driver (http:// and https:// block devices), the peer of
# bench/remote_bench.sh.
$SUDO apt-get install -y -qq --no-install-recommends qemu-block-extra >/dev/null
# The S3-compatible server of the s3:// tests (tests/e2e/s3_server.py), from
# npm into a fixed prefix of its own; Debian's nodejs and npm run it.
# (Only when npm is missing: a machine may carry a nodejs build of its own
# that bundles npm, and Debian's npm package would conflict with it.)
if ! command -v npm >/dev/null; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
S3RVER_PREFIX=/opt/diskimage-test/node
if [ ! -x "$S3RVER_PREFIX/node_modules/.bin/s3rver" ]; then
  $SUDO mkdir -p "$S3RVER_PREFIX"
  $SUDO npm install --prefix "$S3RVER_PREFIX" --no-audit --no-fund --loglevel=error s3rver@3.7.1 >/dev/null
fi
