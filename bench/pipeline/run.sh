#!/usr/bin/env bash
# The whole capture-and-publish pipeline against ffmpeg on the same files. The run first makes
# a detailed video at each size (a zooming Mandelbrot picture with light grain, H.264 at high
# quality, 10 s, looped by both publishers) and a WAV (two tones and a little noise, 48 kHz
# mono). tidecast-publish shows the video through its media-file camera and plays the WAV into
# its microphone (RVMediaStreamingSession: the camera source's pipeline, the audio engine, the
# core session's x264 compression session and AAC encoder, FLV over RTMP), with the beauty
# filter off and on; ffmpeg -re decodes the same files and encodes them with the compression
# session's x264 settings (veryfast + zerolatency, Main, CABAC, a key frame every 2 s, no
# B-frames, no scene cut, the same average bitrate and a 1 s VBV of 1.5 times it, 4 sliced
# threads) and AAC-LC 96 kbit/s mono at 48 kHz, to the same private nginx-rtmp.
# Two sizes, 640x360 at 24 fps and 1280x720 at 30 fps, taking turns, several times, in one
# run. For each it reports, as medians: the CPU seconds spent per second of stream (user +
# system of the process, GNU time), the peak resident memory, the context switches per second
# of stream, the recorded bitrate, and the share of the file's pictures that reached the
# recording; then the ratios of ours to ffmpeg's at the same size.
#
#   bash bench/pipeline/run.sh [--runs N] [--seconds S]
#
# BUILD_DIR names a Release build to use (default build/release; configured and built here if
# needed); JOBS the build parallelism; PIN a CPU list every publisher is pinned to (taskset).
# BEFORE_BIN names another tidecast-publish (an older build: before and after a change), which
# joins the rotation with the beauty filter off.
# Needs nginx with the RTMP module, ffmpeg and GNU time (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/measure.sh
bench_options "$0" "$@"
bench_tools ffmpeg ffprobe /usr/bin/time
bench_build tidecast-publish nginx_rtmp_peer
PUBLISH="$BUILD_DIR/examples/publish/tidecast-publish"

bench_work

# size fps bitrate
SETTINGS=("640x360 24 800000" "1280x720 30 2500000")

echo "bench: making the test files" >&2
for s in "${SETTINGS[@]}"; do
  read -r size fps bitrate <<<"$s"
  ffmpeg -nostdin -v error -f lavfi -i "mandelbrot=size=$size:rate=$fps,noise=alls=8:allf=t+u,format=yuv420p" \
    -t 10 -c:v libx264 -preset veryfast -crf 18 -g "$fps" "$WORK/camera-$size.mp4"
done
ffmpeg -nostdin -v error -f lavfi \
  -i "aevalsrc=0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1250*t)+0.02*(random(0)-0.5):sample_rate=48000:duration=10" \
  -c:a pcm_s16le "$WORK/microphone.wav"

start_nginx_peer "$BUILD_DIR" "$WORK/rec" "$WORK" || { echo "bench: nginx-rtmp did not start" >&2; exit 1; }
LIVE=$NGINX_LIVE_URL

