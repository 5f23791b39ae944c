#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing
# (with the argument `install`, those of `make install` too).
# Runs as root (apt-get); as another user it goes through sudo when that is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libdeflate-dev liblz4-dev libxxhash-dev libssl-dev libinih-dev libutfcpp-dev
  libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  clang-format-14 clang-tidy-14  # make format-check, make tidy
  faketime help2man dpkg-dev
  tzdata  # the zone database prune's --tz and the time-zone tests read
  e2fsprogs  # mkfs for the tests that mount a loop device
  nbdkit nbdkit-plugin-dev libnbd-bin libnbd-dev qemu-utils
)
# `install-deps.sh install`: also what `make install` needs (the manual page).
if [ "${1:-}" = install ]; then
  packages+=(help2man)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
run=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root to install: ${missing[*]}" >&2; exit 1; }
  run=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -qq || true
"${run[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
