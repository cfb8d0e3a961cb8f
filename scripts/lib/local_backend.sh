# Starts yorv_local_backend in the background for scripts/run (sourced, not
# run). Its data folder and log are the user's alone: the log holds the
# start line, and the folder the database, the signing secret and the
# service role key file.
#
#   start_local_backend <program> <data folder> <port>
#
# sets local_backend_pid, local_backend_url and local_backend_anon_key, or
# prints why it could not and returns 1.
start_local_backend() {
  local program="$1" data="$2" port="$3"
  (umask 077 && mkdir -p "$data") || return 1
  chmod 700 "$data" || return 1
  local log="$data/server.log"
  # Created private whatever the caller's umask; an older log is tightened.
  (umask 077 && : >"$log") || return 1
  chmod 600 "$log" || return 1
  "$program" --host 127.0.0.1 --port "$port" --data "$data" >"$log" 2>&1 &
  local_backend_pid=$!
  local line=""
  for _ in $(seq 1 100); do
    line=$(grep -m1 'listening url=' "$log" || true)
    [ -n "$line" ] && break
    kill -0 "$local_backend_pid" 2>/dev/null || { cat "$log" >&2; return 1; }
    sleep 0.1
  done
  [ -n "$line" ] || { echo "the local backend did not start; see $log" >&2; return 1; }
  local_backend_url=$(sed -E 's/.*url=([^ ]+).*/\1/' <<<"$line")
  local_backend_anon_key=$(sed -E 's/.*anon_key=([^ ]+).*/\1/' <<<"$line")
}
