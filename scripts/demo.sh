#!/usr/bin/env bash
# Installs what is missing, builds both deliverables and runs the bot's main job: lyrabridge-bot in a
# demo working folder, on the stand-in ClientLib's simulated server, with a small library of real
# tagged Opus files, the built-in configuration and a private D-Bus bus.
#
# On a terminal you are the listener in the bot's channel: type ".play solar" and watch
# "Now playing: ..." and the audio file grow; ".quit" ends the bot. Without a terminal on standard
# input (or with LYRABRIDGE_DEMO_SCRIPTED=1) a short session is played through by itself.
# LYRABRIDGE_DEMO_DIR sets the demo folder (default: build/demo).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLYRABRIDGE_TESTS=OFF -DLYRABRIDGE_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
echo "Built:"
find build/release -maxdepth 1 \( -name 'liblyrabridge.so' -o -name 'lyrabridge-bot' \) -printf '  %p\n'
bot=$root/build/release/lyrabridge-bot
if [ ! -x "$bot" ]; then
  echo "lyrabridge-bot was not built" >&2
  exit 1
fi

demo=${LYRABRIDGE_DEMO_DIR:-build/demo}
mkdir -p "$demo/data" "$demo/dbus"
demo=$(cd "$demo" && pwd)

# A small library of real Opus files with title, artist and album tags: synthesized tunes, so that
# nothing has to be fetched.
song() {  # file title artist album seconds expression
  local out="$demo/data/$1"
  [ -s "$out" ] && return 0
  ffmpeg -loglevel error -y -f lavfi -i "aevalsrc=$6:s=48000:d=$5" -ac 2 -c:a libopus -b:a 96k \
    -metadata title="$2" -metadata artist="$3" -metadata album="$4" "$out"
}
song solar_wind.opus "Solar Wind" "Nova Quartet" "Orbits" 60 \
  "0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.5*t))+0.2*sin(2*PI*330*t)"
song harbor_lights.opus "Harbor Lights" "Mira Sol" "" 45 \
  "0.3*sin(2*PI*261.6*t)+0.2*sin(2*PI*329.6*t)*(0.5+0.5*sin(2*PI*0.25*t))"
song night_train.opus "Night Train" "The Lanterns" "Platform Nine" 40 \
  "0.35*sin(2*PI*(196+20*sin(2*PI*0.2*t))*t)"
echo "Demo library in $demo/data:"
ls -1 "$demo/data" | sed 's/^/  /'

# The built-in configuration, written out so that the bot does not report a missing file.
[ -f "$demo/lyrabridge_config.json" ] ||
  echo '{"host": "localhost", "name": "DJ Quorvintel", "default_channel": ""}' >"$demo/lyrabridge_config.json"

# A private bus that stands in for the system bus, with the default policy of Debian's system bus
# and the service's shipped policy for the user running the demo: the bot's D-Bus service owns its
# name there, and this user may call it.
sed -e "s/@LYRABRIDGE_DBUS_USER@/$(id -un)/" -e "s/@LYRABRIDGE_DBUS_GROUP@/$(id -gn)/" \
  "$root/dbus/org.lyrabridge.Lyrabridge.conf" >"$demo/dbus/org.lyrabridge.Lyrabridge.conf"
sed -e "s|@LISTEN_PATH@|$demo/dbus/bus|" \
  -e "s|@INCLUDES@|  <include>$demo/dbus/org.lyrabridge.Lyrabridge.conf</include>\\n|" \
  "$root/dbus/private-bus.conf.in" >"$demo/dbus/bus.conf"
rm -f "$demo/dbus/bus"
# A daemon of its own (--fork returns once the bus listens): in a session of its own, so that the
# bot's ".quit" (SIGTERM to its process group) spares it, and no job of this shell, so that stopping
# it at the end is not announced. Without it the bot runs on without D-Bus.
bus_pid=$(dbus-daemon --fork --print-pid --nopidfile --config-file="$demo/dbus/bus.conf" </dev/null 2>/dev/null) ||
  echo "[demo] the private D-Bus daemon did not start; the bot runs without D-Bus" >&2
cleanup() { if [ -n "${bus_pid:-}" ]; then kill "$bus_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$demo/dbus/bus"

play_name() {
  dbus-send --bus="$DBUS_SYSTEM_BUS_ADDRESS" --print-reply --dest=org.lyrabridge.Lyrabridge \
    /org/lyrabridge/Lyrabridge org.lyrabridge.Lyrabridge.playName string:"$1" >/dev/null
}

cat <<EOF

== lyrabridge-bot in $demo
You are "Listener" in the bot's channel: every line you type is a chat message. Try
  .play solar      .queue harbor      .showqueue      .seek 0:30      .tell
  .volume 50       .next              .stop           .yt http://127.0.0.1:9/v   .users
and ".quit" to end. The audio goes to $demo/lyrabridge_capture.raw
(ffmpeg -f s16le -ar 48000 -ac 2 -i lyrabridge_capture.raw out.wav).
D-Bus, from another terminal:
  dbus-send --bus=$DBUS_SYSTEM_BUS_ADDRESS --print-reply --dest=org.lyrabridge.Lyrabridge \\
    /org/lyrabridge/Lyrabridge org.lyrabridge.Lyrabridge.playName string:"night train"

EOF

cd "$demo"
# ".quit" ends the bot with SIGTERM on purpose, and a shell announces a command that a signal ended on
# its standard error. So the shell that waits for the bot has its standard error on /dev/null, and
# the bot (and the scripted session's notes) write to the real one, passed on as descriptor 3.
if [ -t 0 ] && [ -z "${LYRABRIDGE_DEMO_SCRIPTED:-}" ]; then
  # With job control the bot is a foreground job in a process group of its own: it reads the
  # terminal, and its ".quit" (SIGTERM to its process group) or a Ctrl-C ends the bot alone. The job
  # is a subshell that waits for the bot and outlives those signals: this shell keeps the terminal's
  # standard error, which job control needs to hand the terminal over.
  set -m
  (
    trap : INT TERM
    "$bot" 2>&3 || true
  ) 3>&2 2>/dev/null
  set +m
else
  # Played through by itself: what a listener would type, a little apart.
  capture_size() { stat -c %s lyrabridge_capture.raw 2>/dev/null || echo 0; }
  scripted_session() {
    sleep 3
    for line in ".play solar" ".queue harbor" ".showqueue"; do echo "$line"; sleep 1; done
    echo "[demo] audio so far: $(capture_size) bytes" >&2
    for line in ".seek 0:30" ".tell" ".volume 50" ".users"; do echo "$line"; sleep 1; done
    echo "[demo] audio so far: $(capture_size) bytes" >&2
    echo "[demo] D-Bus: playName \"night train\"" >&2
    play_name "night train" || echo "[demo] the D-Bus call failed" >&2
    sleep 1
    for line in ".next" ".tell" ".stop" ".yt http://127.0.0.1:9/watch?v=demo"; do echo "$line"; sleep 1; done
    sleep 4
    echo "[demo] audio in total: $(capture_size) bytes in $demo/lyrabridge_capture.raw" >&2
    echo ".quit"
    sleep 2
  }
  # setsid: a process group of its own, so that ".quit" signals the bot alone.
  { scripted_session 2>&3 | setsid "$bot" 2>&3 || true; } 3>&2 2>/dev/null
fi
echo "== lyrabridge-bot has ended; its audio is in $demo/lyrabridge_capture.raw"
