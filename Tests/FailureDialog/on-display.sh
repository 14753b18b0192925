#!/bin/sh
# Runs a command on a virtual X display of its own: on-display.sh COMMAND...
# Exit code 77 (skipped) when xvfb-run is not installed.
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "skipped: xvfb-run is not installed"
    exit 77
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
