#!/usr/bin/env bash
# scripts/run whose client is killed (kill -9) while its engine runs leaves no
# process of its run behind. The development client starts its engine in a process
# group of its own, which a kill of the client's group misses; the client here is
# a stand-in that does the same with a long sleep and waits to be killed, so that
# no display, sign-in or tunnel is needed to reach that state.
# Usage: dev_run_ends_what_a_killed_client_left.sh <source dir> <build dir>
set -euo pipefail
source_dir="$1"
build_dir="$2"

for binary in tovra_dev_backend tovra_screenshot; do
  if [ ! -x "$build_dir/$binary" ]; then
    echo "SKIP: $build_dir/$binary is not built"
    exit 0
  fi
done

# shellcheck source=tests/support_selftest/dev_run_marks.sh
source "$(dirname "${BASH_SOURCE[0]}")/dev_run_marks.sh"
dev_run_mark_setup dev-run-kill-test

# A build folder with the real backend and screenshot tool and the stand-in client.
build="$scratch/build"
mkdir -p "$build"
ln -s "$build_dir/tovra_dev_backend" "$build/tovra_dev_backend"
ln -s "$build_dir/tovra_screenshot" "$build/tovra_screenshot"
cat >"$build/tovra_dev_client" <<'EOF'
#!/usr/bin/env bash
# Its "engine": a child that leads a process group (and session) of its own.
setsid sleep 300 &
echo "$!" >"$TOVRA_KILL_TEST_ENGINE_PID"
exec sleep 300
EOF
chmod +x "$build/tovra_dev_client"

# The run's timer and the screenshot loop are still waiting when the run ends: they
# end with it too.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
engine_pid_file="$scratch/engine.pid"
TOVRA_DEV_RUN_TEST_MARK="$mark" TMPDIR="$scratch" TOVRA_RUN_NO_DEPS=1 TOVRA_RUN_NO_BUILD=1 \
  TOVRA_RUN_CLIENT=dev TOVRA_BUILD_DIR="$build" TOVRA_HEADLESS=1 TOVRA_RUN_BACKEND_PORT="$port" \
  TOVRA_SCREENSHOT_DIR="$scratch/shots" TOVRA_KILL_TEST_ENGINE_PID="$engine_pid_file" \
  TOVRA_RUN_SECONDS=600 TOVRA_SCREENSHOT_INTERVAL=600 \
  "$source_dir/scripts/run" </dev/null >"$scratch/run.log" 2>&1 &
run_pid=$!

# Bounded waits on real processes: the client and its engine are up, ...
client_pid=""
for _ in $(seq 1 300); do
  client_pid="$(cat "$scratch"/tovra-run.*/tovra.pid 2>/dev/null || true)"
  [ -n "$client_pid" ] && [ -s "$engine_pid_file" ] && break
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
failed=0
if [ -z "$client_pid" ] || [ ! -s "$engine_pid_file" ]; then
  echo "FAIL: the client and its engine did not start"
  failed=1
else
  engine_pid="$(cat "$engine_pid_file")"
  # ... the client is killed, and the run ends by itself.
  kill -KILL "$client_pid"
  for _ in $(seq 1 600); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$run_pid" 2>/dev/null; then
    echo "FAIL: scripts/run did not end after its client was killed"
    failed=1
  else
    wait "$run_pid" || true
    run_pid=""
  fi
  wait_for_no_leftovers
  left="$(leftovers)"
  if [ -n "$left" ]; then
    echo "FAIL: still running after the run (the engine was $engine_pid):"
    # shellcheck disable=SC2086  # one pid per word
    ps -o pid=,pgid=,args= -p $left || true
    failed=1
  fi
fi
if [ "$failed" -ne 0 ]; then
  echo "--- run log"
  cat "$scratch/run.log"
  exit 1
fi
echo "the development run ended what its killed client left"
