#!/usr/bin/env bash
# Builds the web JSON benchmark (Release), installs nginx if it is missing,
# and runs it on loopback beside nginx. Arguments go to the benchmark,
# e.g. --seconds 5 --clients 8.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build"
# nginx-light, unless some nginx is there already.
if command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; then "$repo/scripts/deps"; else "$repo/scripts/deps" bench; fi
nginx="$(command -v nginx || echo /usr/sbin/nginx)"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQRSERVE_SANITIZE=OFF -DQRSERVE_TESTS=OFF >/dev/null
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8
cmake --build "$build" -j"$jobs" --target bench-web-json
exec "$build/bench/bench-web-json" --nginx "$nginx" "$@"