echo "bench: $RUNS runs of $SECONDS_PER_RUN s each, taking turns, to nginx at $LIVE ($(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
for run in $(seq "$RUNS"); do
  for s in "${SETTINGS[@]}"; do
    read -r size fps bitrate <<<"$s"
    tag="${size}-${fps}"
    kbit=$((bitrate / 1000))
    x264="keyint=$((2 * fps)):min-keyint=$((fps / 5)):scenecut=0:bframes=0:cabac=1"
    x264="$x264:vbv-maxrate=$((kbit * 3 / 2)):vbv-bufsize=$((kbit * 3 / 2)):threads=4:sliced-threads=1"
    echo "run $run, $size $fps fps (load $(cut -d' ' -f1 /proc/loadavg))" >&2
    tidecast=("$PUBLISH" --seconds "$SECONDS_PER_RUN" --size "$size" --fps "$fps" --video-bitrate "$bitrate"
      --no-adaptive --camera "$WORK/camera-$size.mp4" --microphone "$WORK/microphone.wav")
    measure "tidecast-$tag" "tidecast-$tag-$run" "${tidecast[@]}" --url "$LIVE/tidecast-$tag-$run"
    if [ -n "${BEFORE_BIN:-}" ]; then
      measure "before-$tag" "before-$tag-$run" "$BEFORE_BIN" "${tidecast[@]:1}" --url "$LIVE/before-$tag-$run"
    fi
    measure "ffmpeg-$tag" "ffmpeg-$tag-$run" ffmpeg -nostdin -v error -re -stream_loop -1 -i "$WORK/camera-$size.mp4" \
      -re -stream_loop -1 -i "$WORK/microphone.wav" -t "$SECONDS_PER_RUN" -map 0:v -map 1:a \
      -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -pix_fmt yuv420p -b:v "$bitrate" \
      -x264-params "$x264" -c:a aac -b:a 96k -ac 1 -ar 48000 -f flv "$LIVE/ffmpeg-$tag-$run"
    measure "tidecast-beauty-$tag" "tidecast-beauty-$tag-$run" "${tidecast[@]}" --beauty \
      --url "$LIVE/tidecast-beauty-$tag-$run"
  done
done
stop_nginx_peer

# The median over the runs of each run's CPU ratio to ffmpeg's run beside it: load that drifts
# between runs moves both of a pair alike.
paired_cpu_ratio() {
  paste -d' ' "$WORK/$1.txt" "$WORK/$2.txt" | awk '{a = $1 + $2; b = $7 + $8; if (b > 0) printf "%.3f\n", a / b}' | median
}

echo
echo "Median of $RUNS runs, $SECONDS_PER_RUN s each, $(nproc) cores (load at the end $(cut -d' ' -f1-3 /proc/loadavg)):"
echo
echo "| size | publisher | CPU s per stream s | peak RSS (MiB) | context switches/s | recorded kbit/s | pictures recorded (%) | CPU / ffmpeg | CPU / ffmpeg, paired runs | RSS / ffmpeg | switches / ffmpeg |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for s in "${SETTINGS[@]}"; do
  read -r size fps bitrate <<<"$s"
  tag="${size}-${fps}"
  FF_CPU=$(cpu "ffmpeg-$tag"); FF_RSS=$(rss "ffmpeg-$tag"); FF_CSW=$(csw "ffmpeg-$tag")
  publishers=(tidecast tidecast-beauty ffmpeg)
  [ -n "${BEFORE_BIN:-}" ] && publishers=(tidecast before tidecast-beauty ffmpeg)
  for who in "${publishers[@]}"; do
    case $who in
      tidecast) name="tidecast-publish (beauty off)" ;;
      before) name="BEFORE_BIN (beauty off)" ;;
      tidecast-beauty) name="tidecast-publish (beauty on)" ;;
      ffmpeg) name="ffmpeg -re (same files)" ;;
    esac
    C=$(cpu "$who-$tag"); R=$(rss "$who-$tag"); W=$(csw "$who-$tag")
    K=$(recorded_kbps "$who-$tag"); P=$(pictures_kept "$who-$tag" "$fps")
    Q=$(paired_cpu_ratio "$who-$tag" "ffmpeg-$tag")
    awk -v sz="$size $fps fps" -v n="$name" -v c="$C" -v r="$R" -v w="$W" -v k="$K" -v p="$P" -v q="$Q" \
      -v fc="$FF_CPU" -v fr="$FF_RSS" -v fw="$FF_CSW" \
      'BEGIN {printf "| %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f |\n", sz, n, c, r, w, k, p,
              (fc > 0 ? c / fc : 0), q, (fr > 0 ? r / fr : 0), (fw > 0 ? w / fw : 0)}'
  done
done
