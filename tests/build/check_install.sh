#!/usr/bin/env bash
# Installs a finished build into temporary prefixes the ways the README gives, and checks what lands
# there:
#   --component bot     bin/lyrabridge-bot, whose libraries all resolve, the stand-in ClientLib from
#                       the prefix itself (not from the build folder); started in an empty folder it
#                       reaches the stand-in's simulated server;
#   --component plugin  plugins/liblyrabridge.so;
#   --component dbus    the bus policy alone, share/dbus-1/system.d/org.lyrabridge.Lyrabridge.conf,
#                       with the configured user and group filled in;
#   everything          both deliverables and the bus policy.
# Usage: check_install.sh <build folder> [standin]   ("standin": the build links our stand-in ClientLib)
set -euo pipefail
build=$1
standin=${2:-}

tmp=$(mktemp -d)
bot_pid=
cleanup() {
  if [ -n "$bot_pid" ]; then kill -KILL "$bot_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_files() {  # prefix file...: exactly these files are installed below prefix
  local prefix=$1; shift
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=
  if [ -d "$prefix" ]; then got=$(cd "$prefix" && find . -type f -printf '%P\n' | sort); fi
  [ "$got" = "$want" ] || fail "installed into $prefix:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
}

# The bot component.
bot_prefix=$tmp/bot
cmake --install "$build" --component bot --prefix "$bot_prefix" >/dev/null
bot=$bot_prefix/bin/lyrabridge-bot
[ -x "$bot" ] || fail "no executable bin/lyrabridge-bot in the bot component"
ldd "$bot" >"$tmp/ldd" || fail "ldd $bot"
if grep -q 'not found' "$tmp/ldd"; then fail "unresolved libraries of the installed bot:"$'\n'"$(cat "$tmp/ldd")"; fi
if [ "$standin" = standin ]; then
  lib=$(awk '$1 == "libts3client.so" { print $3 }' "$tmp/ldd")
  [ -n "$lib" ] || fail "the installed bot does not link libts3client.so"
  case $(realpath "$lib") in
    "$(realpath "$bot_prefix")"/*) ;;
    *) fail "the installed bot loads libts3client.so from $lib, outside its prefix" ;;
  esac
  expect_files "$bot_prefix" bin/lyrabridge-bot "$(realpath --relative-to="$bot_prefix" "$lib")"

  # Started in an empty folder, without a bus and without a listener typing, it must get as far as
  # the simulated server: the loader found everything and the program came up.
  run=$tmp/run
  mkdir "$run"
  (cd "$run" && DBUS_SYSTEM_BUS_ADDRESS="unix:path=$run/no-bus" LYRABRIDGE_CLIENTLIB_INPUT=none \
    exec "$bot" </dev/null >"$tmp/out" 2>&1) &
  bot_pid=$!
  for _ in $(seq 300); do  # up to 30 s; connecting takes about 2 s
    grep -q '^\[ts3client\] connected to ' "$tmp/out" && break
    kill -0 "$bot_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^\[ts3client\] connected to ' "$tmp/out" ||
    fail "the installed bot did not connect; its output:"$'\n'"$(cat "$tmp/out")"
  kill -TERM "$bot_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$bot_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$bot_pid" 2>/dev/null || true
  wait "$bot_pid" 2>/dev/null || true
  bot_pid=
fi

# The plugin component: the client's plugins folder only.
plugin_prefix=$tmp/plugin
cmake --install "$build" --component plugin --prefix "$plugin_prefix" >/dev/null
expect_files "$plugin_prefix" plugins/liblyrabridge.so

# The bus policy alone: what the README's step for it puts into /usr must be nothing else.
policy=share/dbus-1/system.d/org.lyrabridge.Lyrabridge.conf
dbus_prefix=$tmp/dbus
cmake --install "$build" --component dbus --prefix "$dbus_prefix" >/dev/null
expect_files "$dbus_prefix" "$policy"
cmp -s "$dbus_prefix/$policy" "$build/dbus/org.lyrabridge.Lyrabridge.conf" ||
  fail "the installed bus policy differs from the configured one"
! grep -q '@LYRABRIDGE_' "$dbus_prefix/$policy" || fail "the installed bus policy holds unfilled placeholders"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
grep -q "<policy user=\"$(cache_value LYRABRIDGE_DBUS_USER)\">" "$dbus_prefix/$policy" ||
  fail "the installed bus policy does not name the configured user"
grep -q "<policy group=\"$(cache_value LYRABRIDGE_DBUS_GROUP)\">" "$dbus_prefix/$policy" ||
  fail "the installed bus policy does not name the configured group"

# Everything: both deliverables and the bus policy.
all_prefix=$tmp/all
cmake --install "$build" --prefix "$all_prefix" >/dev/null
for f in bin/lyrabridge-bot plugins/liblyrabridge.so "$policy"; do
  [ -f "$all_prefix/$f" ] || fail "a whole install lacks $f"
done
echo "install checks passed"
