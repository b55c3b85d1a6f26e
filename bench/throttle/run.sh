#!/usr/bin/env bash
# Publishing over an uplink that is throttled for the middle third of the run: how far the
# server falls behind what is captured, how the stream keeps playing and how fast the bitrate
# comes back. Two network namespaces joined by a veth pair: the publisher in one, a private
# nginx-rtmp (recording every stream) in the other. From SECONDS/3 to 2*SECONDS/3 the
# publisher's egress is limited with tc tbf to RATE kbit/s; before and after there is no
# qdisc. The same 640x360 24 fps picture settings (x264 veryfast + zerolatency, Main, a key
# frame every 2 s, 800 kbit/s; AAC-LC 96 kbit/s mono) are published by each publisher in turn:
#
#   publish   tidecast-publish (encoders and RTMP session driven directly; the example's own
#             settings, whatever adaptation it runs)
#   session   tidecast-session-publish --adaptive (the core streaming session with the bitrate
#             and frame-rate controllers on, as applications run it)
#   bounded   the same with --buffer-seconds 1.5 (BOUNDED_SECONDS): the sending buffer sized to
#             1.5 s of tags (the session's maxCount, an application setting) instead of its
#             default of 300 tags
#   ffmpeg    ffmpeg -re, lavfi testsrc + sine, libx264 with the same settings, -f flv
#
#   bash bench/throttle/run.sh [--seconds S] [--rate KBIT] [--only publish,session,bounded,ffmpeg]
#
# Delay: nginx's rtmp_stat page is read twice a second inside the server namespace; delay =
# the stream's <time> (ms since the publish began, server clock) minus the publishing
# client's <timestamp> (the last media timestamp received). Reported per publisher: the delay
# before the limit (baseline), the largest delay while limited, the delay when the limit is
# lifted, the time after the lift until the recorded video bitrate (to the end of the first
# 2 s window, by media time, that is back at 90 % of its median before the limit), the video frames and audio seconds
# missing from the recording, the longest gap in its video, and the decode errors of the
# whole recording (ffmpeg -v error, the null muxer's timestamp notes excluded), and its key
# frames and the packets that carry new parameter sets (each one an encoder restart).
#
# Needs root (ip netns, tc), nginx with the RTMP module, ffmpeg, ffprobe, curl and GNU time.
# BUILD_DIR names a Release build (default build/release; configured and built here when
# needed). PUBLISH_BIN / SESSION_BIN override the two programs (e.g. an older build, to
# measure before and after a change). Namespaces and processes are removed on exit; with
# KEEP_WORK=1 the recordings and poll logs stay (their folder is printed).
set -uo pipefail
cd "$(dirname "$0")/../.."

SECONDS_RUN=60
RATE=300
ONLY=publish,session,bounded,ffmpeg
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_RUN="${2:?}"; shift 2 ;;
    --rate) RATE="${2:?}"; shift 2 ;;
    --only) ONLY="${2:?}"; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--rate KBIT] [--only publish,session,bounded,ffmpeg]" >&2; exit 2 ;;
  esac
done
[[ "$SECONDS_RUN" =~ ^[0-9]+$ && "$SECONDS_RUN" -ge 9 ]] || { echo "bench: --seconds must be 9 or more" >&2; exit 2; }
[[ "$RATE" =~ ^[0-9]+$ && "$RATE" -gt 0 ]] || { echo "bench: --rate must be a positive integer" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "bench: needs root (network namespaces, tc)" >&2; exit 2; }

source bench/measure.sh
bench_tools nginx ffmpeg ffprobe curl ip tc awk /usr/bin/time
if [ -z "${PUBLISH_BIN:-}" ] || [ -z "${SESSION_BIN:-}" ]; then
  bench_build tidecast-publish tidecast-session-publish
fi
PUBLISH_BIN=${PUBLISH_BIN:-$BUILD_DIR/examples/publish/tidecast-publish}
SESSION_BIN=${SESSION_BIN:-$BUILD_DIR/bench/session/tidecast-session-publish}

