#!/usr/bin/env bash
# Sets up, builds and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
# Only the program: the tests and benchmarks are built by scripts/test.sh and bench/run.sh.
cmake --build --preset release -j "$(nproc)" --target CVNTools
exec build/release/src/app/CVNTools
