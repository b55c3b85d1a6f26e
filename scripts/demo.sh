#!/usr/bin/env bash
# A first look at Tidecast: installs what is needed, builds the publish example (Release, in
# build/demo), starts a private nginx-rtmp on a free loopback port (the test fixture's own
# configuration, in a temporary directory), streams 10 s of the synthetic camera and a tone
# through the library's public facade (RVMediaStreamingSession, in tidecast-publish: one
# status line per second), stops nginx and shows what it recorded (ffprobe: codecs, size,
# frame rate, duration, frame counts). The recording is kept (<build dir>/recordings/demo.flv,
# replaced by the next run) and its path printed.
#
#   bash scripts/demo.sh                      # the whole round trip on this machine
#   bash scripts/demo.sh --url rtmp://host/app/stream   # publish to that server instead
#   bash scripts/demo.sh --help               # what it does and takes, nothing else
#   bash scripts/demo.sh --show-recording FILE   # the summary of an FLV recording, nothing else
#
# Any other flags go to tidecast-publish (e.g. --seconds 20 --beauty --watermark logo.png;
# see tidecast-publish --help). BUILD_DIR and JOBS change the build folder and parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF_USAGE'
usage: bash scripts/demo.sh [--url rtmp://host[:port]/app/stream] [tidecast-publish options]
Installs what the build needs, builds the publish example (Release, in build/demo) and
streams 10 s of the synthetic camera and a tone through RVMediaStreamingSession, printing
one status line a second.
  (no --url)   starts a private nginx-rtmp on a free loopback port, publishes to it, then
               shows what nginx recorded (codecs, size, frame rate, duration, frame counts)
               and keeps the recording as build/demo/recordings/demo.flv
  --url URL    publishes to that server instead (nothing is started or recorded here)
  --show-recording FILE   only shows what an FLV recording holds, as after a run
  --help       this text
Other options go to tidecast-publish: --seconds N, --size WxH, --fps N, --video-bitrate BPS,
--video-encoder session|writer, --audio-encoder platform|software, --quic-port N, --quic-ca FILE,
--camera synthetic|FILE, --microphone tone|FILE, --beauty, --watermark PNG, --no-adaptive,
--no-reconnect (build/demo/examples/publish/tidecast-publish --help says more once it is built).
Environment: BUILD_DIR (default build/demo), JOBS (default: all cores).
EOF_USAGE
}

# What a recording holds: codecs, size, the average frame rate (frames over time: the
# recording's millisecond timestamps make ffprobe's base rate guess twice the real one),
# duration and frame counts.
show_recording() {
  ffprobe -v error -count_frames \
    -show_entries stream=codec_type,codec_name,profile,width,height,avg_frame_rate,sample_rate,channels,nb_read_frames \
    -show_entries format=duration,bit_rate -of compact "$1" |
    awk -F'|' '
      { delete f; for (i = 2; i <= NF; i++) { n = index($i, "="); f[substr($i, 1, n - 1)] = substr($i, n + 1) } }
      $1 == "stream" && f["codec_type"] == "video" {
        split(f["avg_frame_rate"], r, "/")
        printf "video: %s (%s) %sx%s, %.2f fps on average, %s frames\n", f["codec_name"], f["profile"], f["width"],
               f["height"], (r[2] > 0 ? r[1] / r[2] : 0), f["nb_read_frames"] }
      $1 == "stream" && f["codec_type"] == "audio" {
        printf "audio: %s (%s) %s Hz, %s channel(s), %s frames\n", f["codec_name"], f["profile"], f["sample_rate"],
               f["channels"], f["nb_read_frames"] }
      $1 == "format" { printf "duration: %.2f s, %.0f kbit/s\n", f["duration"], f["bit_rate"] / 1000 }'
}

URL=""
ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --show-recording) show_recording "${2:?--show-recording needs a file}"; exit ;;
    --url) URL="${2:?--url needs a value}"; shift 2 ;;
    --url=*) URL="${1#--url=}"; shift ;;
    *) ARGS+=("$1"); shift ;;
  esac
done

bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build/demo}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDECAST_SANITIZE= -DTIDECAST_BUILD_BENCH=OFF >/dev/null
TARGETS=(tidecast-publish)
[ -z "$URL" ] && TARGETS+=(nginx_rtmp_peer)
echo "demo: building ${TARGETS[*]} in $BUILD_DIR"
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target "${TARGETS[@]}"
PUBLISH="$BUILD_DIR/examples/publish/tidecast-publish"

if [ -n "$URL" ]; then
  exec "$PUBLISH" --seconds 10 "${ARGS[@]}" --url "$URL"
fi

# nginx works in a temporary directory; the recording is copied out of it when nginx stops.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tidecast-demo.XXXXXX")
RECORDINGS="$BUILD_DIR/recordings"
mkdir -p "$RECORDINGS"
rm -f "$RECORDINGS/demo.flv"  # never report an older run's recording
source scripts/nginx-peer.sh
trap 'stop_nginx_peer; rm -rf "$WORK"' EXIT
start_nginx_peer "$BUILD_DIR" "$RECORDINGS" "$WORK" || { echo "demo: nginx-rtmp did not start" >&2; exit 1; }
LIVE=$NGINX_LIVE_URL
echo "demo: nginx-rtmp listens at $LIVE (recording into $RECORDINGS)"
echo

status=0
"$PUBLISH" --seconds 10 "${ARGS[@]}" --url "$LIVE/demo" || status=$?
stop_nginx_peer
echo
if [ "$status" -ne 0 ]; then
  echo "demo: tidecast-publish failed (exit status $status)" >&2
  exit "$status"
fi

REC="$(cd "$RECORDINGS" && pwd)/demo.flv"
[ -s "$REC" ] || { echo "demo: nginx recorded nothing" >&2; exit 1; }
echo "== what nginx recorded: demo.flv, $(stat -c %s "$REC") bytes =="
show_recording "$REC"
echo
echo "demo: the recording is kept at $REC (play it with: ffplay $REC)"
