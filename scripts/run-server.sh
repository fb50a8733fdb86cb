#!/bin/sh
# Installs the packages, builds the server and runs it in console mode. Every file it writes
# (registry values, settings, data directory with config.db and logs) lives under .local-root/.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target QuorvexServer
# The server creates only the last component of its default data directory.
mkdir -p ".local-root/var/lib/Velmor Orbantix/Velmor Tervane"
export QUORVEX_ROOT="$PWD/.local-root"
exec ./build/QuorvexServer "$@"
