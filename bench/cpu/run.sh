#!/usr/bin/env bash
# CPU per second of stream: tidecast-publish against ffmpeg encoding the identical pictures.
# tidecast-dump-pictures writes the pictures tidecast-publish's synthetic camera makes (the
# capture layer's test pattern at 640x360, filled into the 640x368 it encodes, converted to
# I420 as the compression session does) to a raw file; ffmpeg reads that file in real time (-re, looped) and encodes it with the x264 settings
# of the compression session (veryfast, zerolatency, Main, CABAC, a key frame every 2 s, no
# B-frames, no scene cut, 800 kbit/s average with a 1.2 Mbit/s limit over 1 s, 4 sliced
# threads) plus AAC-LC 96 kbit/s mono from a tone, to the same private nginx-rtmp on loopback.
# Publishers take turns; CPU is user + system of the process (GNU time) over the stream's
# length; medians over the runs. Our side also converts (and crops on the GPU) each picture;
# ffmpeg's starts from the converted file.
#
#   bash bench/cpu/run.sh [--runs N] [--seconds S]
#
# BUILD_DIR names a Release build (default build/release). PUBLISH_BIN overrides the program
# (e.g. an older build: before and after a change); BEFORE_BIN adds it as a third publisher.
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/measure.sh
bench_options "$0" "$@"
bench_tools ffmpeg ffprobe /usr/bin/time
bench_build tidecast-publish tidecast-dump-pictures nginx_rtmp_peer
PUBLISH=${PUBLISH_BIN:-$BUILD_DIR/examples/publish/tidecast-publish}

bench_work
# Ten seconds of pictures, looped by ffmpeg (the picture repeats every few seconds anyway).
"$BUILD_DIR/bench/cpu/tidecast-dump-pictures" 640 360 640 368 240 "$WORK/pictures.yuv"
start_nginx_peer "$BUILD_DIR" "$WORK/rec" "$WORK" || { echo "bench: nginx-rtmp did not start" >&2; exit 1; }
LIVE=$NGINX_LIVE_URL

X264="keyint=48:min-keyint=4:scenecut=0:bframes=0:cabac=1:vbv-maxrate=1200:vbv-bufsize=1200:threads=4:sliced-threads=1"
echo "bench: $RUNS runs of $SECONDS_PER_RUN s each, taking turns, to nginx at $LIVE ($(nproc) cores)" >&2
for run in $(seq "$RUNS"); do
  echo "run $run" >&2
  measure tidecast "tidecast-$run" "$PUBLISH" --url "$LIVE/tidecast-$run" --seconds "$SECONDS_PER_RUN" \
    --size 640x360 --fps 24 --video-bitrate 800000
  if [ -n "${BEFORE_BIN:-}" ]; then
    measure before "before-$run" "$BEFORE_BIN" --url "$LIVE/before-$run" --seconds "$SECONDS_PER_RUN" \
      --size 640x360 --fps 24 --video-bitrate 800000
  fi
  measure ffmpeg "ffmpeg-$run" ffmpeg -nostdin -v error -re -stream_loop -1 \
    -f rawvideo -pix_fmt yuv420p -s 640x368 -r 24 -i "$WORK/pictures.yuv" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$SECONDS_PER_RUN" -map 0:v -map 1:a \
    -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -b:v 800k -x264-params "$X264" \
    -c:a aac -b:a 96k -ac 1 -f flv "$LIVE/ffmpeg-$run"
done
stop_nginx_peer

kbps() {
  for f in "$WORK/rec/$1"-*.flv; do ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$f"; done |
    sort -n | awk '{v[NR] = $1} END {printf "%.0f", v[int((NR + 1) / 2)] / 1000}'
}
echo
echo "Median of $RUNS runs, $SECONDS_PER_RUN s each, 640x368 24 fps, $(nproc) cores:"
echo
echo "| publisher | CPU s per stream s | peak RSS (MiB) | recorded kbit/s |"
echo "|---|---|---|---|"
echo "| tidecast-publish | $(cpu tidecast) | $(rss tidecast) | $(kbps tidecast) |"
[ -n "${BEFORE_BIN:-}" ] && echo "| tidecast-publish (BEFORE_BIN) | $(cpu before) | $(rss before) | $(kbps before) |"
echo "| ffmpeg (same pictures from a raw file) | $(cpu ffmpeg) | $(rss ffmpeg) | $(kbps ffmpeg) |"
awk -v a="$(cpu tidecast)" -v b="$(cpu ffmpeg)" 'BEGIN {printf "| ratio tidecast / ffmpeg | %.2f | | |\n", (b > 0 ? a / b : 0)}'
