# Sourced by the harness scripts: the Wine environment of one build folder.
# ZIR_BUILD names the build folder (default: the repository's build/).
ZIR_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
: "${ZIR_BUILD:=$ZIR_ROOT/build}"
export ZIR_BUILD
export WINEPREFIX="${ZIR_WINEPREFIX:-$ZIR_BUILD/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko install dialogs: the installer needs neither. Nor Wine's
# menu builder, which every saved shortcut starts detached: it opens the
# .lnk a moment later, so a test that deletes or rewrites a shortcut it
# just made raced it (and it could outlive the test).
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
# The ANSI code page follows the locale: zh_CN.UTF-8 gives 936 (GBK).
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
export ZIR_SANDBOX="$ZIR_BUILD/sandbox"
