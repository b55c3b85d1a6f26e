# Sourced by the whole-program benchmarks (bench/pipeline/run.sh, bench/session/run.sh, ...):
# the command line, the Release build they use, their work folder and the measurement of one
# publishing process.
#   bench_options <program> [--runs N] [--seconds S]
#       sets RUNS (default 3) and SECONDS_PER_RUN (default 30); exits on anything else
#   bench_tools <program...>
#       exits when one of them is missing
#   bench_build <target...>
#       configures BUILD_DIR (default build/release) as a Release tree when needed and builds
#       the targets (JOBS jobs); sets BUILD_DIR
#   bench_work
#       makes the work folder $WORK (with $WORK/rec for the recordings), removed at exit, and
#       loads scripts/nginx-peer.sh, whose server is stopped at exit
#   measure <who> <stream> <command...>
#       runs the command under GNU time (under `taskset -c $PIN` when PIN names CPUs), appends
#       "<user> <system> <max rss KiB> <wall> <voluntary> <involuntary context switches>" to
#       $WORK/<who>.txt and prints one line per run; exits when the command fails
#   cpu <who> / rss <who> / csw <who>
#       the median CPU seconds per stream second ($SECONDS_PER_RUN), peak RSS in MiB and
#       context switches (voluntary + involuntary) per stream second
#   median
#       the median of the numbers on standard input
#   stop_pid <pid>
#       TERM, then KILL after 5 s; waits for it
#   bench_namespaces <name> <netns...>
#       for the benchmarks on network namespaces: makes WORK (a temp folder named after the
#       benchmark) and clears RUN_PID, POLL_PID and NGINX_PID; on exit, bench_teardown, then
#       WORK is removed (kept, and named, with KEEP_WORK=1)
#   bench_poll_stat <netns> <output file> <interval s> <awk program>
#       in the background (POLL_PID): every interval, nginx's stat page inside the namespace,
#       its line ends removed, goes through the awk program (`now` set to the epoch ms), whose
#       lines are appended to the output file
#   bench_teardown
#       stops RUN_PID, POLL_PID and NGINX_PID and deletes the namespaces
#   bench_nginx <netns> <dir> <rtmp address>
#       starts a private nginx-rtmp inside the network namespace: RTMP on <address>:1935,
#       application "live" recording every stream into <dir>/rec, its stat page on the
#       namespace's own http://127.0.0.1:8080/stat; sets NGINX_PID; fails when it does not
#       answer within 5 s
#   recorded_kbps <who> / pictures_kept <who> <fps>
#       the median recorded bitrate and share of the file's pictures (%) of the recordings
#       $WORK/rec/<who>-<run>.flv

bench_options() {
  local program=$1
  shift
  RUNS=3
  SECONDS_PER_RUN=30
  while [ $# -gt 0 ]; do
    case "$1" in
      --runs) RUNS="${2:?}"; shift 2 ;;
      --seconds) SECONDS_PER_RUN="${2:?}"; shift 2 ;;
      *) echo "usage: $program [--runs N] [--seconds S]" >&2; exit 2 ;;
    esac
  done
}

bench_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
}

bench_build() {
  BUILD_DIR=${BUILD_DIR:-build/release}
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDECAST_SANITIZE= >/dev/null
  fi
  grep -q '^TIDECAST_SANITIZE:STRING=$' "$BUILD_DIR/CMakeCache.txt" ||
    echo "bench: warning: $BUILD_DIR is a sanitizer build; figures will not mean much" >&2
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target "$@" >/dev/null
}

bench_work() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/tidecast-bench.XXXXXX")
  source scripts/nginx-peer.sh
  trap 'stop_nginx_peer; rm -rf "$WORK"' EXIT
  mkdir "$WORK/rec"
}

