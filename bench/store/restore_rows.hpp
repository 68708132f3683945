#pragma once
// The restore figures of the store and lifecycle benchmarks: a table of shard
// rows as a running service leaves it, the raw SELECT those rows are measured
// against, and the ratio of a restore to that SELECT over several rounds.
//
// Each round times the raw SELECT and then the restore, one right after the
// other, so that both see the same server and the same load on the machine;
// the ratio is taken per round and the rounds give its mean and spread.

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/mysql/options.hpp"
#include "src/common/shard/manifest_json.hpp"
#include "src/meta/shard_info/shard_info.hpp"

namespace nusk::bench {

using RestoreClock = std::chrono::steady_clock;

// The database of the benchmarks, from NUSK_TEST_MYSQL_URL: none when it is
// unset or empty, an error when it does not parse.
inline Result<std::optional<mysql::Options>> mysql_from_env() {
  const char* url = std::getenv("NUSK_TEST_MYSQL_URL");
  if (!url || !*url) return std::optional<mysql::Options>{};
  Result<mysql::Options> o = mysql::parse_url(url);
  if (!o) return std::unexpected(std::move(o).error());
  return std::optional<mysql::Options>(std::move(*o));
}

// A shard of table 1, index 1 over [k<i>, k<i+1>) with three base fragments,
// a change-data position and an upload location.
inline meta::shard_info::ShardInfo restore_sample_shard(int i) {
  meta::shard_info::ShardInfo s;
  s.table_id = 1;
  s.index_id = 1;
  s.range = common::shard::HandleRange::from_bytes(fmt::format("k{:08}", i), fmt::format("k{:08}", i + 1));
  s.epoch = 1;
  s.seq = 0;
  s.writer = "127.0.0.1:9100";
  for (int f = 0; f < 3; ++f) {
    common::shard::SplittableFrag e;
    e.f.format_version = 1;
    e.f.frag_path = fmt::format("idx/1/1/frag-{:08}-{}", i, f);
    e.f.property = grpc::FragProperty{1u << 20, 1000, "k0000", "k0005", "k0009"};
    e.c = {static_cast<uint64_t>(i), static_cast<uint64_t>(f)};
    e.p = 1.0;
    s.manifest.fragments.push_back(e);
  }
  s.manifest.first_l1 = 1;
  s.manifest.first_l0 = 2;
  s.progress.cdc_s3_last_file = "cdc/CDC00000001.json";
  s.frag_upload_location = {"bucket", "prefix/1/1"};
  return s;
}

// A plain connection to `db` (empty: none), or exits with the server's error.
inline MYSQL* restore_connect(const mysql::Options& o, const char* db, unsigned long flags = 0) {
  MYSQL* m = mysql_init(nullptr);
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), db && *db ? db : nullptr,
                          o.port, nullptr, flags)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    std::exit(1);
  }
  return m;
}

// Runs `sql` (all of its statements), or exits with the server's error.
inline void restore_sql(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    std::fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), mysql_error(m));
    std::exit(1);
  }
  while (true) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    if (mysql_next_result(m) != 0) break;
  }
}

// Shard rows 0..n-1 of restore_sample_shard into `db`.nusk_shard_meta, by
// plain multi-row inserts: the store's own insert reads every batch back by
// unindexed columns, which is slow on a large table and not what is measured.
inline void seed_restore_rows(const mysql::Options& o, const char* db, size_t n) {
  MYSQL* m = restore_connect(o, db);
  std::string progress = meta::writer::cdc_mgr::write_progress_document(restore_sample_shard(0).progress);
  for (size_t start = 0; start < n; start += 1000) {
    std::string sql =
        "INSERT INTO nusk_shard_meta (table_id,index_id,start_key,end_key,epoch,seq,shard_writer,manifest,"
        "commit_leader_term,frag_upload_bucket,frag_upload_prefix,progress) VALUES ";
    for (size_t i = start; i < std::min(n, start + 1000); ++i) {
      meta::shard_info::ShardInfo s = restore_sample_shard(static_cast<int>(i));
      fmt::format_to(std::back_inserter(sql), "{}(1,1,'{}','{}',1,0,'{}','{}',1,'{}','{}','{}')",
                     i == start ? "" : ",", s.range.start.to_bytes(), s.range.end.to_bytes(), s.writer,
                     common::shard::write_manifest_document(s.manifest), s.frag_upload_location.bucket,
                     s.frag_upload_location.prefix, progress);
    }
    restore_sql(m, sql);
  }
  mysql_close(m);
}

