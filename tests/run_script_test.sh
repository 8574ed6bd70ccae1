#!/bin/bash
# scripts/run and scripts/in-run: a run suggests the in-run command that
# reaches it; a run refused because of an earlier one names the processes
# holding the lock and says how to stop that run, in order, so that the next
# run restores its unikernels; a run killed with SIGKILL takes its daemons
# along; in-run says that a killed run has ended; and a run of a missing
# build says how to make it and makes nothing.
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

# Starts a run of $dir, logging to $work/log, and waits until its daemons
# are started; sets $script and $daemons.
start_run() {
  QUORVEL_BUILD="$build" "$checkout/scripts/run" "$dir" >"$work/log" 2>&1 &
  script=$!
  pids="$pids $script"
  wait_for grep -q "run a command in the namespace" "$work/log" || fail "the run did not start"
  daemons="$(pgrep -P "$script" | tr '\n' ' ')"
  pids="$pids $daemons"
  [ "$(echo "$daemons" | wc -w)" -eq 4 ] || fail "expected four daemons, found: $daemons"
}

start_run
# The command the run suggests reaches it, from where the run was started.
in_run="$(sed -n 's/^scripts\/run: run a command in the namespace with: \(.*\) COMMAND\.\.\.$/\1/p' "$work/log")"
[ "$in_run" = "QUORVEL_RUN_DIR=$dir $checkout/scripts/in-run" ] || fail "in-run is suggested as: $in_run"
eval "$in_run ip link show service" >/dev/null || fail "in-run did not reach the run"

# A second run names the processes of the first, a unikernel's tender among
# them, but suggests stopping only the way the run stops its daemons in
# order: signalled together with quorveld, a tender may end first and its
# unikernel be dropped from the state file.
client="$build/client/quorvel-client"
"$build/tests/tools/solo5_test_image" "$work/hello.hvt" net:service
wait_for "$client" info --tmpdir "$dir/tmp" >/dev/null 2>&1 || fail "quorveld does not answer"
"$client" create --tmpdir "$dir/tmp" --net service --arg run hello "$work/hello.hvt" >/dev/null ||
  fail "the unikernel was not created"
if out="$("$checkout/scripts/run" "$dir" 2>&1)"; then fail "a second run started"; fi
echo "$out" | grep -q "^  [0-9]* .*solo5-hvt" || fail "the tender is not named: $out"
hint="$(echo "$out" | sed -n 's/^scripts\/run: stop that run with Ctrl-C in its terminal, or with: //p')"
# shellcheck disable=SC2016
[ "$hint" = 'kill -TERM $(cat '"$dir"'/namespace.pid)' ] || fail "the run is not stopped as it should be: $out"
! echo "$out" | grep -q "kill [0-9]" || fail "processes are to be killed one by one: $out"
eval "$hint"
wait "$script" || fail "the stopped run ended with $?"
daemons_ended || fail "daemons still running after the run was stopped: $daemons"
wait_for lock_free || fail "run.lock still held after the run was stopped"
grep -q "stopping quorveld" "$work/log" || fail "the run did not stop quorveld"

start_run
wait_for grep -q "restored 1 unikernels" "$work/log" || fail "the unikernel was not restored"

kill -9 "$script"
wait "$script" 2>/dev/null || true
wait_for daemons_ended || fail "daemons still running after the run was killed: $daemons"
wait_for lock_free || fail "run.lock still held after the run was killed"

# The killed run left namespace.pid behind.
if out="$(QUORVEL_RUN_DIR="$dir" "$checkout/scripts/in-run" true 2>&1)"; then fail "in-run succeeded without a run"; fi
[ "$out" = "scripts/in-run: the run that wrote $dir/namespace.pid (process $script) has ended; start scripts/run" ] ||
  fail "in-run said: $out"

# A process that holds the lock while no run is going is named, and it is
# not suggested to kill it.
(exec 9>>"$dir/run.lock"; flock 9; exec sleep 60) &
holder=$!
pids="$pids $holder"
wait_for lock_held || fail "the holder did not take the lock"
if out="$("$checkout/scripts/run" "$dir" 2>&1)"; then fail "a second run started"; fi
echo "$out" | grep -qx "  $holder sleep 60" || fail "the holder is not named: $out"
echo "$out" | grep -qx "scripts/run: that run is still starting or already stopping ($dir/namespace.pid names no running run): stop a starting one with Ctrl-C in its terminal; a stopping one ends by itself" ||
  fail "the holder is not said to be no running run: $out"
! echo "$out" | grep -q "kill" || fail "the holder is to be killed: $out"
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
