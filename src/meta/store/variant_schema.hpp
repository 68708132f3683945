#pragma once
// For tests and benchmarks: the MariaDB-compatible tables of
// scripts/mariadb-schema.sql, and the changes of scripts/mariadb-utf8mb4.sql
// and scripts/mariadb-shard-index.sql, renamed into database `db` by
// `mariadb_sql` of scripts/mariadb-schema.sh, the one place that renames
// them. NUSK_SOURCE_DIR must name the checkout.

#include <cstdio>
#include <string>

namespace nusk::meta::store::testing {

// The script `name` of scripts/ with the database `nusk` renamed `db`; empty
// when bash cannot produce it (the statement run with it then fails).
inline std::string mariadb_script(const std::string& name, const std::string& db) {
  // The names are the tests' own (letters, digits, '_'): no quoting needed
  // beyond the single quotes.
  std::string cmd = "bash -c 'source \"$0/scripts/mariadb-schema.sh\" && mariadb_sql \"$1\" \"$2\"' '" +
                    std::string(NUSK_SOURCE_DIR) + "' '" + name + "' '" + db + "'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) out.append(buf, n);
  if (::pclose(p) != 0) out.clear();
  return out;
}

inline std::string mariadb_schema(const std::string& db) { return mariadb_script("mariadb-schema.sql", db); }
inline std::string mariadb_utf8mb4(const std::string& db) {
  return mariadb_script("mariadb-utf8mb4.sql", db);
}
inline std::string mariadb_shard_index(const std::string& db) {
  return mariadb_script("mariadb-shard-index.sql", db);
}

}  // namespace nusk::meta::store::testing