// Seconds of a raw SELECT of the restore's columns of every shard row, on a
// fresh connection, reading each row's bytes once; `rows` gets the count.
inline double raw_select_seconds(const mysql::Options& o, const char* db, size_t& rows) {
  auto t0 = RestoreClock::now();
  MYSQL* m = restore_connect(o, db);
  const char* sql =
      "SELECT table_id,index_id,shard_id,start_key,end_key,epoch,seq,manifest,shard_writer,progress,"
      "frag_upload_bucket,frag_upload_prefix FROM nusk_shard_meta";
  if (mysql_real_query(m, sql, strlen(sql)) != 0) {
    std::fprintf(stderr, "raw select: %s\n", mysql_error(m));
    std::exit(1);
  }
  MYSQL_RES* res = mysql_store_result(m);
  rows = 0;
  size_t bytes = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    for (int i = 0; i < 12; ++i) bytes += len[i] + (row[i] ? 1 : 0);
    ++rows;
  }
  mysql_free_result(res);
  mysql_close(m);
  double secs = std::chrono::duration<double>(RestoreClock::now() - t0).count();
  // Keeps the reads of the row bytes.
  if (bytes == 1) std::fprintf(stderr, "?");
  return secs;
}

// CPU seconds the process has used so far, on all its threads: on a loaded
// machine the wall time of a restore moves with the load more than its CPU.
inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Per-round seconds of the raw SELECT and the restore; the ratio per round.
// Optionally also the process CPU of each (the client side only).
struct RestoreRounds {
  std::vector<double> raw, restore;
  std::vector<double> raw_cpu, restore_cpu;

  void add(double raw_s, double restore_s) {
    raw.push_back(raw_s);
    restore.push_back(restore_s);
  }
  void add_cpu(double raw_cpu_s, double restore_cpu_s) {
    raw_cpu.push_back(raw_cpu_s);
    restore_cpu.push_back(restore_cpu_s);
  }
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < raw.size(); ++i) r.push_back(restore[i] / raw[i]);
    return r;
  }
  static double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
  }
  static double sd(const std::vector<double>& v) {
    if (v.size() < 2) return 0;
    double m = mean(v), s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / double(v.size() - 1));
  }
  // "restore of N rows over R rounds: raw SELECT 0.401 s, restore 0.452 s (means);
  //  ratio mean 1.13 sd 0.05 min 1.05 max 1.21 median 1.12"
  std::string summary(std::string_view what, size_t rows) const {
    std::vector<double> r = ratios();
    std::vector<double> sorted = r;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    std::string text = fmt::format(
        "{} of {} rows over {} rounds: raw SELECT {:.3f} s, {} {:.3f} s (means); ratio mean {:.2f} sd {:.2f} "
        "min {:.2f} max {:.2f} median {:.2f}",
        what, rows, r.size(), mean(raw), what, mean(restore), mean(r), sd(r),
        sorted.empty() ? 0 : sorted.front(), sorted.empty() ? 0 : sorted.back(), median);
    if (!restore_cpu.empty())
      text += fmt::format("; process CPU: raw SELECT {:.3f} s, {} {:.3f} s (means)", mean(raw_cpu), what,
                          mean(restore_cpu));
    return text;
  }
};

}  // namespace nusk::bench
