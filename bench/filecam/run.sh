#!/usr/bin/env bash
# The media-file camera on a heavy video file: does the stream keep every picture? The run
# makes a camera-grade, intra-heavy file (1280x720 at 30 fps, a zooming Mandelbrot picture
# under strong grain, H.264 at a fixed low quantiser with a key frame every second: about
# 100 Mbit/s, 10 s, looped), measures how long libavcodec takes to decode it on one thread and
# on its own threads (ffmpeg -threads 1 / 0, decoding only), then publishes it at 1280x720
# 30 fps 2500 kbit/s to a private nginx-rtmp with:
#
#   - tidecast-publish --camera FILE --no-adaptive (the media-file camera, the camera source,
#     the compression session), beauty off;
#   - BEFORE_BIN (when set): another tidecast-publish build, in the same rotation;
#   - ffmpeg -re on the same file with the compression session's x264 settings.
#
# It reports medians over the runs: the share of the file's pictures that reached the
# recording (packets against the file's rate times the recording's length), the CPU seconds
# per stream second and the peak resident memory; and the decode time per picture.
#
#   bash bench/filecam/run.sh [--runs N] [--seconds S]
#
# BUILD_DIR, JOBS and PIN as for bench/pipeline/run.sh. Needs nginx with the RTMP module,
# ffmpeg and GNU time (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/measure.sh
bench_options "$0" "$@"
bench_tools ffmpeg ffprobe /usr/bin/time
bench_build tidecast-publish nginx_rtmp_peer
PUBLISH="$BUILD_DIR/examples/publish/tidecast-publish"

bench_work

SIZE=1280x720
FPS=30
BITRATE=2500000
CAMERA="$WORK/heavy.mp4"
echo "bench: making the heavy file" >&2
ffmpeg -nostdin -v error -f lavfi -i "mandelbrot=size=$SIZE:rate=$FPS,noise=alls=12:allf=t+u,format=yuv420p" \
  -t 10 -c:v libx264 -preset veryfast -qp 12 -g "$FPS" "$CAMERA"
FILE_KBPS=$(ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$CAMERA" | awk '{printf "%.0f", $1 / 1000}')
PICTURES=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$CAMERA")

# Wall milliseconds per picture of one decode of the file (libavcodec, `threads` threads).
decode_ms() {
  local threads=$1
  /usr/bin/time -f "%e" -o "$WORK/decode.txt" ffmpeg -nostdin -v error -threads "$threads" -i "$CAMERA" -f null -
  awk -v n="$PICTURES" '{printf "%.1f\n", 1000 * $1 / n}' "$WORK/decode.txt"
}

start_nginx_peer "$BUILD_DIR" "$WORK/rec" "$WORK" || { echo "bench: nginx-rtmp did not start" >&2; exit 1; }
LIVE=$NGINX_LIVE_URL

echo "bench: $RUNS runs of $SECONDS_PER_RUN s each, taking turns, to nginx at $LIVE ($(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)); the file: $FILE_KBPS kbit/s, $PICTURES pictures" >&2
kbit=$((BITRATE / 1000))
x264="keyint=$((2 * FPS)):min-keyint=$((FPS / 5)):scenecut=0:bframes=0:cabac=1"
x264="$x264:vbv-maxrate=$((kbit * 3 / 2)):vbv-bufsize=$((kbit * 3 / 2)):threads=4:sliced-threads=1"
for run in $(seq "$RUNS"); do
  echo "run $run (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  decode_ms 1 >>"$WORK/decode-1.txt"
  decode_ms 0 >>"$WORK/decode-0.txt"
  echo "  decode: $(tail -1 "$WORK/decode-1.txt") ms a picture on one thread, $(tail -1 "$WORK/decode-0.txt") on libavcodec's threads" >&2
  tidecast=("$PUBLISH" --seconds "$SECONDS_PER_RUN" --size "$SIZE" --fps "$FPS" --video-bitrate "$BITRATE"
    --no-adaptive --camera "$CAMERA")
  measure tidecast "tidecast-$run" "${tidecast[@]}" --url "$LIVE/tidecast-$run"
  if [ -n "${BEFORE_BIN:-}" ]; then
    measure before "before-$run" "$BEFORE_BIN" "${tidecast[@]:1}" --url "$LIVE/before-$run"
  fi
  measure ffmpeg "ffmpeg-$run" ffmpeg -nostdin -v error -re -stream_loop -1 -i "$CAMERA" -t "$SECONDS_PER_RUN" \
    -map 0:v -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -pix_fmt yuv420p -b:v "$BITRATE" \
    -x264-params "$x264" -f flv "$LIVE/ffmpeg-$run"
done
stop_nginx_peer

echo
echo "Median of $RUNS runs, $SECONDS_PER_RUN s each, $(nproc) cores (load at the end $(cut -d' ' -f1-3 /proc/loadavg));"
echo "the file: $SIZE $FPS fps, $FILE_KBPS kbit/s; decoding it takes $(median <"$WORK/decode-1.txt") ms a picture on one"
echo "thread, $(median <"$WORK/decode-0.txt") ms on libavcodec's threads (the budget is $(awk -v f="$FPS" 'BEGIN {printf "%.1f", 1000 / f}') ms):"
echo
echo "| publisher | pictures recorded (%) | CPU s per stream s | peak RSS (MiB) |"
echo "|---|---|---|---|"
publishers=(tidecast ffmpeg)
[ -n "${BEFORE_BIN:-}" ] && publishers=(tidecast before ffmpeg)
for who in "${publishers[@]}"; do
  case $who in
    tidecast) name="tidecast-publish --camera FILE" ;;
    before) name="BEFORE_BIN --camera FILE" ;;
    ffmpeg) name="ffmpeg -re (same file)" ;;
  esac
  echo "| $name | $(pictures_kept "$who" "$FPS") | $(cpu "$who") | $(rss "$who") |"
done
