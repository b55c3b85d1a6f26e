# Sourced by scripts/demo.sh, bench/pipeline/run.sh and tests/package/install_test.sh: runs
# the nginx-rtmp test peer (the tests' own server configuration, on a free loopback port, in a
# temporary directory) in the background.
#   start_nginx_peer <build dir> <recordings dir> <work dir>
#       starts it, waits (up to 60 s) until it answers and sets NGINX_LIVE_URL (rtmp://127.0.0.1:<port>/live);
#       fails with nginx's output when it cannot start
#   stop_nginx_peer
#       stops it; its recordings (<stream>.flv) are then in the recordings dir
NGINX_PEER_PID=""
NGINX_LIVE_URL=""

start_nginx_peer() {
  local build=$1 recordings=$2 work=$3
  "$build/tests/peers/nginx/nginx_rtmp_peer" --copy-recordings-to "$recordings" >"$work/nginx.txt" 2>&1 &
  NGINX_PEER_PID=$!
  for _ in $(seq 600); do  # up to 60 s: a busy machine starts nginx slowly
    grep -q '^live-url ' "$work/nginx.txt" && break
    if ! kill -0 "$NGINX_PEER_PID" 2>/dev/null; then
      cat "$work/nginx.txt" >&2
      NGINX_PEER_PID=""
      return 1
    fi
    sleep 0.1
  done
  NGINX_LIVE_URL=$(awk '/^live-url /{print $2}' "$work/nginx.txt")
  [ -n "$NGINX_LIVE_URL" ]
}

stop_nginx_peer() {
  if [ -n "$NGINX_PEER_PID" ]; then
    kill -TERM "$NGINX_PEER_PID" 2>/dev/null || true
    wait "$NGINX_PEER_PID" 2>/dev/null || true
    NGINX_PEER_PID=""
  fi
}
