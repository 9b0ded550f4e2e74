#!/bin/sh
# Runs a command (the unit tests) inside one Wine session of the build's
# prefix, begun here. The first Wine program of a session starts the
# prefix's own services and desktop, which keep that program's output open
# until the session ends: begun by a program whose output goes nowhere, the
# session holds no test's output, so each test ends when its binary does
# (rather than when the slowest test running beside it does). The caller's
# with-xvfb.sh ends the session.
set -u
. "$(dirname "$0")/env.sh"
"$(dirname "$0")/prefix.sh"
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1
exec "$@"
