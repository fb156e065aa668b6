#!/bin/sh
# Linked as "ffmpeg" on a test's PATH: waits $FAKE_FFMPEG_SLEEP seconds, so that a test can abandon
# the copy while it runs, then hands over to the real ffmpeg with the same arguments.
PATH=/usr/bin:/bin
export PATH
sleep "${FAKE_FFMPEG_SLEEP:-1}"
exec /usr/bin/ffmpeg "$@"
