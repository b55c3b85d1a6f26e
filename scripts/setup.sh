#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are left alone; one apt-get update per run at most.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache git ca-certificates curl lld
  clang libclang-rt-14-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # foundation
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libuv1-dev libc-ares-dev
  # media
  libx264-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  libyuv-dev libsamplerate0-dev libsndfile1-dev libsoundtouch-dev libcairo2-dev
  # GPU (headless EGL + GLES on Mesa's software rasteriser)
  libegl-dev libgles-dev libegl1 libgles2 libgl1-mesa-dri
  # QUIC
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev gnutls-bin
  # test peers
  nginx libnginx-mod-rtmp ffmpeg dnsmasq-base iproute2 libcpp-httplib-dev openssl
  traceroute iputils-ping procps psmisc time
)

# One query for the whole list (a query per package takes seconds on a full system).
declare -A installed=()
while read -r name want ok state; do
  [ "$want $ok $state" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${#missing[@]} package(s): ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
