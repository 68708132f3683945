#!/usr/bin/env bash
# Creates the MariaDB-compatible metadata tables (scripts/mariadb-schema.sql).
#   scripts/mariadb-schema.sh PORT [DATABASE]     (DATABASE defaults to nusk)
# or, sourced: apply_mariadb_schema PORT [DATABASE]
# Talks to root@127.0.0.1:PORT, the local server of scripts/services.sh.

# mariadb_sql FILE [DATABASE]: the script FILE of scripts/ with the database
# nusk renamed DATABASE, on the standard output; the one place that renames
# it (the C++ tests take their scripts from here too,
# src/meta/store/variant_schema.hpp).
mariadb_sql() {
  local file=$1 db=${2:-nusk}
  sed -e "s/EXISTS nusk;/EXISTS \`$db\`;/" -e "s/ nusk\./ \`$db\`./g" \
    "$(dirname "${BASH_SOURCE[0]}")/$file"
}

apply_mariadb_schema() {
  local port=$1 db=${2:-nusk}
  mariadb_sql mariadb-schema.sql "$db" | mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot
}

# apply_mariadb_utf8mb4 PORT [DATABASE]: brings tables that an earlier
# version created in the server's default character set, or as utf8mb4 with
# the padding utf8mb4_bin, to utf8mb4 with utf8mb4_nopad_bin
# (scripts/mariadb-utf8mb4.sql).
apply_mariadb_utf8mb4() {
  local port=$1 db=${2:-nusk}
  mariadb_sql mariadb-utf8mb4.sql "$db" | mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot
}

# apply_mariadb_shard_index PORT [DATABASE]: adds to a shard table that an
# earlier version created the key on (table_id, index_id), rows unchanged
# (scripts/mariadb-shard-index.sql).
apply_mariadb_shard_index() {
  local port=$1 db=${2:-nusk}
  mariadb_sql mariadb-shard-index.sql "$db" | mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  apply_mariadb_schema "$@"
fi
