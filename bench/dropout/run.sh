#!/usr/bin/env bash
# A link that goes silent for a while: how long after it comes back the stream is on the
# server again. Three network namespaces: the publisher, a router and a private nginx-rtmp.
# DROP_AT seconds after the publisher starts, the router drops every packet between the two
# (both ways, without an answer of any kind: a black-hole route per side), for DROP seconds;
# then it forwards again. The publisher's own interface never changes, as when the trouble is
# somewhere past the first hop.
#
#   bash bench/dropout/run.sh [--runs N] [--drop S] [--drop-at S] [--seconds S]
#
# Back: nginx's stat page is read every 0.1 s inside the server namespace; the stream is back
# at the first reading after the link returned at which a publishing client's last media
# timestamp has moved on since its previous reading (the old connection resumed, or a new one
# carries media). Reported per run: that time after the link returned, whether a new
# connection brought it back, and what the publisher's log and nginx's said meanwhile (failed
# attempts, "already publishing" refusals).
#
# Needs root (ip netns), nginx with the RTMP module and curl. BUILD_DIR names a Release build
# (default build/release; configured and built here when needed); PUBLISH_BIN overrides the
# program (e.g. an older build, to measure before and after a change). With KEEP_WORK=1 the
# logs stay (their folder is printed).
set -uo pipefail
cd "$(dirname "$0")/../.."

RUNS=3
DROP=8
DROP_AT=10
SECONDS_RUN=45
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS="${2:?}"; shift 2 ;;
    --drop) DROP="${2:?}"; shift 2 ;;
    --drop-at) DROP_AT="${2:?}"; shift 2 ;;
    --seconds) SECONDS_RUN="${2:?}"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--drop S] [--drop-at S] [--seconds S]" >&2; exit 2 ;;
  esac
done
for v in "$RUNS" "$DROP" "$DROP_AT" "$SECONDS_RUN"; do
  [[ "$v" =~ ^[0-9]+$ && "$v" -ge 1 ]] || { echo "bench: every option takes a whole number of 1 or more" >&2; exit 2; }
done
[ "$SECONDS_RUN" -gt $((DROP_AT + DROP + 10)) ] || { echo "bench: --seconds must leave 10 s after the drop" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "bench: needs root (network namespaces)" >&2; exit 2; }

source bench/measure.sh
bench_tools nginx curl ip awk
[ -n "${PUBLISH_BIN:-}" ] || bench_build tidecast-publish
PUBLISH_BIN=${PUBLISH_BIN:-$BUILD_DIR/examples/publish/tidecast-publish}

TAG=dro$$
NS_PUB=$TAG-pub
NS_RTR=$TAG-rtr
NS_SRV=$TAG-srv
PUB_NET=198.18.5
SRV_NET=198.18.6
bench_namespaces dropout "$NS_PUB" "$NS_RTR" "$NS_SRV"

setup_net() {  # dir
  local ns
  for ns in "$NS_PUB" "$NS_RTR" "$NS_SRV"; do ip netns add "$ns" && ip -n "$ns" link set lo up || return 1; done
  ip link add "${TAG}p" netns "$NS_PUB" type veth peer name "${TAG}a" netns "$NS_RTR" &&
    ip link add "${TAG}s" netns "$NS_SRV" type veth peer name "${TAG}b" netns "$NS_RTR" &&
    ip -n "$NS_PUB" addr add "$PUB_NET.1/24" dev "${TAG}p" && ip -n "$NS_RTR" addr add "$PUB_NET.254/24" dev "${TAG}a" &&
    ip -n "$NS_SRV" addr add "$SRV_NET.2/24" dev "${TAG}s" && ip -n "$NS_RTR" addr add "$SRV_NET.254/24" dev "${TAG}b" &&
    ip -n "$NS_PUB" link set "${TAG}p" up && ip -n "$NS_RTR" link set "${TAG}a" up &&
    ip -n "$NS_SRV" link set "${TAG}s" up && ip -n "$NS_RTR" link set "${TAG}b" up &&
    ip -n "$NS_PUB" route add default via "$PUB_NET.254" && ip -n "$NS_SRV" route add default via "$SRV_NET.254" &&
    ip netns exec "$NS_RTR" sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward' || return 1
  bench_nginx "$NS_SRV" "$1" "$SRV_NET.2"
}

# The router's route to each side: a black hole (dropped, no ICMP) or the link again.
link_down() {
  ip -n "$NS_RTR" route replace blackhole "$PUB_NET.0/24" && ip -n "$NS_RTR" route replace blackhole "$SRV_NET.0/24"
}
link_up() {
  ip -n "$NS_RTR" route replace "$PUB_NET.0/24" dev "${TAG}a" src "$PUB_NET.254" &&
    ip -n "$NS_RTR" route replace "$SRV_NET.0/24" dev "${TAG}b" src "$SRV_NET.254"
}

