#!/usr/bin/env bash
# A throw-away MariaDB server for the database tests: its own data folder, a Unix socket only
# (no network port), root without a password on that socket.
#   scripts/mariadb.sh start DIR   prints the socket path; export it as NRU_MARIADB_SOCKET
#   scripts/mariadb.sh stop DIR    stops the server started in DIR
#   scripts/mariadb.sh restart DIR starts the stopped server of DIR again on the data it kept
# Words after DIR are given to the server as options (start and restart).
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
server_options=("${@:3}")
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|restart DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
sock="$dir/sock"
pidf="$dir/pid"

case "$cmd" in
  start|restart)
    if [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; then
      echo "$sock"
      exit 0
    fi
    # The server refuses to run as root unless told whom to run as.
    user="$(id -un)"
    rm -f "$sock"
    # A folder of its own for temporary tables: a server starting clears what it takes for
    # its own leftovers there, and in the shared /tmp that is another server's live tables.
    mkdir -p "$dir/tmp"
    if [ "$cmd" = start ] || [ ! -d "$dir/data" ]; then
      rm -rf "$dir/data"
      mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" \
        --auth-root-authentication-method=normal --skip-test-db --tmpdir="$dir/tmp" \
        >"$dir/install.log" 2>&1 || {
        cat "$dir/install.log" >&2
        exit 1
      }
    fi
    mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$sock" --skip-networking \
      --user="$user" --pid-file="$pidf" --log-error="$dir/err.log" "${server_options[@]}" \
      >/dev/null 2>&1 &
    # Wait for the socket, with a deadline, and give up early if the server died.
    server=$!
    for _ in $(seq 1 300); do
      [ -S "$sock" ] && break
      if ! kill -0 "$server" 2>/dev/null; then
        cat "$dir/err.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    if [ ! -S "$sock" ]; then
      echo "mariadb did not open $sock" >&2
      kill "$server" 2>/dev/null || true
      exit 1
    fi
    if [ "$cmd" = start ]; then
      # One zone with daylight saving for sessions to use (SET time_zone = 'Europe/Berlin'):
      # a fresh server knows none by name.
      mariadb-tzinfo-to-sql /usr/share/zoneinfo/Europe/Berlin Europe/Berlin 2>/dev/null |
        mariadb --no-defaults --socket="$sock" --user=root mysql >>"$dir/install.log" 2>&1 || {
        echo "mariadb: loading the time zone Europe/Berlin failed" >&2
        cat "$dir/install.log" >&2
        exit 1
      }
    fi
    echo "$sock"
    ;;
  stop)
    if [ -f "$pidf" ]; then
      pid="$(cat "$pidf")"
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      rm -f "$pidf"
    fi
    ;;
  *)
    echo "usage: $0 start|stop|restart DIR" >&2
    exit 2
    ;;
esac
