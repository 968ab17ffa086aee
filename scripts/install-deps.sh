#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run the program. Safe to run again:
# when everything is present it only checks and exits quietly.
set -euo pipefail

PACKAGES=(
    # build
    cmake ninja-build g++ lld ccache pkg-config git clang-format
    # sanitizer and fuzz builds
    clang libclang-rt-14-dev
    # libraries
    qt6-base-dev qt6-serialbus-dev qt6-serialport-dev qt6-qpa-plugins
    # Qt's own Chinese texts (standard buttons, file dialogs)
    qt6-translations-l10n
    libqcustomplot-dev libusb-1.0-0-dev zlib1g-dev
    # benchmarks
    libbenchmark-dev
    # running and looking at the window without a desktop
    xvfb xauth fonts-noto-cjk fonts-noto-color-emoji imagemagick
    # a desktop locale with a decimal comma, for the tests that numbers keep their point
    locales
    # another tool's reader of the candump logs we write
    python3-can
)
COMMA_LOCALE=de_DE.UTF-8

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$pkg")
    fi
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

if ! locale -a 2>/dev/null | grep -qx 'de_DE\.utf8'; then
    echo "Generating the locale $COMMA_LOCALE"
    $SUDO localedef -i de_DE -c -f UTF-8 "$COMMA_LOCALE"
fi
