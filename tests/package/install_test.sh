#!/usr/bin/env bash
# install_test.sh <build dir> <source dir> <cmake> <c++ compiler> <sanitizers or ""> <ffprobe>
# Installs the build into a private prefix and checks what an application gets:
#  1. the install holds exactly the public headers of include/tidecast; they include each
#     other as <tidecast/...> and, of the library's dependencies, only the declared one, and
#     every header their comments name is installed;
#  2. each installed header compiles on its own, with only `pkg-config --cflags tidecast`
#     (the prefix's include folder, never include/tidecast itself), under -Wall -Wextra
#     -Werror with g++ and with clang++;
#  3. the installed library exports only what the public headers declare
#     (exported_symbols.sh says how that is decided);
#  4. the consumer builds through find_package(tidecast) in a project that sets no C++
#     standard (the target carries it) and finds the installed resources;
#  5. the consumer built through pkg-config publishes to nginx-rtmp for a few seconds, and
#     ffprobe reads H.264 320x240 and AAC of that length back from the recording.
set -euo pipefail
build=$1 source=$2 cmake=$3 cxx=$4 sanitize=${5:-} ffprobe=${6:-ffprobe}
consumer_src="$source/tests/package/consumer"

# A fixed place inside the build tree, so ccache recognises the consumer on later runs.
work="$build/package-test"
rm -rf "$work"
mkdir -p "$work"
# shellcheck source=../../scripts/nginx-peer.sh
source "$source/scripts/nginx-peer.sh"
trap stop_nginx_peer EXIT
launcher=()
if command -v ccache > /dev/null; then launcher=(ccache); fi

flags=""
if [ -n "$sanitize" ]; then flags="-fsanitize=$sanitize -fno-omit-frame-pointer"; fi

echo "== install into $work/prefix"
"$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log"
prefix=$(realpath "$work/prefix")
installed="$prefix/include/tidecast"

echo "== the installed headers are the public set"
diff <(cd "$source/include/tidecast" && find . -name '*.h' | sort) <(cd "$installed" && find . -type f | sort) \
  || { echo "the install differs from include/tidecast (< source, > installed)"; exit 1; }
