#pragma once
// For tests and benchmarks: the MariaDB-compatible tables of
// scripts/mariadb-schema.sql, and the change of scripts/mariadb-utf8mb4.sql,
// renamed into database `db`. NUSK_SOURCE_DIR must name the checkout.

#include <fstream>
#include <sstream>
#include <string>

namespace nusk::meta::store::testing {

// The script `name` of scripts/ with the database `nusk` renamed `db`.
inline std::string mariadb_script(const std::string& name, const std::string& db) {
  std::ifstream in(std::string(NUSK_SOURCE_DIR) + "/scripts/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
      s.replace(p, from.size(), to);
    return s;
  };
  std::string sql = replace_all(ss.str(), "EXISTS nusk;", "EXISTS " + db + ";");
  return replace_all(sql, " nusk.", " " + db + ".");
}

inline std::string mariadb_schema(const std::string& db) { return mariadb_script("mariadb-schema.sql", db); }
inline std::string mariadb_utf8mb4(const std::string& db) {
  return mariadb_script("mariadb-utf8mb4.sql", db);
}

}  // namespace nusk::meta::store::testing
