#!/usr/bin/env bash
# Creates the MariaDB-compatible metadata tables (scripts/mariadb-schema.sql).
#   scripts/mariadb-schema.sh PORT [DATABASE]     (DATABASE defaults to nusk)
# or, sourced: apply_mariadb_schema PORT [DATABASE]
# Talks to root@127.0.0.1:PORT, the local server of scripts/services.sh.

apply_mariadb_schema() {
  local port=$1 db=${2:-nusk}
  local sql
  sql=$(dirname "${BASH_SOURCE[0]}")/mariadb-schema.sql
  sed -e "s/EXISTS nusk;/EXISTS \`$db\`;/" -e "s/ nusk\./ \`$db\`./" "$sql" |
    mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  apply_mariadb_schema "$@"
fi
