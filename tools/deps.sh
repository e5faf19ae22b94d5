#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (as root), once.
# chromium: the browser test of the page of `ferrox serve` drives it headless
# (puppeteer-core, from web/package-lock.json, never downloads a browser).
set -euo pipefail
need=(cmake ninja-build g++ g++-multilib gcc-multilib googletest libgtest-dev libgmock-dev
      libbenchmark-dev ccache binutils clang libclang-rt-14-dev python3 locales nlohmann-json3-dev libcli11-dev
      iproute2 xvfb x11-apps imagemagick libx11-dev libx11-6:i386 gnuplot-nox pkg-config passwd
      libusb-1.0-0 libusb-1.0-0:i386 umockdev tshark wireshark-common valgrind strace libc6-dbg libc6-dbg:i386
      python3-numpy python3-matplotlib python3-pytest python3-setuptools python3-wheel python3-venv
      g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386
      libcpp-httplib-dev libssl-dev nodejs zip unzip chromium fonts-dejavu-core)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# The 32-bit library loads the 32-bit Xlib, and the 32-bit Windows DLL runs
# under the 32-bit Wine: Debian's i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture: no (CI runs as root).
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm fetches the page's chart library at build time (web/package-lock.json).
# Debian's nodejs comes without it; a nodejs of another source brings its own.
if ! command -v npm >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# A locale with a decimal comma, for the tests of locale-dependent parsing.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [ -f /etc/locale.gen ] && [ "$(id -u)" -eq 0 ]; then
    sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null 2>&1 || true
  fi
fi
