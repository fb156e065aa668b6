# Sourced by the stand-ins (fake_downloader.sh, held_ffmpeg.sh).
# wait_for_gate FILE: returns once FILE exists, so that a test decides when a held child goes on
# instead of guessing how long it will need. A gate still shut after 120 s ends the stand-in with
# status 94 (and a line on standard error), so that a test that never opens its gate fails instead
# of leaving children behind for ever. The clock is read from /proc/uptime by the shell itself: a
# busy machine that slows the polling down does not stretch the bound.
wait_for_gate() {
  read -r gate_start _ < /proc/uptime
  gate_start=${gate_start%.*}
  while [ ! -e "$1" ]; do
    read -r gate_now _ < /proc/uptime
    if [ $((${gate_now%.*} - gate_start)) -ge 120 ]; then
      echo "$(basename -- "$0"): gate $1 still shut after 120 s" >&2
      exit 94
    fi
    sleep 0.01
  done
}
