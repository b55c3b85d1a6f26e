#!/usr/bin/env bash
# install_test.sh <build dir> <consumer source dir> <cmake> <c++ compiler> <sanitizers or "">
set -euo pipefail
build=$1 src=$2 cmake=$3 cxx=$4 sanitize=${5:-}

# A fixed place inside the build tree, so ccache recognises the consumer on later runs.
work="$build/package-test"
rm -rf "$work"
mkdir -p "$work"
launcher=()
if command -v ccache > /dev/null; then launcher=(ccache); fi

flags=""
if [ -n "$sanitize" ]; then flags="-fsanitize=$sanitize -fno-omit-frame-pointer"; fi

echo "== install into $work/prefix"
"$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log"

echo "== find_package(tidecast)"
mkdir -p "$work/consumer"
cp "$src/consumer.cpp" "$work/consumer/"
cp "$src/project.cmake" "$work/consumer/CMakeLists.txt"
"$cmake" -S "$work/consumer" -B "$work/consumer/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$cxx" ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache} \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/consumer/build"
prefix=$(realpath "$work/prefix")
# Runs a consumer and checks that it found the resources installed in the prefix.
run_consumer() {
  local out
  out=$("$1") || { echo "$out"; return 1; }
  echo "$out"
  case "$out" in
    *"resources $prefix/"*) ;;
    *) echo "the library did not find its resources in $prefix"; return 1 ;;
  esac
}
run_consumer "$work/consumer/build/consumer"

echo "== pkg-config tidecast"
pc=$(find "$work/prefix" -name tidecast.pc | head -n1)
[ -n "$pc" ] || { echo "tidecast.pc was not installed"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir tidecast)
case "$libdir" in
  "$work/prefix"/*) ;;
  *) echo "tidecast.pc points outside the prefix it was installed into: $libdir"; exit 1 ;;
esac
# shellcheck disable=SC2046
"${launcher[@]}" "$cxx" $flags "$src/consumer.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs tidecast) -Wl,-rpath,"$libdir"
run_consumer "$work/consumer-pc"
rm -rf "$work"
echo "package test passed"
