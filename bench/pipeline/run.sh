#!/usr/bin/env bash
# The whole capture-and-publish pipeline against ffmpeg. tidecast-publish streams its
# synthetic camera and tone through RVMediaStreamingSession (camera pipeline on the GPU,
# beauty filter off and on, the audio engine, x264 and AAC, FLV over RTMP); ffmpeg publishes
# comparable content (lavfi testsrc + sine) with the same encoder settings (x264 veryfast +
# zerolatency, Main profile, a key frame every 2 s, the same bitrate; AAC-LC 96 kbit/s mono
# at 48 kHz, the rate the facade encodes a microphone at) to the same private nginx-rtmp.
# Two sizes, 640x360 at 24 fps and 1280x720 at 30 fps, taking turns, several times, in one
# run. For each it reports the CPU seconds spent per second of stream (user + system of the
# process, from /usr/bin/time) and the peak resident memory, as medians, and the ratios of
# ours to ffmpeg's of the same size.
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

# size fps bitrate
SETTINGS=("640x360 24 800000" "1280x720 30 2500000")

echo "bench: $RUNS runs of $SECONDS_PER_RUN s each, taking turns, to nginx at $LIVE ($(nproc) cores)" >&2
for run in $(seq "$RUNS"); do
  for s in "${SETTINGS[@]}"; do
    read -r size fps bitrate <<<"$s"
    tag="${size}-${fps}"
    echo "run $run, $size $fps fps" >&2
    measure "tidecast-$tag" "tidecast-$tag-$run" "$PUBLISH" --url "$LIVE/tidecast-$tag-$run" \
      --seconds "$SECONDS_PER_RUN" --size "$size" --fps "$fps" --video-bitrate "$bitrate" --no-adaptive
    measure "tidecast-beauty-$tag" "tidecast-beauty-$tag-$run" "$PUBLISH" --url "$LIVE/tidecast-beauty-$tag-$run" \
      --seconds "$SECONDS_PER_RUN" --size "$size" --fps "$fps" --video-bitrate "$bitrate" --no-adaptive --beauty
    measure "ffmpeg-$tag" "ffmpeg-$tag-$run" ffmpeg -nostdin -v error -re \
      -f lavfi -i "testsrc=size=$size:rate=$fps" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
      -t "$SECONDS_PER_RUN" -map 0:v -map 1:a \
      -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -pix_fmt yuv420p -g $((2 * fps)) \
      -b:v "$bitrate" -c:a aac -b:a 96k -ac 1 -f flv "$LIVE/ffmpeg-$tag-$run"
  done
done
stop_nginx_peer

# Recorded bitrate (what each actually sent), median over the runs.
recorded_kbps() {
  local who=$1
  for f in "$WORK/rec/$who"-[0-9]*.flv; do
    ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$f"
  done | sort -n | awk '{v[NR] = $1} END {printf "%.0f", v[int((NR + 1) / 2)] / 1000}'
}

echo
echo "Median of $RUNS runs, $SECONDS_PER_RUN s each, $(nproc) cores:"
echo
echo "| size | publisher | CPU s per stream s | peak RSS (MiB) | recorded kbit/s | CPU ratio to ffmpeg | RSS ratio to ffmpeg |"
echo "|---|---|---|---|---|---|---|"
for s in "${SETTINGS[@]}"; do
  read -r size fps bitrate <<<"$s"
  tag="${size}-${fps}"
  FF_CPU=$(cpu "ffmpeg-$tag"); FF_RSS=$(rss "ffmpeg-$tag")
  for who in tidecast tidecast-beauty ffmpeg; do
    name=$who
    case $who in
      tidecast) name="tidecast-publish (facade, beauty off)" ;;
      tidecast-beauty) name="tidecast-publish (facade, beauty on)" ;;
      ffmpeg) name="ffmpeg (testsrc + sine, libx264, aac, flv)" ;;
    esac
    C=$(cpu "$who-$tag"); R=$(rss "$who-$tag"); K=$(recorded_kbps "$who-$tag")
    awk -v sz="$size $fps fps" -v n="$name" -v c="$C" -v r="$R" -v k="$K" -v fc="$FF_CPU" -v fr="$FF_RSS" \
      'BEGIN {printf "| %s | %s | %s | %s | %s | %.2f | %.2f |\n", sz, n, c, r, k, (fc > 0 ? c / fc : 0), (fr > 0 ? r / fr : 0)}'
  done
done
