#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those missing.
# Idempotent: a second run installs nothing and does not touch the package lists.
# With --bench it adds what only the benchmarks run (the reference programs they compare
# with), which neither the build nor the tests need.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  zlib1g-dev clang-14 libclang-rt-14-dev
  zsh dash fish tcsh git tmux bubblewrap python3 less fonts-dejavu-core
  openssh-client openssh-server rsync
  dbus dbus-daemon gnome-keyring libsecret-tools
  xvfb xdotool imagemagick libxcb1-dev xterm
  qt6-multimedia-dev libpocketsphinx-dev pocketsphinx-en-us espeak-ng
  libicu-dev jq
  openbox x11-utils fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji trayer
  libqt6sql6-sqlite
  libssl-dev openssl libxss-dev curl
  qt6-webengine-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  binutils faketime
)
bench_packages=(qterminal)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=("${bench_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
