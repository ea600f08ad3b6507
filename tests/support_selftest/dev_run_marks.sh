# Sourced by the scripts/run tests: a scratch folder, and a mark that every process
# of the run inherits, so that what the run left can be named and ended.
#   dev_run_mark_setup <name>  sets `scratch` and `mark` and ends the marked processes
#                              on exit (and `run_pid`, when the test sets it)
#   leftovers                  the pids of the run's processes still there
#   wait_for_no_leftovers      gives what ends last a moment (up to 3 s)
dev_run_mark_setup() {
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/tovra-$1.XXXXXX")"
  mark="tovra-$1-$$-$RANDOM"
  run_pid=""
  trap dev_run_mark_finish EXIT
}

leftovers() {
  local environ pid
  { grep -lsxzF "TOVRA_DEV_RUN_TEST_MARK=$mark" /proc/[0-9]*/environ || true; } | while read -r environ; do
    pid="${environ#/proc/}"
    pid="${pid%/environ}"
    [ "$pid" = "$$" ] || echo "$pid"
  done
}

wait_for_no_leftovers() {
  for _ in $(seq 1 30); do
    [ -z "$(leftovers)" ] && return 0
    sleep 0.1
  done
}

dev_run_mark_finish() {
  local pids
  [ -z "$run_pid" ] || kill -KILL "$run_pid" 2>/dev/null || true
  pids="$(leftovers || true)"
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086  # one pid per word
    kill -KILL $pids 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
