#!/usr/bin/env bash
# layering_test.sh <source dir>
# The library's folders form layers, and an include may only point to the same layer or a
# lower one:
#   platform -> quic -> rtmp -> push -> report, adapt -> encode, dispatch, netdiag -> publish
#   -> filters, Common -> core
# (a folder may use everything to its left). Public headers (include/tidecast/<folder>/) belong
# to the layer of their folder, exactly as the sources in src/<folder>/ do. A foundation that a
# lower layer needs lives in that lower layer; where a lower layer needs the work of a higher
# one, it declares a small interface that the higher one implements.
set -euo pipefail
source=$1
cd "$source"

# Every include line of the library: "<file>:<line>:<text>".
violations=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' src include/tidecast \
  --include='*.h' --include='*.cpp' --include='*.c' | awk '
  BEGIN {
    n = split("platform:0 quic:1 rtmp:2 push:3 report:4 adapt:4 encode:5 dispatch:5 netdiag:5 publish:6 filters:7 Common:7 core:8", pairs, " ")
    for (i = 1; i <= n; i++) { split(pairs[i], kv, ":"); rank[kv[1]] = kv[2] }
  }
  {
    file = $0; sub(/:.*/, "", file)
    rel = file; sub(/^(src|include\/tidecast)\//, "", rel)
    from = rel; sub(/\/.*/, "", from)
    if (!(from in rank)) next
    target = $0; sub(/^[^:]*:[0-9]+:[^<"]*[<"]/, "", target); sub(/[>"].*/, "", target)
    sub(/^tidecast\//, "", target)
    to = target; sub(/\/.*/, "", to)
    if ((to in rank) && rank[to] > rank[from]) print file ": " from " includes " target " (" to " is a higher layer)"
  }')
if [ -n "$violations" ]; then
  echo "includes that point up the layers:"
  echo "$violations"
  exit 1
fi
echo "no include points up the layers"
