# What every demo script does the same way, sourced by each of them: where
# the checkout and the build are, the build step that says what it builds,
# the output folder that is checked before any work and kept afterwards,
# and the refusal of an option the demo does not know.
#
#   source "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/lib/demo.sh"
#   demo_init NAME
#
# ROOT is found from the script's real path, so a demo reached through a
# link still builds the checkout it belongs to. BUILD_DIR and JOBS are as
# for scripts/test; DEMO_SKIP_BUILD=1 (or the demo's own <NAME>_SKIP_BUILD)
# uses the programs already in the build.

demo_init() {
  DEMO_NAME="$1"
  ROOT="$(cd -P "$(dirname "$(realpath "${BASH_SOURCE[1]}")")/.." && pwd)"
  # One interpreter for every Python half: python3 is the environment
  # scripts/setup makes (.venv, numpy in it) once it is there, whatever
  # python3 comes first on the caller's PATH (scripts/lib/python/python3).
  case ":$PATH:" in
    *":$ROOT/scripts/lib/python:"*) ;;
    *) export PATH="$ROOT/scripts/lib/python:$PATH" ;;
  esac
  BUILD="${BUILD_DIR:-$ROOT/build}"
  JOBS="${JOBS:-$(nproc)}"
  DEMO_OUT=""
  DEMO_OUT_SHOWN=""
}

# demo_skip_build VAR: true when DEMO_SKIP_BUILD or the demo's own variable
# VAR is 1.
demo_skip_build() {
  [ "${DEMO_SKIP_BUILD:-0}" = "1" ] || [ "${!1:-0}" = "1" ]
}

# demo_build TARGET...: installs what is missing, configures the build when
# it has never been configured and brings the targets up to date, saying on
# standard error what it builds whenever there is something to build (the
# first run compiles for about a minute on many cores, several on two).
demo_build() {
  "$ROOT/scripts/setup"
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  local first=0
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    first=1
    echo "$DEMO_NAME: configuring the build in $BUILD" >&2
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  local t missing=0
  for t in "$@"; do
    [ -n "$(find "$BUILD" -name "$t" -type f -perm -u+x -print -quit 2>/dev/null)" ] || missing=1
  done
  if [ "$first" = 1 ] || [ "$missing" = 1 ]; then
    echo "$DEMO_NAME: building $* (first run: about a minute on many cores, several on two)" >&2
  elif ninja -C "$BUILD" -n "$@" 2>/dev/null | grep -q '^\['; then
    echo "$DEMO_NAME: bringing $* up to date" >&2
  fi
  cmake --build "$BUILD" -j "$JOBS" --target "$@" >/dev/null
}

# demo_out_dir [DIR]: the folder the demo writes its outputs into, made
# when missing and checked for writing before any work. Without DIR it is a
# new folder under the current directory (NAME-out, NAME-out-2, ...). An
# unusable folder is one line naming it and status 2. DEMO_OUT is its full
# path, DEMO_OUT_SHOWN the name as given (for the demo's last line).
demo_out_dir() {
  local dir="${1:-}"
  if [ -z "$dir" ]; then
    dir="$DEMO_NAME-out"
    local n=2
    while [ -e "$dir" ]; do dir="$DEMO_NAME-out-$n"; n=$((n + 1)); done
  fi
  local err
  # DEMO_OUT_MADE=1 tells the demo's other half the folder is this run's, so
  # that a run ending in a refusal can take it away again while it is empty
  DEMO_OUT_MADE=0
  [ -e "$dir" ] || DEMO_OUT_MADE=1
  export DEMO_OUT_MADE
  if [ -e "$dir" ] && [ ! -d "$dir" ]; then
    echo "$DEMO_NAME: cannot make the output folder '$dir': Not a directory" >&2
    exit 2
  fi
  if ! err="$(mkdir -p -- "$dir" 2>&1)"; then
    echo "$DEMO_NAME: cannot make the output folder '$dir': ${err##*: }" >&2
    exit 2
  fi
  if [ ! -d "$dir" ] || [ ! -w "$dir" ] || ! : 2>/dev/null >"$dir/.write-check-$$"; then
    if [ ! -d "$dir" ]; then
      echo "$DEMO_NAME: cannot write to the output folder '$dir': Not a directory" >&2
    else
      echo "$DEMO_NAME: cannot write to the output folder '$dir': Permission denied" >&2
    fi
    exit 2
  fi
  rm -f -- "$dir/.write-check-$$"
  DEMO_OUT="$(cd -P -- "$dir" && pwd)"
  DEMO_OUT_SHOWN="$dir"
}

# demo_unknown_option OPTION KNOWN...: refuses OPTION, naming the closest
# known option when one is near enough to be a likely typo; status 2.
demo_unknown_option() {
  local opt="$1"
  shift
  local near
  # the one rule of scripts/lib/demo_cli.py, so shell and Python demos agree
  near="$(PYTHONPATH="$ROOT/scripts/lib" python3 -c '
import sys, demo_cli
print(demo_cli.closest_option(sys.argv[1].split("=")[0], sys.argv[2:]) or "")' "$opt" "$@")"
  if [ -n "$near" ]; then
    echo "$DEMO_NAME: unknown option '$opt' (did you mean '$near'?); see --help" >&2
  else
    echo "$DEMO_NAME: unknown option '$opt'; see --help" >&2
  fi
  exit 2
}

# demo_out_option ARG...: the command line of a demo whose one option is
# --out DIR (or --out=DIR): sets OUT (empty when not given, for
# demo_out_dir's default) and refuses anything else in one line, status 2.
demo_out_option() {
  OUT=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --out)
        if [ $# -lt 2 ] || [ -z "$2" ]; then
          echo "$DEMO_NAME: --out needs a folder; see --help" >&2
          exit 2
        fi
        OUT="$2"
        shift 2
        ;;
      --out=?*) OUT="${1#--out=}"; shift ;;
      -*) demo_unknown_option "$1" --out --help ;;
      *)
        echo "$DEMO_NAME: unexpected argument '$1'; see --help" >&2
        exit 2
        ;;
    esac
  done
}

# demo_is_help ARG...: true when any argument asks for the usage.
demo_is_help() {
  local a
  for a in "$@"; do
    case "$a" in -h | --help) return 0 ;; --) return 1 ;; esac
  done
  return 1
}