FPS=24
VIDEO_BPS=800000
TAG=tcb$$
NS_PUB=$TAG-pub
NS_SRV=$TAG-srv
PUB_IP=198.18.7.1
SRV_IP=198.18.7.2
bench_namespaces throttle "$NS_PUB" "$NS_SRV"

setup_net() {  # dir
  local d=$1
  ip netns add "$NS_PUB" && ip netns add "$NS_SRV" || return 1
  ip -n "$NS_PUB" link set lo up && ip -n "$NS_SRV" link set lo up &&
    ip link add "${TAG}p" netns "$NS_PUB" type veth peer name "${TAG}s" netns "$NS_SRV" &&
    ip -n "$NS_PUB" addr add "$PUB_IP/24" dev "${TAG}p" && ip -n "$NS_SRV" addr add "$SRV_IP/24" dev "${TAG}s" &&
    ip -n "$NS_PUB" link set "${TAG}p" up && ip -n "$NS_SRV" link set "${TAG}s" up || return 1
  bench_nginx "$NS_SRV" "$d" "$SRV_IP"
}

# Twice a second, inside the server namespace: "<epoch ms> <stream time ms> <client timestamp
# ms> <bytes in>" for the stream "bench" while a client publishes it, "-" fields otherwise.
start_poller() {  # output file
  bench_poll_stat "$NS_SRV" "$1" 0.5 '{
    t = "-"; ts = "-"; b = "-"
    if (match($0, /<name>bench<\/name><time>-?[0-9]+<\/time>/)) { s = substr($0, RSTART, RLENGTH); gsub(/[^0-9-]/, "", s); t = s }
    if (match($0, /<name>bench<\/name>.*<bytes_in>[0-9]+<\/bytes_in>/)) { s = substr($0, RSTART, RLENGTH); sub(/.*<bytes_in>/, "", s); sub(/<.*/, "", s); b = s }
    if (match($0, /<timestamp>-?[0-9]+<\/timestamp><publishing\/>/)) { s = substr($0, RSTART, RLENGTH); sub(/<\/timestamp>.*/, "", s); sub(/<timestamp>/, "", s); ts = s }
    print now, t, ts, b }'
}

publisher_command() {  # name url
  local common=(--url "$2" --seconds "$SECONDS_RUN" --size 640x360 --fps "$FPS" --video-bitrate "$VIDEO_BPS")
  case "$1" in
    publish) echo "$PUBLISH_BIN ${common[*]}" ;;
    session) echo "$SESSION_BIN --adaptive ${common[*]}" ;;
    bounded) echo "$SESSION_BIN --adaptive --buffer-seconds ${BOUNDED_SECONDS:-1.5} ${common[*]}" ;;
    ffmpeg)
      echo "ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=640x360:rate=$FPS" \
        "-f lavfi -i sine=frequency=440:sample_rate=44100 -t $SECONDS_RUN -map 0:v -map 1:a" \
        "-c:v libx264 -preset veryfast -tune zerolatency -profile:v main -pix_fmt yuv420p -g $((2 * FPS))" \
        "-b:v $((VIDEO_BPS / 1000))k -c:a aac -b:a 96k -ac 1 -f flv $2" ;;
  esac
}

