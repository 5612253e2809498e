#!/usr/bin/env bash
# Builds qrserve and the list throughput benchmark (Release), installs nginx
# if it is missing, and runs the benchmark on loopback. Arguments go to the
# benchmark (--help lists them), e.g. --concurrency 256 --seconds 5.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build"
# nginx-light, unless some nginx is there already.
if command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; then "$repo/scripts/deps"; else "$repo/scripts/deps" bench; fi
nginx="$(command -v nginx || echo /usr/sbin/nginx)"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQRSERVE_SANITIZE=OFF -DQRSERVE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qrserve bench-list-throughput
exec "$build/bench/bench-list-throughput" --nginx "$nginx" "$@"