measure() {
  local who=$1 stream=$2
  shift 2
  local pin=()
  [ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")
  if ! /usr/bin/time -f "%U %S %M %e %w %c" -o "$WORK/time.txt" ${pin[@]+"${pin[@]}"} "$@" >"$WORK/$stream.log" 2>&1; then
    echo "bench: $who failed:" >&2
    tail -20 "$WORK/$stream.log" >&2
    exit 1
  fi
  tail -1 "$WORK/time.txt" >>"$WORK/$who.txt"
  echo "  $who: $(tail -1 "$WORK/time.txt" | awk -v s="$SECONDS_PER_RUN" '{printf "%.3f CPU s per stream s, %.1f MiB peak, %.0f context switches/s", ($1 + $2) / s, $3 / 1024, ($5 + $6) / s}')" >&2
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
cpu() { awk -v s="$SECONDS_PER_RUN" '{printf "%.4f\n", ($1 + $2) / s}' "$WORK/$1.txt" | median; }
rss() { awk '{printf "%.1f\n", $3 / 1024}' "$WORK/$1.txt" | median; }
csw() { awk -v s="$SECONDS_PER_RUN" '{printf "%.0f\n", ($5 + $6) / s}' "$WORK/$1.txt" | median; }

bench_nginx() {
  local ns=$1 d=$2 address=$3
  mkdir -p "$d/rec" "$d/logs" "$d/tmp"
  cat >"$d/nginx.conf" <<EOF
load_module modules/ngx_rtmp_module.so;
user root;
daemon off; worker_processes 1;
pid $d/nginx.pid; error_log $d/logs/error.log info;
events { worker_connections 64; }
rtmp {
  access_log $d/logs/rtmp-access.log;
  server {
    listen $address:1935; chunk_size 4096;
    application live { live on; record all; record_path $d/rec; record_unique off; }
  }
}
http {
  access_log $d/logs/access.log;
  client_body_temp_path $d/tmp/body; proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fcgi; uwsgi_temp_path $d/tmp/uwsgi; scgi_temp_path $d/tmp/scgi;
  server { listen 127.0.0.1:8080; location /stat { rtmp_stat all; } }
}
EOF
  ip netns exec "$ns" nginx -c "$d/nginx.conf" -e "$d/logs/error.log" >"$d/logs/nginx.out" 2>&1 &
  NGINX_PID=$!
  for _ in $(seq 200); do
    kill -0 "$NGINX_PID" 2>/dev/null || return 1
    ip netns exec "$ns" curl -sf -o /dev/null http://127.0.0.1:8080/stat && return 0
    sleep 0.025
  done
  return 1
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

BENCH_NAMESPACES=()
bench_teardown() {
  stop_pid "${RUN_PID:-}"; RUN_PID=""
  stop_pid "${POLL_PID:-}"; POLL_PID=""
  stop_pid "${NGINX_PID:-}"; NGINX_PID=""
  local ns
  for ns in ${BENCH_NAMESPACES[@]+"${BENCH_NAMESPACES[@]}"}; do ip netns del "$ns" 2>/dev/null; done
  return 0
}

bench_namespaces() {
  local name=$1
  shift
  BENCH_NAMESPACES=("$@")
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/tidecast-$name.XXXXXX")
  NGINX_PID=""
  POLL_PID=""
  RUN_PID=""
  trap 'bench_teardown; if [ -n "${KEEP_WORK:-}" ]; then echo "bench: kept $WORK" >&2; else rm -rf "$WORK"; fi' EXIT
  trap 'exit 130' INT TERM HUP
}

bench_poll_stat() {
  ip netns exec "$1" bash -c '
    out=$1 step=$2 program=$3
    while :; do
      now=$(date +%s%3N)
      curl -s -m 1 http://127.0.0.1:8080/stat | tr -d "\r\n" | awk -v now="$now" "$program" >>"$out"
      sleep "$step"
    done' poller "$2" "$3" "$4" &
  POLL_PID=$!
}

# Medians over the runs of what was recorded: the bitrate, and the share of the pictures the
# file offered in the recording's length that it holds.
recorded_kbps() {
  for f in "$WORK/rec/$1"-[0-9]*.flv; do
    ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$f"
  done | awk '{printf "%.0f\n", $1 / 1000}' | median
}
pictures_kept() {
  local who=$1 fps=$2 f
  for f in "$WORK/rec/$who"-[0-9]*.flv; do
    ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets:format=duration \
      -of default=nw=1:nk=1 "$f" | paste -sd' ' | awk -v r="$fps" '{printf "%.1f\n", 100 * $1 / ($2 * r)}'
  done | median
}
