#!/usr/bin/env bash
# Installs what the shell and its tests need on Debian 12. Idempotent: packages
# already present are skipped, and apt runs only when something is missing.
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  libsecret-1-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
)
run_pkgs=(speech-dispatcher)
test_pkgs=(
  xvfb xauth openbox xdotool x11-utils imagemagick
  dbus dbus-x11 gnome-keyring libglib2.0-bin
  openssl python3 nodejs util-linux psmisc procps
  libsecret-tools curl ca-certificates desktop-file-utils clang-format-14
)

# The sanitizer and fuzz builds of tools/hardening.sh.
hardening_pkgs=(clang-14 libclang-rt-14-dev llvm-14)

want=("${build_pkgs[@]}")
case "${1:-}" in
  --test) want+=("${test_pkgs[@]}") ;;
  --hardening) want+=("${test_pkgs[@]}" "${hardening_pkgs[@]}") ;;
  --run) want+=("${run_pkgs[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
