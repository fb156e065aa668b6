#!/usr/bin/env bash
# The whole standalone bot playing a 60 s library track through the stand-in ClientLib: CPU time and
# peak resident memory of the process, measured by /usr/bin/time -v. Goal: at most 1 % of one core
# while playing and at most 15 MB resident.
# LYRABRIDGE_BENCH_BUILD names a build folder that holds lyrabridge-bot (default: build/bench, made
# here in Release when missing); LYRABRIDGE_BENCH_SECONDS the track's length (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LYRABRIDGE_BENCH_BUILD:-build/bench}
seconds=${LYRABRIDGE_BENCH_SECONDS:-60}
if [ ! -x "$build/lyrabridge-bot" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target lyrabridge-bot >/dev/null
fi
bot=$(cd "$build" && pwd)/lyrabridge-bot
if [ ! -x /usr/bin/time ]; then
  echo "bench_bot: /usr/bin/time is missing (Debian package time)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
ffmpeg -loglevel error -y -f lavfi -i "aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*331*t):s=48000:d=$seconds" -ac 2 \
  -c:a libopus -b:a 96k -metadata title="Bench Tune" -metadata artist="Lyrabridge" -metadata album="Bench" \
  "$work/data/bench.opus"
echo '{"host": "localhost", "name": "Bench Bot", "default_channel": ""}' >"$work/lyrabridge_config.json"

# Every value of the track reaches the capture file: 192000 bytes per second.
want=$((seconds * 192000))
size() { stat -c %s "$work/lyrabridge_capture.raw" 2>/dev/null || echo 0; }
cd "$work"
# The machine's one-minute load average before and after the run: other work on the machine shows in
# the figures.
load_before=$(cut -d' ' -f1 /proc/loadavg)
{
  sleep 3  # the bot connects 2 s after start
  echo ".play bench tune"
  # Wait, within a bound, until the whole track has reached the capture file; a late step is
  # reported and the stream goes on, so nothing needs to be resumed.
  for _ in $(seq $((seconds * 10 + 300))); do
    [ "$(size)" -ge "$want" ] && break
    sleep 0.1
  done
  sleep 0.5
  echo ".quit"
  sleep 1
} | DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" /usr/bin/time -v -o "$work/time.txt" \
      setsid "$bot" >"$work/out.txt" 2>"$work/err.txt" || true

load_after=$(cut -d' ' -f1 /proc/loadavg)
get() { sed -n "s/^[[:space:]]*$1: //p" "$work/time.txt"; }
user=$(get "User time (seconds)")
sys=$(get "System time (seconds)")
wall=$(get "Elapsed (wall clock) time (h:mm:ss or m:ss)")
rss_kb=$(get "Maximum resident set size (kbytes)")
played=$(size)
awk -v u="$user" -v s="$sys" -v w="$wall" -v rss="$rss_kb" -v played="$played" -v want="$want" -v secs="$seconds" \
  -v lb="$load_before" -v la="$load_after" -v cores="$(nproc)" '
  BEGIN {
    n = split(w, p, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + p[i];
    cpu = u + s;
    printf "lyrabridge-bot, %d s track through the stand-in ClientLib (%.1f s of audio delivered)\n", secs, played / 192000;
    printf "  CPU time:          %.2f s (user %.2f, system %.2f) over %.1f s wall\n", cpu, u, s, wall;
    printf "  CPU share:         %.2f %% of one core (whole run, start-up included)\n", 100 * cpu / wall;
    printf "  peak resident set: %.1f MB\n", rss / 1024;
    printf "  goal:              <= 1 %% of one core, <= 15 MB\n";
    printf "  load average:      %s before, %s after (%d cores)\n", lb, la, cores;
    if (played < want) { print "  WARNING: the track did not play to its end"; }
  }'
misses=$(grep -c "missed deadline" "$work/err.txt" || true)
echo "  late steps:        $misses (each reported on standard error; the stream goes on)"