# One run; leaves $WORK/<name>/{poll.txt,times.txt,rec/bench.flv,pub.log}.
run_one() {  # name
  local name=$1 d=$WORK/$1 t0 on off deadline now
  mkdir -p "$d"
  setup_net "$d" || { echo "bench: network or nginx set-up failed" >&2; tail -5 "$d/logs/error.log" >&2; exit 1; }
  : >"$d/poll.txt"
  start_poller "$d/poll.txt"
  local cmd
  cmd=$(publisher_command "$name" "rtmp://$SRV_IP:1935/live/bench")
  echo "bench: $name: $cmd" >&2
  t0=$(date +%s%3N)
  ip netns exec "$NS_PUB" /usr/bin/time -f "%U %S %M %e" -o "$d/time.txt" $cmd >"$d/pub.log" 2>&1 &
  RUN_PID=$!
  on=$((t0 + SECONDS_RUN * 1000 / 3)); off=$((t0 + 2 * SECONDS_RUN * 1000 / 3))
  deadline=$((t0 + (SECONDS_RUN + 60) * 1000))
  local limited=0 lifted=0 t_on="" t_off=""
  while kill -0 "$RUN_PID" 2>/dev/null; do
    now=$(date +%s%3N)
    if [ "$limited" = 0 ] && [ "$now" -ge "$on" ]; then
      ip netns exec "$NS_PUB" tc qdisc add dev "${TAG}p" root tbf rate "${RATE}kbit" burst 3000 latency 200ms
      limited=1; t_on=$(date +%s%3N)
    elif [ "$limited" = 1 ] && [ "$lifted" = 0 ] && [ "$now" -ge "$off" ]; then
      ip netns exec "$NS_PUB" tc qdisc del dev "${TAG}p" root
      lifted=1; t_off=$(date +%s%3N)
    elif [ "$now" -ge "$deadline" ]; then
      echo "bench: $name did not finish; stopping it" >&2
      break
    fi
    sleep 0.05
  done
  stop_pid "$RUN_PID"; wait "$RUN_PID" 2>/dev/null; RUN_PID=""
  # Let nginx close the recording before it stops.
  for _ in $(seq 30); do
    ip netns exec "$NS_SRV" curl -s -m 1 http://127.0.0.1:8080/stat | grep -q '<publishing/>' || break
    sleep 0.1
  done
  echo "$t0 ${t_on:-0} ${t_off:-0}" >"$d/times.txt"
  bench_teardown
}

