#!/usr/bin/env bash
# The whole publish pipeline against ffmpeg: the same 30 s of 640x360 24 fps synthetic video
# and a 44.1 kHz mono tone, encoded in real time (x264 veryfast + zerolatency, Main profile,
# a key frame every 2 s, 800 kbit/s; AAC-LC 96 kbit/s) and published as FLV over RTMP to the
# same private nginx-rtmp, by tidecast-publish and by ffmpeg (lavfi testsrc + sine), taking
# turns, several times. For each it reports the CPU seconds spent per second of stream (user +
# system of the process, from /usr/bin/time) and the peak resident memory, as medians, and
# the ratio of ours to ffmpeg's.
#
#   bash bench/pipeline/run.sh [--runs N] [--seconds S]
#
# BUILD_DIR names a Release build to use (default build/release; configured and built here if
# needed); JOBS the build parallelism. Needs nginx with the RTMP module, ffmpeg and GNU time
# (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/measure.sh
bench_options "$0" "$@"
bench_tools ffmpeg ffprobe /usr/bin/time
bench_build tidecast-publish nginx_rtmp_peer
PUBLISH="$BUILD_DIR/examples/publish/tidecast-publish"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tidecast-bench.XXXXXX")
source scripts/nginx-peer.sh
trap 'stop_nginx_peer; rm -rf "$WORK"' EXIT
mkdir "$WORK/rec"
start_nginx_peer "$BUILD_DIR" "$WORK/rec" "$WORK" || { echo "bench: nginx-rtmp did not start" >&2; exit 1; }
LIVE=$NGINX_LIVE_URL

echo "bench: $RUNS runs of $SECONDS_PER_RUN s each, taking turns, to nginx at $LIVE ($(nproc) cores)" >&2
for run in $(seq "$RUNS"); do
  echo "run $run" >&2
  measure tidecast "tidecast-$run" "$PUBLISH" --url "$LIVE/tidecast-$run" --seconds "$SECONDS_PER_RUN" \
    --size 640x360 --fps 24 --video-bitrate 800000
  measure ffmpeg "ffmpeg-$run" ffmpeg -nostdin -v error -re \
    -f lavfi -i "testsrc=size=640x360:rate=24" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t "$SECONDS_PER_RUN" -map 0:v -map 1:a \
    -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -pix_fmt yuv420p -g 48 -b:v 800k \
    -c:a aac -b:a 96k -ac 1 -f flv "$LIVE/ffmpeg-$run"
done
stop_nginx_peer

# Recorded bitrate (what each actually sent), median over the runs.
recorded_kbps() {
  local who=$1
  for f in "$WORK/rec/$who"-*.flv; do
    ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$f"
  done | sort -n | awk '{v[NR] = $1} END {printf "%.0f", v[int((NR + 1) / 2)] / 1000}'
}

OURS_CPU=$(cpu tidecast); FF_CPU=$(cpu ffmpeg)
OURS_RSS=$(rss tidecast); FF_RSS=$(rss ffmpeg)
OURS_KBPS=$(recorded_kbps tidecast); FF_KBPS=$(recorded_kbps ffmpeg)
echo
echo "Median of $RUNS runs, $SECONDS_PER_RUN s each, 640x360 24 fps, $(nproc) cores:"
echo
echo "| publisher | CPU s per stream s | peak RSS (MiB) | recorded kbit/s |"
echo "|---|---|---|---|"
echo "| tidecast-publish | $OURS_CPU | $OURS_RSS | $OURS_KBPS |"
echo "| ffmpeg (testsrc + sine, libx264, aac, flv) | $FF_CPU | $FF_RSS | $FF_KBPS |"
awk -v a="$OURS_CPU" -v b="$FF_CPU" -v c="$OURS_RSS" -v d="$FF_RSS" \
  'BEGIN {printf "| ratio tidecast / ffmpeg | %.2f | %.2f | |\n", (b > 0 ? a / b : 0), (d > 0 ? c / d : 0)}'
