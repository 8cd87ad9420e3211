#!/usr/bin/env bash
# Installs everything Tarnwick needs to build, run and test on Debian 12.
# Idempotent: packages already present are skipped, so `make` can call it every time.
set -euo pipefail

# One package list, with no comment inside it, so that whatever reads it as text gets every
# package. Besides the build tools and libraries: the lock's background player needs FFmpeg's
# libraries for clips and the ffmpeg program for a clip's still picture; fuse3 is the file system
# the tests hang a share with; libswscale-dev is for the lock-video bench's baseline, an earlier
# build that decoded clips in the lock's process; libegl-dev and libglu1-mesa-dev are where Qt's
# OpenGL lookup finds them, listed so that every machine builds alike.
packages=(
  build-essential cmake ninja-build pkg-config clang clang-tidy ccache
  libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-multimedia-dev
  libssl-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libx11-dev libxcb1-dev libxcb-randr0-dev libxtst-dev libxrandr-dev libxi-dev libxext-dev libxkbcommon-dev libxss-dev x11-xserver-utils
  xvfb xnest xserver-xephyr xauth xdotool xcompmgr picom libxcb-xfixes0-dev libxcb-composite0-dev libxcb-damage0-dev libxres-dev
  libsystemd-dev systemd dbus dbus-x11 python3-dbusmock at-spi2-core
  libavahi-client-dev avahi-daemon
  libsimdjson-dev
  libpulse-dev pulseaudio pulseaudio-utils
  libpam0g-dev libpam-wrapper
  gnome-keyring libsecret-1-dev sound-theme-freedesktop
  libqrencode-dev zbar-tools
  xdg-utils
  libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev libswscale-dev ffmpeg
  fuse3 libfuse3-dev
  libegl-dev libglu1-mesa-dev
)

# The one list: the check that the build uses nothing else reads it from here.
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The dependency check asks apt what a fresh machine would get, so apt needs its
# package lists even where every package is already installed.
have_lists() { compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; }

if [ ${#missing[@]} -eq 0 ]; then
  if ! have_lists && [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
  fi
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo "$0" "$@"
  fi
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
