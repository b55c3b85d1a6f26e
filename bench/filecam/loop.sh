#!/usr/bin/env bash
# What the media-file camera's loop costs. At the end of a file the camera seeks back to its
# start; how it readies the decoder for the next pass decides whether the pictures flow on or
# stop for a moment, and how much CPU each pass takes. The run makes three files, so that a
# loop comes about every second:
#
#   - 3840x2160 at 30 fps, HEVC at about 45 Mbit/s (as a phone records), one second: a moving
#     test picture under grain, BT.709;
#   - the same, 1.2 s trimmed without decoding from a 2 s file at 0.4 s, a picture that is not a
#     key picture (as editors and phones trim: the MP4's edit list keeps the 12 pictures from
#     the key picture before the cut to be decoded and dropped);
#   - 1920x1080 at 30 fps, H.264 at about 16 Mbit/s, one second, the same picture.
#
# For each file, in each run, taking turns:
#
#   - tidecast-filecam-loop FILE S 1280x720 (bench/filecam/filecam_loop.cpp): the camera in a
#     capture session with a video data output, after its first pass, for S seconds: the gap
#     between the last picture of a pass and the first of the next (largest, median), the
#     largest gap elsewhere, and the process's CPU time and minor page faults per second;
#   - tidecast-publish --camera FILE --size 1280x720 --fps 30 --video-bitrate 2500000
#     --no-adaptive --seconds S to a private nginx-rtmp: CPU seconds per stream second and
#     minor page faults per stream second of the whole process, and, from the recording, the
#     largest gap between consecutive video packets (their DTS) and the gaps over 100 ms.
#
# BEFORE_BUILD names Release build directories of other checkouts (before and after a change;
# several separated by spaces): the tidecast-publish of each, and tidecast-filecam-loop
# compiled here from this source against its headers and its libtidecast.so, join the
# rotation, named by their checkout's revision. Each needs the targets tidecast and
# tidecast-publish built.
#
#   bash bench/filecam/loop.sh [--runs N] [--seconds S]
#
# BUILD_DIR, JOBS and PIN as for bench/pipeline/run.sh. Needs nginx with the RTMP module,
# ffmpeg (with libx265 and libx264), g++ (for BEFORE_BUILD) and GNU time (scripts/setup.sh
# installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/measure.sh
bench_options "$0" "$@"
bench_tools ffmpeg ffprobe /usr/bin/time
bench_build tidecast-publish tidecast-filecam-loop nginx_rtmp_peer
PUBLISH="$BUILD_DIR/examples/publish/tidecast-publish"
LOOP="$BUILD_DIR/bench/filecam/tidecast-filecam-loop"

bench_work