# Every 0.1 s, inside the server namespace: "<epoch ms> <client id> <timestamp ms>" for the
# client publishing "bench", "- -" while there is none.
start_poller() {  # output file
  bench_poll_stat "$NS_SRV" "$1" 0.1 '{
    id = "-"; ts = "-"; n = split($0, parts, "<client>")
    for (i = 2; i <= n; i++) {
      c = parts[i]; sub(/<\/client>.*/, "", c)
      if (index(c, "<publishing/>") == 0) continue
      if (match(c, /<id>[0-9]+<\/id>/)) { id = substr(c, RSTART + 4, RLENGTH - 9) }
      if (match(c, /<timestamp>-?[0-9]+<\/timestamp>/)) { ts = substr(c, RSTART + 11, RLENGTH - 23) }
    }
    print now, id, ts }'
}

run_one() {  # run number
  local d=$WORK/run$1 t0 down_at up_at t_down="" t_up="" now
  mkdir -p "$d"
  setup_net "$d" || { echo "bench: network or nginx set-up failed" >&2; tail -5 "$d/logs/error.log" >&2; exit 1; }
  : >"$d/poll.txt"
  start_poller "$d/poll.txt"
  t0=$(date +%s%3N)
  ip netns exec "$NS_PUB" "$PUBLISH_BIN" --url "rtmp://$SRV_NET.2:1935/live/bench" --seconds "$SECONDS_RUN" \
    >"$d/pub.log" 2>&1 &
  RUN_PID=$!
  down_at=$((t0 + DROP_AT * 1000)); up_at=$((down_at + DROP * 1000))
  while kill -0 "$RUN_PID" 2>/dev/null; do
    now=$(date +%s%3N)
    if [ -z "$t_down" ] && [ "$now" -ge "$down_at" ]; then
      link_down || { echo "bench: cannot cut the link" >&2; exit 1; }
      t_down=$(date +%s%3N)
    elif [ -n "$t_down" ] && [ -z "$t_up" ] && [ "$now" -ge "$up_at" ]; then
      link_up || { echo "bench: cannot restore the link" >&2; exit 1; }
      t_up=$(date +%s%3N)
    elif [ "$now" -ge $((t0 + (SECONDS_RUN + 30) * 1000)) ]; then
      echo "bench: the publisher did not finish; stopping it" >&2
      break
    fi
    sleep 0.02
  done
  stop_pid "$RUN_PID"; wait "$RUN_PID" 2>/dev/null; RUN_PID=""
  echo "$t0 ${t_down:-0} ${t_up:-0}" >"$d/times.txt"
  bench_teardown
}

# "back <s after the link returned | never> new <0|1> refusals <n> attempts <n>" for one run.
analyse() {  # run number
  local d=$WORK/run$1 t0 t_down t_up
  read -r t0 t_down t_up <"$d/times.txt"
  awk -v down="$t_down" -v up="$t_up" '
    $2 != "-" && $3 != "-" {
      if ($1 < down) before = $2
      if ($1 >= up && !found && ($2 in last) && $3 != last[$2]) { found = 1; back = ($1 - up) / 1000; fresh = $2 != before }
      last[$2] = $3 }
    END { printf "back %s new %d ", found ? sprintf("%.1f", back) : "never", fresh }' "$d/poll.txt"
  printf "refusals %d attempts %d\n" "$(grep -c 'already publishing' "$d/logs/error.log")" \
    "$(grep -o 'reconnecting (attempt [0-9]*' "$d/pub.log" | sort -u | wc -l)"
}

echo "bench: $RUNS runs of $SECONDS_RUN s, the link silent from $DROP_AT s for $DROP s; $PUBLISH_BIN" >&2
for run in $(seq "$RUNS"); do
  run_one "$run"
  analyse "$run" | tee "$WORK/run$run.facts" | sed "s/^/  run $run: /" >&2
done

echo
echo "Silent link for $DROP s (from $DROP_AT s into a $SECONDS_RUN s stream), $(nproc) cores"
echo
echo "| run | back after the link returned (s) | on a new connection | reconnection attempts | refused as already publishing |"
echo "|---|---|---|---|---|"
for run in $(seq "$RUNS"); do
  read -r _ back _ fresh _ refusals _ attempts <"$WORK/run$run.facts"
  echo "| $run | $back | $([ "$fresh" = 1 ] && echo yes || echo no) | $attempts | $refusals |"
done
backs=$(for run in $(seq "$RUNS"); do awk '$2 != "never" { print $2 }' "$WORK/run$run.facts"; done)
[ -n "$backs" ] && echo && echo "median back after the link returned: $(echo "$backs" | median) s"