# Facts about one run, as "key value" lines.
analyse() {  # name
  local d=$WORK/$1 rec=$WORK/$1/rec/bench.flv t0 t_on t_off
  read -r t0 t_on t_off <"$d/times.txt"
  # Delay from the poll: baseline (median before the limit), max while limited, at the lift.
  awk -v t0="$t0" -v on="$t_on" -v off="$t_off" '
    function median(a, n,    i, j, v) {  # sorts a[1..n] in place (mawk has no asort)
      for (i = 2; i <= n; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
      return n ? a[int((n + 1) / 2)] : 0 }
    $2 != "-" && $3 != "-" { t = $1; lag = ($2 - $3) / 1000
      if (t < on) pre[++np] = lag
      else if (t <= off + 250) { if (!seen || lag > mx) { mx = lag; at = (t - t0) / 1000 }; seen = 1; last = lag } }
    END { base = median(pre, np)
          printf "delay_base %.2f\ndelay_max %.2f\ndelay_max_at %.1f\ndelay_lift %.2f\nlimit_on %.1f\nlimit_off %.1f\n",
            base, mx, at, last, (on - t0) / 1000, (off - t0) / 1000 }' "$d/poll.txt"
  [ -s "$rec" ] || { echo "recorded 0"; return; }
  echo "recorded 1"
  # Video packets by media time; recovery is measured on the recording's own clock, from the
  # media time that was being captured when the limit was lifted.
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size,flags -of csv=p=0 "$rec" >"$d/video.csv"
  ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 "$rec" >"$d/audio.csv"
  awk -F, -v lift="$(awk -v a="$t_off" -v b="$t0" 'BEGIN { print (a - b) / 1000 }')" \
      -v on="$(awk -v a="$t_on" -v b="$t0" 'BEGIN { print (a - b) / 1000 }')" -v fps="$FPS" -v dur="$SECONDS_RUN" '
    function median(a, n,    i, j, v) {  # sorts a[1..n] in place (mawk has no asort)
      for (i = 2; i <= n; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
      return n ? a[int((n + 1) / 2)] : 0 }
    # ffprobe prints an extra, empty line for a packet that carries new parameter sets (a
    # sequence header in the middle of the stream): each one is an encoder restart.
    $1 == "" || $1 == "N/A" { restarts++; next }
    { t = $1 + 0; bytes[int(t)] += $2; n++; if (index($3, "K")) keys++
      if (n > 1 && t - prev > gap) gap = t - prev; prev = t; if (t > end) end = t }
    END {
      # Median of the 2-second window rates before the limit.
      for (s = 2; s + 2 <= on; s++) pre[++np] = (bytes[s] + bytes[s + 1]) * 8 / 2000
      base = median(pre, np)
      # Recovered once a whole 2 s window from the lift on carries 90 % of that median; the
      # time is counted to the end of that window.
      found = 0
      for (s = int(lift); s + 1 <= end; s++) if ((bytes[s] + bytes[s + 1]) * 8 / 2000 >= 0.9 * base) { rec = s + 2 - lift; found = 1; break }
      lowest = -1
      for (s = int(on); s + 1 < lift; s++) { r = (bytes[s] + bytes[s + 1]) * 8 / 2000; if (lowest < 0 || r < lowest) lowest = r }
      printf "video_frames %d\nvideo_expected %d\nvideo_gap %.2f\nvideo_kbit_before %.0f\nvideo_kbit_lowest %.0f\nkeys %d\nrestarts %d\nrecover %s\n",
        n, fps * dur, gap, base, lowest, keys, restarts, found ? sprintf("%.1f", rec) : "never" }' "$d/video.csv"
  awk -v dur="$SECONDS_RUN" '{ n++ } END { missing = dur - n * 1024 / 44100; printf "audio_frames %d\naudio_missing_s %.1f\n", n, missing < 0 ? 0 : missing }' "$d/audio.csv"
  ffmpeg -nostdin -v error -i "$rec" -enc_time_base -1 -f null - 2>"$d/decode.log"
  echo "decode_errors $(grep -vc '^\[null @' "$d/decode.log")"
  awk '{ printf "cpu_s %.1f\n", $1 + $2 }' "$d/time.txt"
}

IFS=, read -r -a NAMES <<<"$ONLY"
for name in "${NAMES[@]}"; do
  case "$name" in publish | session | bounded | ffmpeg) ;; *) echo "bench: unknown publisher $name" >&2; exit 2 ;; esac
  run_one "$name"
  analyse "$name" >"$WORK/$name.facts"
done

fact() { awk -v k="$2" '$1 == k { print $2 }' "$WORK/$1.facts"; }
echo
echo "Throttled uplink: $SECONDS_RUN s, ${RATE} kbit/s from $((SECONDS_RUN / 3)) s to $((2 * SECONDS_RUN / 3)) s, 640x360 $FPS fps, $((VIDEO_BPS / 1000)) kbit/s video, $(nproc) cores"
echo
echo "| publisher | delay before (s) | max delay limited (s) | delay at lift (s) | recovery after lift (s) | video kbit/s before / lowest | video frames / expected | key frames / encoder restarts | longest video gap (s) | audio missing (s) | decode errors |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for name in "${NAMES[@]}"; do
  if [ "$(fact "$name" recorded)" = 1 ]; then
    echo "| $name | $(fact "$name" delay_base) | $(fact "$name" delay_max) (at $(fact "$name" delay_max_at) s) | $(fact "$name" delay_lift) | $(fact "$name" recover) | $(fact "$name" video_kbit_before) / $(fact "$name" video_kbit_lowest) | $(fact "$name" video_frames) / $(fact "$name" video_expected) | $(fact "$name" keys) / $(fact "$name" restarts) | $(fact "$name" video_gap) | $(fact "$name" audio_missing_s) | $(fact "$name" decode_errors) |"
  else
    echo "| $name | $(fact "$name" delay_base) | $(fact "$name" delay_max) | $(fact "$name" delay_lift) | - | no recording | | | | |"
  fi
done