# Each build taking part: "after" (this tree), then one per BEFORE_BUILD directory, named by its
# checkout's revision. PUBLISH_<i> and LOOP_<i> are its programs.
BUILDS=(after)
NAMES=("this tree")
PUBLISHERS=("$PUBLISH")
LOOPS=("$LOOP")
for before in ${BEFORE_BUILD:-}; do
  before=$(cd "$before" && pwd)
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$before/CMakeCache.txt" 2>/dev/null || true)
  publish="$before/examples/publish/tidecast-publish"
  if [ -z "$source_dir" ] || [ ! -f "$before/libtidecast.so" ] || [ ! -x "$publish" ]; then
    echo "bench: BEFORE_BUILD $before is not a build with tidecast and tidecast-publish built" \
      "(cmake --build $before --target tidecast tidecast-publish)" >&2
    exit 1
  fi
  bench_tools g++
  i=${#BUILDS[@]}
  echo "bench: building tidecast-filecam-loop against $source_dir" >&2
  g++ -std=c++20 -O2 -I"$source_dir/include" bench/filecam/filecam_loop.cpp -o "$WORK/tidecast-filecam-loop-$i" \
    -L"$before" -ltidecast -Wl,-rpath,"$before" -pthread
  BUILDS+=("before$i")
  NAMES+=("$(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo "$source_dir")")
  PUBLISHERS+=("$publish")
  LOOPS+=("$WORK/tidecast-filecam-loop-$i")
done

FPS=30
SIZE=1280x720
BITRATE=2500000
# tag size codec kbit/s seconds [trim: from seconds]
FILES=("hevc-2160p 3840x2160 libx265 45000 1" "hevc-2160p-trimmed 3840x2160 libx265 45000 2 0.4:1.2"
  "h264-1080p 1920x1080 libx264 16000 1")
echo "bench: making the files" >&2
for f in "${FILES[@]}"; do
  read -r tag size codec kbit seconds trim <<<"$f"
  case $codec in
    libx265) params=(-preset ultrafast -x265-params "log-level=error:keyint=$FPS") ;;
    libx264) params=(-preset veryfast -g "$FPS") ;;
  esac
  made=$WORK/$tag.mp4
  [ -n "$trim" ] && made=$WORK/$tag-whole.mp4
  ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=$size:rate=$FPS,noise=alls=10:allf=t+u,format=yuv420p" \
    -t "$seconds" -c:v "$codec" "${params[@]}" -b:v "${kbit}k" -maxrate "$((kbit * 11 / 10))k" \
    -bufsize "${kbit}k" -color_range tv -colorspace bt709 -color_primaries bt709 -color_trc bt709 "$made"
  if [ -n "$trim" ]; then
    ffmpeg -nostdin -v error -ss "${trim%:*}" -i "$made" -t "${trim#*:}" -c copy "$WORK/$tag.mp4"
  fi
done

# One file's description for the table: "3840x2160 hevc, 44.8 Mbit/s, 1.0 s" (", trimmed" for
# one that holds pictures only to be decoded and dropped).
describe_file() {
  ffprobe -v error -select_streams v:0 -show_entries stream=width,height,codec_name:format=bit_rate,duration \
    -of default=nw=1 "$WORK/$1.mp4" |
    awk -F= '{v[$1] = $2} END {printf "%sx%s %s, %.1f Mbit/s, %.1f s", v["width"], v["height"], v["codec_name"],
                                 v["bit_rate"] / 1e6, v["duration"]}'
  case $1 in *-trimmed) printf ", trimmed" ;; esac
}

