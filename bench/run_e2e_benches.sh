#!/usr/bin/env bash
# Runs the four end-to-end benches one after another (about 9 minutes) and the
# engine bench; each prints its figures and whether its target was met.
#   bench/run_e2e_benches.sh [BUILD_DIR, default build-bench]
# Build first: ORVATEL_CMAKE_ARGS=-DORVATEL_BENCH=ON scripts/build build-bench none
set -uo pipefail
cd "$(dirname "$0")/.."
export ORVATEL_BUILD_DIR=${1:-build-bench}
if [ ! -d tests/peer/node_modules/ws ]; then
  (cd tests/peer && npm ci --no-audit --no-fund) || exit 2
fi
ulimit -n "$(ulimit -Hn)"
status=0
for bench in e2e_cpu e2e_latency e2e_first_blocks e2e_scale; do
  echo "=== $bench"
  node "bench/$bench.js" || status=1
done
echo "=== engine_remux_bench"
"$ORVATEL_BUILD_DIR/bench/engine_remux_bench" || status=1
exit $status
