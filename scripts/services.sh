# Local MariaDB and etcd for tests and for scripts/run. Source this file, then
# call start_mariadb DIR / start_etcd DIR; they export the endpoints and
# record the PIDs they started; stop_services stops exactly those PIDs.
# A MariaDB and an etcd on private loopback ports.

NUSK_SERVICE_PIDS=()

# Runs a command in a session of its own, keeping its PID (setsid(1) forks
# when the caller leads a process group). Ctrl-C at the terminal then stops
# the service alone, which still needs the database and etcd to stop. Called
# in the background (`own_session cmd &`), so exec keeps the PID that $! gives.
own_session() {
  exec perl -MPOSIX -e 'POSIX::setsid(); exec @ARGV or die "exec $ARGV[0]: $!\n"' "$@"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_mariadb DIR: data in DIR/mariadb; exports NUSK_TEST_MYSQL_PORT and
# NUSK_TEST_MYSQL_URL (mysql://root@127.0.0.1:PORT).
start_mariadb() {
  local dir=$1/mariadb
  # A temporary directory of its own: servers that share one name their
  # temporary tables alike and remove each other's.
  mkdir -p "$dir/tmp"
  local port=${NUSK_MYSQL_PORT:-$(free_port)}
  if [[ ! -d $dir/data/mysql ]]; then
    if ! mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --user=root \
      --auth-root-authentication-method=normal >"$dir/install.log" 2>&1; then
      echo "services: mariadb-install-db failed:" >&2
      tail -20 "$dir/install.log" >&2 || true
      return 1
    fi
  fi
  own_session mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --port="$port" --bind-address=127.0.0.1 \
    --socket="$dir/mariadb.sock" --skip-grant-tables --user=root \
    --log-error="$dir/error.log" --pid-file="$dir/mariadb.pid" >"$dir/stdout.log" 2>&1 &
  local pid=$!
  NUSK_SERVICE_PIDS+=("$pid")
  for _ in $(seq 1 150); do
    if mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot -e 'select 1' >/dev/null 2>&1; then
      export NUSK_TEST_MYSQL_PORT=$port
      export NUSK_TEST_MYSQL_URL="mysql://root@127.0.0.1:$port"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.2
  done
  echo "services: mariadb did not start; see $dir/error.log" >&2
  tail -20 "$dir/error.log" >&2 || true
  return 1
}

# start_etcd DIR: data in DIR/etcd; exports NUSK_TEST_ETCD_ENDPOINT
# (http://127.0.0.1:PORT).
start_etcd() {
  local dir=$1/etcd
  mkdir -p "$dir"
  local cport=${NUSK_ETCD_PORT:-$(free_port)}
  local pport=$(free_port)
  own_session etcd --name nusk-test --data-dir "$dir/data" \
    --listen-client-urls "http://127.0.0.1:$cport" --advertise-client-urls "http://127.0.0.1:$cport" \
    --listen-peer-urls "http://127.0.0.1:$pport" --initial-advertise-peer-urls "http://127.0.0.1:$pport" \
    --initial-cluster "nusk-test=http://127.0.0.1:$pport" >"$dir/etcd.log" 2>&1 &
  local pid=$!
  NUSK_SERVICE_PIDS+=("$pid")
  for _ in $(seq 1 150); do
    if ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:$cport" endpoint health >/dev/null 2>&1; then
      export NUSK_TEST_ETCD_ENDPOINT="http://127.0.0.1:$cport"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.2
  done
  echo "services: etcd did not start; see $dir/etcd.log" >&2
  tail -20 "$dir/etcd.log" >&2 || true
  return 1
}

stop_services() {
  local pid
  for pid in "${NUSK_SERVICE_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${NUSK_SERVICE_PIDS[@]}"; do
    # Only a process still there gets the hard kill: an ended one's PID may
    # already be someone else's.
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || continue 2
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  NUSK_SERVICE_PIDS=()
}

# services_unless_given NAME: a private MariaDB (with the metadata tables)
# and etcd in a fresh /tmp/NAME.XXXXXX, stopped and removed when the script
# exits, unless NUSK_TEST_MYSQL_URL and NUSK_TEST_ETCD_ENDPOINT already name
# running ones. For the benchmark scripts.
services_unless_given() {
  [[ -n ${NUSK_TEST_MYSQL_URL:-} && -n ${NUSK_TEST_ETCD_ENDPOINT:-} ]] && return 0
  NUSK_SERVICES_WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  trap 'stop_services; rm -rf "$NUSK_SERVICES_WORK"' EXIT
  start_mariadb "$NUSK_SERVICES_WORK"
  start_etcd "$NUSK_SERVICES_WORK"
  source "$(dirname "${BASH_SOURCE[0]}")/mariadb-schema.sh"
  apply_mariadb_schema "$NUSK_TEST_MYSQL_PORT" nusk
}