# The key=value line of tidecast-filecam-loop, kept in $WORK/loop-<who>-<tag>.txt.
run_loop() {
  local who=$1 tag=$2 program=$3
  local pin=()
  [ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")
  if ! ${pin[@]+"${pin[@]}"} "$program" "$WORK/$tag.mp4" "$SECONDS_PER_RUN" "$SIZE" >"$WORK/loop.log" 2>&1; then
    echo "bench: tidecast-filecam-loop ($who) failed:" >&2
    tail -20 "$WORK/loop.log" >&2
    exit 1
  fi
  grep '^filecam-loop ' "$WORK/loop.log" >>"$WORK/loop-$who-$tag.txt"
  echo "  loop $who: $(grep -v '^filecam-loop ' "$WORK/loop.log" | tail -1)" >&2
}

# tidecast-publish under `measure`; GNU time inside it also writes the process's minor page
# faults to $WORK/faults-<who>-<tag>.txt (measure's own line has none).
run_publish() {
  local who=$1 tag=$2 program=$3 run=$4
  measure "publish-$who-$tag" "$who-$tag-$run" /usr/bin/time -f "%R" -a -o "$WORK/faults-$who-$tag.txt" \
    "$program" --camera "$WORK/$tag.mp4" --size "$SIZE" --fps "$FPS" --video-bitrate "$BITRATE" --no-adaptive \
    --seconds "$SECONDS_PER_RUN" --url "$LIVE/$who-$tag-$run"
}

start_nginx_peer "$BUILD_DIR" "$WORK/rec" "$WORK" || { echo "bench: nginx-rtmp did not start" >&2; exit 1; }
LIVE=$NGINX_LIVE_URL

echo "bench: $RUNS runs of $SECONDS_PER_RUN s each, taking turns, to nginx at $LIVE ($(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
for run in $(seq "$RUNS"); do
  # The builds take turns in an order turned by one place every run, so none always runs first.
  order=()
  for k in "${!BUILDS[@]}"; do order+=($(((k + run - 1) % ${#BUILDS[@]}))); done
  for f in "${FILES[@]}"; do
    read -r tag _ <<<"$f"
    echo "run $run, $tag (load $(cut -d' ' -f1 /proc/loadavg))" >&2
    for k in "${order[@]}"; do run_loop "${BUILDS[$k]}" "$tag" "${LOOPS[$k]}"; done
    for k in "${order[@]}"; do run_publish "${BUILDS[$k]}" "$tag" "${PUBLISHERS[$k]}" "$run"; done
  done
done
stop_nginx_peer

# The median over the runs of one field of the loop program's line, or of two fields' ratio.
loop_field() {
  awk -v k="$2" '{for (i = 2; i <= NF; i++) {split($i, kv, "="); if (kv[1] == k) print kv[2]}}' "$WORK/loop-$1.txt" |
    median
}
loop_rate() {
  awk -v k="$2" -v d="$3" -v f="$4" '{
      for (i = 2; i <= NF; i++) {split($i, kv, "="); v[kv[1]] = kv[2]}
      printf f "\n", v[k] / v[d]
    }' "$WORK/loop-$1.txt" | median
}
# Of each recording of <who>-<tag>: its largest gap between consecutive video packets (ms, by
# DTS) and its number of gaps over 100 ms; medians over the runs.
recording_gaps() {
  local name=$1 f
  for f in "$WORK/rec/$name"-[0-9]*.flv; do
    ffprobe -v error -select_streams v:0 -show_entries packet=dts_time -of csv=p=0 "$f" |
      awk 'NR > 1 {g = 1000 * ($1 - last); if (g > m) m = g; if (g > 100) n++} {last = $1}
           END {printf "%.0f %d\n", m, n}'
  done >"$WORK/gaps-$name.txt"
  echo "$(cut -d' ' -f1 "$WORK/gaps-$name.txt" | median) $(cut -d' ' -f2 "$WORK/gaps-$name.txt" | median)"
}

echo
echo "Median of $RUNS runs, $SECONDS_PER_RUN s each, at $SIZE, $(nproc) cores (load at the end $(cut -d' ' -f1-3 /proc/loadavg))."
echo "Loop program: gaps between pictures at the output, after the first pass; publish: the whole process."
echo
echo "| file | build | loops seen | gap at a loop, largest (ms) | gap at a loop, median (ms) | gap elsewhere, largest (ms) | loop program CPU s per s | loop program minor faults per s | tidecast-publish CPU s per stream s | tidecast-publish minor faults per stream s | recording's largest gap (ms) | recording's gaps > 100 ms |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for f in "${FILES[@]}"; do
  read -r tag _ <<<"$f"
  file=$(describe_file "$tag")
  for k in "${!BUILDS[@]}"; do
    who=${BUILDS[$k]}
    name=${NAMES[$k]}
    read -r rec_max rec_over <<<"$(recording_gaps "$who-$tag")"
    faults=$(awk -v s="$SECONDS_PER_RUN" '/^[0-9]+$/ {printf "%.0f\n", $1 / s}' "$WORK/faults-$who-$tag.txt" | median)
    echo "| $file | $name | $(loop_field "$who-$tag" passes) | $(loop_field "$who-$tag" boundary_gap_max_ms) |" \
      "$(loop_field "$who-$tag" boundary_gap_median_ms) | $(loop_field "$who-$tag" other_gap_max_ms) |" \
      "$(loop_rate "$who-$tag" cpu_s window_s %.3f) | $(loop_rate "$who-$tag" minor_faults window_s %.0f) |" \
      "$(cpu "publish-$who-$tag") | $faults | $rec_max | $rec_over |"
  done
done
