#!/usr/bin/env bash
# The core streaming session against the pipeline it drives: the same 30 s of 640x360 24 fps
# synthetic video and a 44.1 kHz mono tone (x264 veryfast + zerolatency, Main profile, a key
# frame every 2 s, 800 kbit/s; AAC-LC 96 kbit/s) published to one private nginx-rtmp by
# tidecast-session-publish (through RVStreamingSession) and by tidecast-publish (the encoders
# and the RTMP session driven directly), taking turns, several times. For each it reports the
# CPU seconds spent per second of stream (user + system of the process, from GNU time) and the
# peak resident memory, as medians, and the ratio of the session to the direct pipeline.
#
#   bash bench/session/run.sh [--runs N] [--seconds S]
#
# BUILD_DIR names a Release build to use (default build/release; configured and built here if
# needed); JOBS the build parallelism. Needs nginx with the RTMP module, ffprobe and GNU time.
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/measure.sh
bench_options "$0" "$@"
bench_tools ffprobe /usr/bin/time
bench_build tidecast-publish tidecast-session-publish nginx_rtmp_peer
DIRECT="$BUILD_DIR/examples/publish/tidecast-publish"
SESSION="$BUILD_DIR/bench/session/tidecast-session-publish"

bench_work
start_nginx_peer "$BUILD_DIR" "$WORK/rec" "$WORK" || { echo "bench: nginx-rtmp did not start" >&2; exit 1; }
LIVE=$NGINX_LIVE_URL

FLAGS=(--seconds "$SECONDS_PER_RUN" --size 640x360 --fps 24 --video-bitrate 800000)
echo "bench: $RUNS runs of $SECONDS_PER_RUN s each, taking turns, to nginx at $LIVE ($(nproc) cores)" >&2
for run in $(seq "$RUNS"); do
  echo "run $run" >&2
  measure session "session-$run" "$SESSION" --url "$LIVE/session-$run" "${FLAGS[@]}"
  measure direct "direct-$run" "$DIRECT" --url "$LIVE/direct-$run" "${FLAGS[@]}"
done
stop_nginx_peer

# Recorded bitrate and picture count (what each actually sent), medians over the runs.
probe_median() {
  local who=$1 entries=$2 select=$3
  for f in "$WORK/rec/$who"-*.flv; do
    ffprobe -v error $select -show_entries "$entries" -of csv=p=0 "$f"
  done | sort -n | awk '{v[NR] = $1} END {printf "%.0f", v[int((NR + 1) / 2)]}'
}
kbps() { echo $(( $(probe_median "$1" format=bit_rate "") / 1000 )); }
frames() { probe_median "$1" stream=nb_read_frames "-count_frames -select_streams v:0"; }

S_CPU=$(cpu session); D_CPU=$(cpu direct)
S_RSS=$(rss session); D_RSS=$(rss direct)
echo
echo "Median of $RUNS runs, $SECONDS_PER_RUN s each, 640x360 24 fps, $(nproc) cores:"
echo
echo "| publisher | CPU s per stream s | peak RSS (MiB) | recorded kbit/s | recorded pictures |"
echo "|---|---|---|---|---|"
echo "| core session (tidecast-session-publish) | $S_CPU | $S_RSS | $(kbps session) | $(frames session) |"
echo "| encoders + RTMP session (tidecast-publish) | $D_CPU | $D_RSS | $(kbps direct) | $(frames direct) |"
awk -v a="$S_CPU" -v b="$D_CPU" -v c="$S_RSS" -v d="$D_RSS" \
  'BEGIN {printf "| ratio session / direct | %.2f | %.2f | | |\n", (b > 0 ? a / b : 0), (d > 0 ? c / d : 0)}'
