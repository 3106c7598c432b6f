#!/bin/sh
# Builds and runs the sync benchmark in a build folder of the local configuration (default
# build/local; it needs the stand-in's test certificate in <build>/devcerts).
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$here/build/local"}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DLUMRA_LOCAL=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target bench_sync
exec "$build/bench/sync/bench_sync"
