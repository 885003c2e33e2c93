#!/usr/bin/env bash
# Starts the built game on the stand-in, lets it run its frames, sends SIGINT
# (Ctrl-C) and checks that it shut down in order: a success status rather
# than death by the signal, the start-up lines, and no error on the way.
# Usage: run_game_test.sh <path to the game>
set -u
game="$1"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

# The run is about start-up, signals and teardown, not pixels: the null
# Direct3D executor keeps frames short on a machine busy with other tests.
OSTREL_D3D11_EXECUTOR=null "$game" 2>"$log" &
pid=$!

# Wait for the end of start-up (the asset root is logged), at most 30 s.
for _ in $(seq 300); do
  grep -q 'assets from ' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1  # frames run meanwhile
kill -INT "$pid" 2>/dev/null

# The loop turns the signal into a close; give it 30 s to tear down.
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  echo "the game did not end within 30 s of SIGINT" >&2
  cat "$log" >&2
  exit 1
fi
wait "$pid"
status=$?
cat "$log" >&2
if [ "$status" -ne 0 ]; then
  echo "exit status $status, expected 0" >&2
  exit 1
fi
# The game's own asset folder, an absolute path compiled into the program.
grep -q '\[INFO\] ostrel_scene::assets: assets from /.*games/zelk/assets$' "$log" || {
  echo "start-up did not reach the asset store with the game's asset folder" >&2
  exit 1
}
if grep -q '^\[ERROR\]' "$log"; then
  echo "the run logged an error" >&2
  exit 1
fi
echo "the game ran and ended cleanly on SIGINT"