# Public headers include each other as <tidecast/...>, never with quotes (a quoted include would
# depend on the including file's folder) and never a header the install lacks. Beyond those and
# the standard library, a public header may include only the declared dependency (nlohmann-json)
# and the system's socket address types.
quoted=$(grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$installed" || true)
[ -z "$quoted" ] || { echo "installed headers with quoted includes: $quoted"; exit 1; }
missing=$(grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<tidecast/[^>]+>' "$installed" \
  | sed 's|.*<tidecast/||' | tr -d '>' | sort -u | while read -r h; do [ -f "$installed/$h" ] || echo "$h"; done)
[ -z "$missing" ] || { echo "installed headers include package headers that are not installed: $missing"; exit 1; }
extra=$(grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]+>' "$installed" | sed 's/.*</</' | sort -u \
  | grep -vxE '<[a-z_]+>|<tidecast/[^>]+>|<nlohmann/json.hpp>|<netinet/in.h>' || true)
[ -z "$extra" ] || { echo "installed headers include what the package does not declare: $extra"; exit 1; }
# A comment that sends the reader to a header must name one the reader has.
named=$(grep -rhoE '//.*' "$installed" | grep -oE '[A-Za-z0-9_/]+\.h\b' | sed 's|^tidecast/||' | sort -u)
headers=$(cd "$installed" && find . -name '*.h' | sed 's|^\./||')
missing=""
for h in $named; do
  grep -qE "(^|/)${h//./\\.}\$" <<< "$headers" || missing="$missing $h"
done
[ -z "$missing" ] || { echo "installed headers' comments name headers that are not installed:$missing"; exit 1; }
echo "$(wc -l <<< "$headers") headers installed"

pc=$(find "$prefix" -name tidecast.pc | head -n1)
[ -n "$pc" ] || { echo "tidecast.pc was not installed"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir tidecast)
case "$libdir" in
  "$prefix"/*) ;;
  *) echo "tidecast.pc points outside the prefix it was installed into: $libdir"; exit 1 ;;
esac
cflags=$(pkg-config --cflags tidecast)
# Applications name the package's headers <tidecast/...>: its own folders (core/, platform/,
# ...) must not become top-level include names.
dirs=$(for f in $cflags; do case "$f" in -I*) realpath -m "${f#-I}" ;; esac; done)
[ "$dirs" = "$prefix/include" ] \
  || { echo "pkg-config --cflags should put exactly $prefix/include on the path: $cflags"; exit 1; }

# What an application compiles with its own warnings: syntax only, and without the sanitizer
# flags of this build (they change no diagnostic). clang++ comes with scripts/setup.sh.
compilers=(g++ clang++)
for c in "${compilers[@]}"; do
  command -v "$c" > /dev/null || { echo "$c is not installed (scripts/setup.sh installs it)"; exit 1; }
done
echo "== each installed header compiles alone under -Wall -Wextra -Werror with ${compilers[*]} and: $cflags"
mkdir -p "$work/alone"
check_alone() {
  local compiler=$1 h=$2 unit
  unit="$work/alone/$compiler-$(echo "$h" | tr '/.' '__').cpp"
  printf '#include <tidecast/%s>\n#include <tidecast/%s>\n' "$h" "$h" > "$unit"
  # shellcheck disable=SC2086
  "$compiler" $cflags -fsyntax-only -Wall -Wextra -Werror "$unit" 2> "$unit.log" \
    || { echo "FAILED alone with $compiler: $h"; cat "$unit.log"; return 1; }
}
export -f check_alone
export work cflags
for c in "${compilers[@]}"; do
  sed "s|^|$c |" <<< "$headers"
done | sort -k2 | xargs -P "$(nproc)" -L1 bash -c 'check_alone "$@"' _

echo "== the library exports only what the public headers declare"
bash "$source/tests/package/exported_symbols.sh" "$libdir/libtidecast.so" "$prefix/include"

echo "== find_package(tidecast)"
mkdir -p "$work/consumer"
cp "$consumer_src/consumer.cpp" "$work/consumer/"
cp "$consumer_src/project.cmake" "$work/consumer/CMakeLists.txt"
"$cmake" -S "$work/consumer" -B "$work/consumer/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache} \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/consumer/build"
out=$(cd "$work" && "$work/consumer/build/consumer" --check) || { echo "$out"; exit 1; }
echo "$out"
case "$out" in
  *"resources $prefix/"*) ;;
  *) echo "the library did not find its resources in $prefix"; exit 1 ;;
esac

echo "== pkg-config tidecast, publishing to nginx-rtmp"
# shellcheck disable=SC2046
"${launcher[@]}" "$cxx" $flags "$consumer_src/consumer.cpp" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs tidecast) -Wl,-rpath,"$libdir"
mkdir -p "$work/recordings"
start_nginx_peer "$build" "$work/recordings" "$work"
# The application starts as the README shows: exactly once, so no start finds one running.
run_log="$work/consumer-pc.log"
if ! (cd "$work" && "$work/consumer-pc" "$NGINX_LIVE_URL/pkgtest" 6) >"$run_log" 2>&1; then
  cat "$run_log"
  exit 1
fi
cat "$run_log"
if grep -q 'streaming session is still running' "$run_log"; then
  echo "the application's start found a stream already running"
  exit 1
fi
stop_nginx_peer
recording="$work/recordings/pkgtest.flv"
[ -s "$recording" ] || { echo "nginx recorded nothing"; exit 1; }
streams=$("$ffprobe" -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$recording")
duration=$("$ffprobe" -v error -show_entries format=duration -of csv=p=0 "$recording")
echo "recorded: $(echo "$streams" | tr '\n' ' ')for $duration s"
echo "$streams" | grep -qx 'h264,320,240' || { echo "no H.264 320x240 stream in the recording"; exit 1; }
echo "$streams" | grep -qx 'aac' || { echo "no AAC stream in the recording"; exit 1; }
awk -v d="$duration" 'BEGIN { exit !(d >= 3) }' || { echo "the recording lasts $duration s, not the ~6 s published"; exit 1; }
rm -rf "$work"
echo "package test passed"
