#!/bin/bash
# scripts/run and scripts/in-run: a run suggests the in-run command that
# reaches it, a run killed with SIGKILL takes its daemons along, in-run says
# that a killed run has ended, a run refused because of an earlier one names
# the processes holding the lock, and a run of a missing build says how to
# make it and makes nothing.
#
#   run_script_test.sh CHECKOUT BUILD
set -eu

checkout=$1
build=$2
work="$(mktemp -d)"
dir="$work/run"
pids=""

cleanup() {
  for pid in $pids; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ ! -e "$work/log" ] || sed 's/^/  run: /' "$work/log" >&2
  exit 1
}

# Waits up to 60 s for the command to succeed.
wait_for() {
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Whether every process named in $daemons has ended.
daemons_ended() {
  local pid
  for pid in $daemons; do ! kill -0 "$pid" 2>/dev/null || return 1; done
}

lock_free() { flock -n "$dir/run.lock" true; }
lock_held() { ! lock_free; }

QUORVEL_BUILD="$build" "$checkout/scripts/run" "$dir" >"$work/log" 2>&1 &
script=$!
pids="$script"
wait_for grep -q "run a command in the namespace" "$work/log" || fail "the run did not start"
daemons="$(pgrep -P "$script" | tr '\n' ' ')"
pids="$pids $daemons"
[ "$(echo "$daemons" | wc -w)" -eq 4 ] || fail "expected four daemons, found: $daemons"
# The command the run suggests reaches it, from where the run was started.
in_run="$(sed -n 's/^scripts\/run: run a command in the namespace with: \(.*\) COMMAND\.\.\.$/\1/p' "$work/log")"
[ "$in_run" = "QUORVEL_RUN_DIR=$dir $checkout/scripts/in-run" ] || fail "in-run is suggested as: $in_run"
eval "$in_run ip link show service" >/dev/null || fail "in-run did not reach the run"

kill -9 "$script"
wait "$script" 2>/dev/null || true
wait_for daemons_ended || fail "daemons still running after the run was killed: $daemons"
wait_for lock_free || fail "run.lock still held after the run was killed"

# The killed run left namespace.pid behind.
if out="$(QUORVEL_RUN_DIR="$dir" "$checkout/scripts/in-run" true 2>&1)"; then fail "in-run succeeded without a run"; fi
[ "$out" = "scripts/in-run: the run that wrote $dir/namespace.pid (process $script) has ended; start scripts/run" ] ||
  fail "in-run said: $out"

# A process that holds the lock is named, with how to stop it.
(exec 9>>"$dir/run.lock"; flock 9; exec sleep 60) &
holder=$!
pids="$pids $holder"
wait_for lock_held || fail "the holder did not take the lock"
if out="$("$checkout/scripts/run" "$dir" 2>&1)"; then fail "a second run started"; fi
echo "$out" | grep -qx "  $holder sleep 60" || fail "the holder is not named: $out"
echo "$out" | grep -qx "scripts/run: stop them with: kill $holder" || fail "no way to stop it given: $out"
kill "$holder"
wait_for lock_free || fail "the holder kept the lock"

# A build directory without a build is named, with how to make it as
# scripts/test does, and nothing is made for the refused run.
for case in "none:-DCMAKE_BUILD_TYPE=RelWithDebInfo" "build/sanitize:-DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON"; do
  missing="$work/${case%%:*}"
  options="${case#*:}"
  if out="$(QUORVEL_BUILD="$missing" "$checkout/scripts/run" "$work/refused" 2>&1)"; then
    fail "a run without a build started"
  fi
  [ "$out" = "scripts/run: $missing holds no build of quorvel (no daemon/quorveld); make it with: cmake -S $checkout -B $missing -G Ninja $options && cmake --build $missing" ] ||
    fail "the missing build is not named with how to make it: $out"
  [ ! -e "$work/refused" ] || fail "the refused run made $work/refused"
done
