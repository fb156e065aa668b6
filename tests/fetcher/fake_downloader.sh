#!/bin/sh
# Stands in for the web video downloader (linked as "yt-dlp" and "youtube-dl" on the test's PATH).
# It records its arguments, one per line, in "<base>.args" (after the program's name) and in
# $FAKE_YTDL_LOG when set, where <base> is the output template "-o <base>.%(ext)s" without the
# ".%(ext)s". What it does next is chosen by the environment it inherits:
#   FAKE_YTDL_GATE    a file to wait for first (tests/fetcher/gate.sh), so that the test may
#                     abandon the download while it is certain to run; with FAKE_YTDL_GATE_URL
#                     set, only when the URL is exactly that text
#   FAKE_YTDL_MODE    ok (default): write "<base>.opus" from $FAKE_YTDL_OPUS and, when
#                     FAKE_YTDL_INFO is set, "<base>.info.json" holding exactly its text
#                     (with FAKE_YTDL_TITLE_FROM_URL set: uploader "Chan" and the URL, which
#                     must then need no JSON escaping, as the title);
#                     exit:N: exit with status N; signal:NAME: kill itself with that signal
#   On the way out it creates "<base>.done", so a test can tell that it has ended.
#   It writes its process id to "<base>.pid" before "<base>.args", and both before the log.
# It never interprets the URL; nothing it writes is executed.
PATH=/usr/bin:/bin
export PATH
. "$(dirname -- "$(readlink -f -- "$0")")/gate.sh"

base=
prev=
url=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then base=${arg%.%(ext)s}; fi
  prev=$arg
  url=$arg
done
[ -n "$base" ] || exit 97
mkdir -p "$(dirname -- "$base")" || exit 98

# Every record a test reads is whole whenever it can be seen: each is written under a name of its
# own and then renamed into place, and the log takes a run's lines in one piece (see log_run).
printf '%s\n' "$$" > "$base.pid.part" && mv -f -- "$base.pid.part" "$base.pid" || exit 98
{
  printf '%s\n' "$(basename -- "$0")"
  for arg in "$@"; do printf '%s\n' "$arg"; done
} > "$base.args.part" && mv -f -- "$base.args.part" "$base.args" || exit 98

# log_run FILE: adds this run's lines to FILE. The first run links a whole copy in under the log's
# name (a link never replaces a file, so no other run's lines are lost); later runs append theirs
# with one write, which a reader sees whole or not at all.
log_run() {
  cp -- "$base.args" "$1.$$.part" || exit 98
  if ! ln -- "$1.$$.part" "$1" 2>/dev/null; then cat -- "$1.$$.part" >> "$1" || exit 98; fi
  rm -f -- "$1.$$.part"
}
if [ -n "$FAKE_YTDL_LOG" ]; then log_run "$FAKE_YTDL_LOG"; fi

if [ -n "$FAKE_YTDL_GATE" ]; then
  if [ -z "${FAKE_YTDL_GATE_URL+set}" ] || [ "$url" = "$FAKE_YTDL_GATE_URL" ]; then
    wait_for_gate "$FAKE_YTDL_GATE"
  fi
fi

case "${FAKE_YTDL_MODE:-ok}" in
  ok)
    cp -- "$FAKE_YTDL_OPUS" "$base.opus" || exit 99
    if [ -n "$FAKE_YTDL_TITLE_FROM_URL" ]; then
      printf '{"uploader": "Chan", "title": "%s"}' "$url" > "$base.info.json"
    elif [ "${FAKE_YTDL_INFO+set}" = set ]; then
      printf '%s' "$FAKE_YTDL_INFO" > "$base.info.json"
    fi
    : > "$base.done"
    exit 0 ;;
  exit:*)
    : > "$base.done"
    exit "${FAKE_YTDL_MODE#exit:}" ;;
  signal:*)
    : > "$base.done"
    kill -s "${FAKE_YTDL_MODE#signal:}" $$
    sleep 5
    exit 0 ;;
esac
exit 96
