#!/usr/bin/env bash
# scripts/run, ended by its own timer as TOVRA_RUN_SECONDS asks, leaves no process
# of its run behind (the client, what it started, the secret service, the bus, the
# backend, Xvfb) and finds the secret service it started.
# Usage: dev_run_leaves_nothing_running.sh <source dir> <build dir>
set -euo pipefail
source_dir="$1"
build_dir="$2"

for binary in tovra_dev_client tovra_dev_backend tovra_screenshot; do
  if [ ! -x "$build_dir/$binary" ]; then
    echo "SKIP: $build_dir/$binary is not built"
    exit 0
  fi
done

# shellcheck source=tests/support_selftest/dev_run_marks.sh
source "$(dirname "${BASH_SOURCE[0]}")/dev_run_marks.sh"
dev_run_mark_setup dev-run-test

# Screenshots far apart, so that the run ends while the loop waits for the next one:
# what the loop waits on must end with the run, not run out its own time.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
status=0
TOVRA_DEV_RUN_TEST_MARK="$mark" TMPDIR="$scratch" TOVRA_RUN_NO_DEPS=1 TOVRA_RUN_NO_BUILD=1 \
  TOVRA_BUILD_DIR="$build_dir" TOVRA_HEADLESS=1 TOVRA_RUN_SECONDS="${TOVRA_DEV_RUN_SECONDS:-8}" \
  TOVRA_RUN_BACKEND_PORT="$port" TOVRA_SCREENSHOT_DIR="$scratch/shots" TOVRA_SCREENSHOT_INTERVAL=600 \
  "$source_dir/scripts/run" </dev/null >"$scratch/run.log" 2>&1 || status=$?

failed=0
if [ "$status" -ne 0 ]; then
  echo "FAIL: scripts/run exited with status $status"
  failed=1
fi
if grep -q 'the secret service did not start' "$scratch/run.log"; then
  echo "FAIL: the secret service was reported missing"
  failed=1
fi
# What ends last (the secret service, a child of the client) is given a moment.
wait_for_no_leftovers
left="$(leftovers)"
if [ -n "$left" ]; then
  echo "FAIL: still running after the run:"
  # shellcheck disable=SC2086  # one pid per word
  ps -o pid=,args= -p $left || true
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  echo "--- run log"
  cat "$scratch/run.log"
  exit 1
fi
echo "the development run ended and left nothing running"
