# Sourced by the stand-ins (fake_downloader.sh, held_ffmpeg.sh).
# wait_for_gate FILE: returns once FILE exists, so that a test decides when a held child goes on
# instead of guessing how long it will need. The stand-in ends instead, with a line on standard
# error, when no test is left to open the gate:
#   - the gate's folder is gone (status 95): its test has ended and removed its working folder,
#     perhaps before this loop looked at the gate it opened on the way out;
#   - the gate is still shut after 120 s (status 94): a test that never opens its gate fails
#     instead of leaving children behind for ever. The clock is read from /proc/uptime by the shell
#     itself: a busy machine that slows the polling down does not stretch the bound.
wait_for_gate() {
  gate_folder=$(dirname -- "$1")
  read -r gate_start _ < /proc/uptime
  gate_start=${gate_start%.*}
  while [ ! -e "$1" ]; do
    if [ ! -d "$gate_folder" ]; then
      echo "$(basename -- "$0"): the folder of gate $1 is gone" >&2
      exit 95
    fi
    read -r gate_now _ < /proc/uptime
    if [ $((${gate_now%.*} - gate_start)) -ge 120 ]; then
      echo "$(basename -- "$0"): gate $1 still shut after 120 s" >&2
      exit 94
    fi
    sleep 0.01
  done
}
