#!/bin/sh
# Linked as "ffmpeg" on a test's PATH. With FAKE_FFMPEG_GATE set it first waits until that file
# exists (tests/fetcher/gate.sh), so that a test can abandon the copy while it is certain to run;
# then it hands over to the real ffmpeg with the same arguments.
PATH=/usr/bin:/bin
export PATH
. "$(dirname -- "$(readlink -f -- "$0")")/gate.sh"
if [ -n "$FAKE_FFMPEG_GATE" ]; then wait_for_gate "$FAKE_FFMPEG_GATE"; fi
exec /usr/bin/ffmpeg "$@"
