// Texts as written: every text column gives back the exact bytes it was given,
// across a restart of the store, on servers whose default character set is
// latin1 (the compiled-in default) and utf8mb4, and column limits count
// characters where the column does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "components/nusk_grpc/json/schema_json.hpp"
#include "src/meta/store/testing.hpp"
#include "src/meta/writer/cdc_mgr/cdc_mgr.hpp"

namespace nusk::meta::store {
namespace texts {
namespace {

using common::shard::HandleRange;
using common::shard::SplittableFrag;
using import::JobMeta;
using import::TaskParams;
using writer::cdc_mgr::ShardBuildProgress;

constexpr std::string_view kWide = "\xF0\x9F\x98\x80";  // one character of four bytes

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
// A text of exactly `bytes` bytes: four-byte characters, then ASCII.
std::string text_of_bytes(size_t bytes) { return repeat(kWide, bytes / 4) + std::string(bytes % 4, 'x'); }
// `head` followed by four-byte characters up to `chars` characters in all.
std::string text_of_chars(std::string_view head, size_t head_chars, size_t chars) {
  return std::string(head) + repeat(kWide, chars - head_chars);
}

// A StoreTest on a MariaDB of its own whose default character set is
// `Charset`: one server per character set in a test process, started at its
// first use and stopped at exit.
template <const char* Charset>
class PrivateServerStore : public testing::StoreTest {
 protected:
  std::optional<std::string> test_server_url() override {
    static mysql::testing::PrivateMariadb server(Charset);
    static const bool started = server.start();
    if (started) return server.url();
    const char* req = std::getenv("NUSK_TEST_REQUIRE_SERVICES");
    if (req && std::string(req) == "1")
      ADD_FAILURE() << "the private MariaDB (" << Charset << ") did not start";
    return std::nullopt;
  }
};

constexpr char kLatin1[] = "latin1";
constexpr char kUtf8mb4[] = "utf8mb4";
using Latin1Server = PrivateServerStore<kLatin1>;
using Utf8mb4Server = PrivateServerStore<kUtf8mb4>;

using TextBackends = ::testing::Types<Latin1Server, Utf8mb4Server, testing::MemStoreTest>;
struct TextBackendNames {
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, Latin1Server>) return "Latin1Server";
    if (std::is_same_v<T, Utf8mb4Server>) return "Utf8mb4Server";
    return "Memory";
  }
};

grpc::ColumnInfo body_column() {
  grpc::ColumnInfo c;
  c.column_id = 2;
  c.column_name = "\xE6\xAD\xA3\xE6\x96\x87";  // 正文
  c.elems = {"\xC3\xA9l\xC3\xA9ment", std::string(kWide)};
  c.default_val = "d\xC3\xA9" + std::string(kWide);
  return c;
}

grpc::IndexInfo wide_index(int64_t table_id) {
  grpc::IndexInfo i;
  i.table_id = table_id;
  i.index_id = 1;
  i.index_name = "\xE7\xB4\xA2\xE5\xBC\x95" + std::string(kWide);  // 索引😀
  i.index_type = grpc::IndexType(1);
  i.columns = {body_column()};
  i.parser_info =
      grpc::ParserInfo{grpc::ParserType(1), {{"\xE9\x94\xAE", "\xE5\x80\xBC" + std::string(kWide)}}};
  i.other_params = {{"n\xC3\xB8", std::string(kWide)}};
  return i;
}

// A table description whose JSON text is exactly `bytes` long (the limit of
// a TEXT column is in bytes).
grpc::TableInfo wide_table(int64_t table_id, size_t bytes) {
  grpc::TableInfo t;
  t.table_id = table_id;
  t.table_name = "\xE8\xA1\xA8";  // 表
  t.database_name = "b\xC3\xA4se";
  t.version = 1;
  t.columns = {body_column()};
  t.table_name += text_of_bytes(bytes - json::to_json(t).size());
  return t;
}

SplittableFrag wide_frag(std::string path) {
  SplittableFrag f;
  f.f.frag_path = std::move(path);
  f.f.format_version = 1;
  f.f.segs = {grpc::IndexSegment{"s\xC3\xA9g" + std::string(kWide), "d\xC3\xA9l"}};
  f.f.property = grpc::FragProperty{100, 1, "a", "m", "z"};
  f.c = {1, 1};
  f.p = 1.0;
  return f;
}

// A progress whose document is exactly `bytes` long.
ShardBuildProgress wide_progress(size_t bytes) {
  ShardBuildProgress p;
  p.cdc_s3_last_file = "cdc/" + std::string(kWide);
  p.cdc_s3_last_file += text_of_bytes(bytes - writer::cdc_mgr::write_progress_document(p).size());
  return p;
}

ShardInfo wide_shard() {
  ShardInfo s;
  s.table_id = 3;
  s.index_id = 1;
  // The keys are bytes, not texts: none of them needs to be UTF-8.
  s.range = HandleRange::from_bytes("t\xFF\x00\xE8" + std::string(1, '\0'), "u\xC3");
  s.epoch = 1;
  s.seq = 1;
  s.writer = text_of_chars("", 0, 255);  // VARCHAR(255): 255 characters of four bytes
  s.manifest.fragments = {wide_frag("\xE8\xB7\xAF\xE5\xBE\x84/" + std::string(kWide)),  // 路径/😀
                          wide_frag("l0/\xC3\xA9")};
  s.manifest.first_l1 = 1;
  s.manifest.first_l0 = 1;
  s.progress = wide_progress(65535);
  s.frag_upload_location = {text_of_bytes(65535), "\xE8\xB7\xAF\xE5\xBE\x84/" + std::string(kWide)};
  return s;
}

template <class Store>
class Texts : public Store {};
TYPED_TEST_SUITE(Texts, TextBackends, TextBackendNames);

TYPED_TEST(Texts, EveryTextColumnReadsBackAsWrittenAfterARestart) {
  auto& store = this->store_;
  // Index row: both JSON texts (one at the TEXT limit of 65535 bytes) and the
  // change-data location; 16383 characters of four bytes fill the service's
  // VARCHAR(16383) and fit the variant's TEXT.
  const auto table = wide_table(3, 65535);
  const auto index = wide_index(3);
  const std::string bucket = text_of_chars("", 0, 16383);
  const std::string prefix = "\xE5\x89\x8D\xE7\xBC\x80/" + std::string(kWide) + "/";
  auto init = this->run(store->init_index(table, index, bucket, prefix));
  ASSERT_TRUE(init) << init.error().message();

  // Shard row: writer, manifest, progress and upload location.
  ShardInfo shard = wide_shard();
  auto id = this->run(store->init_shard(shard));
  ASSERT_TRUE(id) << id.error().message();
  shard.shard_id = *id;
  // An update writes the texts again through the other statement.
  ShardInfoUpdate up;
  up.writer = "w\xC3\xA9" + std::string(kWide);
  up.seq = 2;
  up.manifest = shard.manifest;
  up.manifest->fragments.push_back(wide_frag("\xE6\x96\xB0/" + std::string(kWide)));  // 新/😀
  auto updated = this->run(store->update_shard("commit_append", shard, up));
  ASSERT_TRUE(updated) << updated.error().message();
  shard.writer = *up.writer;
  shard.seq = 2;
  shard.manifest = *up.manifest;

  // Import rows: an external task id at its VARCHAR(256) limit, the task's
  // JSON parameters and, later, its error message at the TEXT limit.
  const std::string task_id = text_of_chars("\xE4\xBB\xBB\xE5\x8A\xA1", 2, 256);  // 任务😀😀...
  auto job_id = this->run(store->create_or_get_import_job(JobMeta{task_id, 3, {1}, 0}));
  ASSERT_TRUE(job_id) << job_id.error().message();
  TaskParams part;
  part.start_key = "\xE8\xB5\xB7" + std::string(kWide);
  part.end_key = "\xE7\xBB\x88";
  part.location = "s3://\xE6\xA1\xB6/\xE8\xB7\xAF\xE5\xBE\x84/" + std::string(kWide);
  auto added = this->run(store->add_import_task(task_id, part));
  ASSERT_TRUE(added) << added.error().message();

  this->restart_store();
  ASSERT_TRUE(store);

  auto indexes = this->run(store->restore_indexes());
  ASSERT_TRUE(indexes) << indexes.error().message();
  ASSERT_EQ(indexes->size(), 1u);
  EXPECT_EQ(std::get<0>(indexes->at(0)), index);
  EXPECT_EQ(std::get<1>(indexes->at(0)), table);
  EXPECT_EQ(std::get<2>(indexes->at(0)), bucket);
  EXPECT_EQ(std::get<3>(indexes->at(0)), prefix);

  auto shards = this->restored_shards();
  ASSERT_EQ(shards.size(), 1u);
  const ShardInfo& back = shards[0];
  EXPECT_EQ(back.shard_id, shard.shard_id);
  EXPECT_EQ(back.range, shard.range);
  EXPECT_EQ(back.writer, shard.writer);
  EXPECT_EQ(back.manifest, shard.manifest);
  EXPECT_EQ(back.progress.cdc_s3_last_file, shard.progress.cdc_s3_last_file);
  EXPECT_EQ(back.frag_upload_location, shard.frag_upload_location);
  // The restored record is the current one: the guard of the next update
  // matches the row by its key bytes.
  ShardInfoUpdate next;
  next.seq = 3;
  auto again = this->run(store->update_shard("commit_append", back, next));
  EXPECT_TRUE(again) << again.error().message();

  // The external task id finds its job by its bytes; the task comes back
  // with its parameters.
  EXPECT_EQ(this->run(store->create_or_get_import_job(JobMeta{task_id, 3, {1}, 0})), job_id);
  auto job = this->job_row(*job_id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->meta.zemra_task_id, task_id);
  ASSERT_TRUE(this->run(store->finish_import_job_upload(task_id)));
  EXPECT_EQ(this->job_state(*job_id), "init/upload_finished");
  auto task = this->run(store->next_import_task("meta-1", ""));
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->parameters, TaskParams::split_with_job_info(part, 3, {1}, *job_id).at(0));
  const std::string message = "\xE5\xA4\xB1\xE8\xB4\xA5: " + text_of_bytes(65535 - 8);  // 失败: 😀...
  ASSERT_TRUE(this->run(store->import_task_build_fail((*task)->task_id, message)));
  this->restart_store();
  auto tasks = this->task_rows(*job_id);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].error_message, message);
  EXPECT_EQ(tasks[0].params, (*task)->parameters);
}

template <class Store>
class TextLimits : public Store {};
using ServerBackends = ::testing::Types<Latin1Server, Utf8mb4Server>;
TYPED_TEST_SUITE(TextLimits, ServerBackends, TextBackendNames);

// One character past a column's limit (in characters for VARCHAR, in bytes
// for TEXT) is refused, not stored cut short; nothing is written.
TYPED_TEST(TextLimits, OneCharacterPastTheLimitIsRefusedNotCutShort) {
  auto& store = this->store_;
  struct Case {
    const char* name;
    std::function<ShardInfo()> shard;
  };
  const Case shard_cases[] = {
      {"writer of 256 characters",
       [] {
         auto s = wide_shard();
         s.writer = text_of_chars("", 0, 256);
         return s;
       }},
      {"upload bucket of 65536 bytes",
       [] {
         auto s = wide_shard();
         s.frag_upload_location.bucket = text_of_bytes(65536);
         return s;
       }},
      {"progress document of 65536 bytes",
       [] {
         auto s = wide_shard();
         s.progress = wide_progress(65536);
         return s;
       }},
  };
  for (const auto& c : shard_cases) {
    SCOPED_TRACE(c.name);
    auto id = this->run(store->init_shard(c.shard()));
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().message().starts_with(
        "add_shards(init_shard): refused rows the database would not store as written: "))
        << id.error().message();
  }
  EXPECT_EQ(this->count("nusk_shard_meta"), 0);

  for (auto [name, table, bucket] :
       {std::tuple{"table description of 65536 bytes", wide_table(3, 65536), std::string("b")},
        std::tuple{"change-data bucket of 65536 bytes", wide_table(3, 2000), text_of_bytes(65536)}}) {
    SCOPED_TRACE(name);
    auto r = this->run(store->init_index(table, wide_index(3), bucket, "p"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "init_index: refused a row the database would not store as written, table_id=3 index_id=1: "))
        << r.error().message();
  }
  EXPECT_EQ(this->count("nusk_index_meta"), 0);

  // The update of a stored row: refused, the row stays as it was.
  auto stored = wide_shard();
  auto id = this->run(store->init_shard(stored));
  ASSERT_TRUE(id) << id.error().message();
  stored.shard_id = *id;
  ShardInfoUpdate up;
  up.writer = text_of_chars("", 0, 256);
  up.seq = 2;
  EXPECT_FALSE(this->run(store->update_shard("resche", stored, up)));
  auto rows = this->restored_shards();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].writer, stored.writer);
  EXPECT_EQ(rows[0].seq, 1u);

  // An external task id of 257 characters makes no job.
  EXPECT_FALSE(this->run(store->create_or_get_import_job(JobMeta{text_of_chars("", 0, 257), 3, {1}, 0})));
  EXPECT_EQ(this->job_count(), 0);
}

// Tables that an earlier version left in the server's latin1 default hold
// the bytes it was given (they were bound as bytes): they read back as those
// bytes, and scripts/mariadb-utf8mb4.sql brings them to utf8mb4 keeping them.
class EarlierLatin1Tables : public Latin1Server {
 protected:
  std::string schema_sql(const std::string& db) override {
    std::string sql = testing::mariadb_schema(db);
    const std::string clause = " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin";
    for (size_t p; (p = sql.find(clause)) != std::string::npos;) sql.erase(p, clause.size());
    return sql;
  }
  std::string charset_of(const std::string& table, const std::string& column) {
    return column_info("CHARACTER_SET_NAME", table, column);
  }
  std::string collation_of(const std::string& table, const std::string& column) {
    return column_info("COLLATION_NAME", table, column);
  }
  std::string column_info(const std::string& what, const std::string& table, const std::string& column) {
    auto r = exec("SELECT " + what + " FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA='" + db_ +
                  "' AND TABLE_NAME='" + table + "' AND COLUMN_NAME='" + column + "'");
    return r && r->size() == 1 ? r->at(0).bytes(0).value_or("") : "";
  }
  // After the change every text column compares byte for byte.
  void expect_no_pad_binary() {
    for (auto [t, c] :
         {std::pair{"nusk_index_meta", "cdc_s3_prefix"}, std::pair{"nusk_shard_meta", "shard_writer"},
          std::pair{"nusk_import_jobs", "zemra_task_id"}, std::pair{"nusk_import_jobs", "status"},
          std::pair{"nusk_import_jobs", "step"}, std::pair{"nusk_import_jobs_task", "status"}})
      EXPECT_EQ(collation_of(t, c), "utf8mb4_nopad_bin") << t << "." << c;
  }
};

TEST_F(EarlierLatin1Tables, ReadBackAsWrittenBeforeAndAfterTheChangeToUtf8mb4) {
  ASSERT_EQ(charset_of("nusk_shard_meta", "shard_writer"), "latin1");
  const auto table = wide_table(3, 2000);
  const auto index = wide_index(3);
  const std::string prefix = "\xE8\xB7\xAF\xE5\xBE\x84/" + std::string(kWide);
  ASSERT_TRUE(run(store_->init_index(table, index, "\xE6\xA1\xB6", prefix)));
  ShardInfo shard = wide_shard();
  shard.writer = "w\xC3\xA9" + std::string(kWide);  // latin1 counts bytes: 255 characters would not fit
  shard.progress = wide_progress(100);
  auto id = run(store_->init_shard(shard));
  ASSERT_TRUE(id) << id.error().message();
  const std::string task_id = "\xE4\xBB\xBB\xE5\x8A\xA1" + std::string(kWide);
  auto job_id = run(store_->create_or_get_import_job(JobMeta{task_id, 3, {1}, 0}));
  ASSERT_TRUE(job_id) << job_id.error().message();

  auto expect_as_written = [&] {
    restart_store();
    auto indexes = run(store_->restore_indexes());
    ASSERT_TRUE(indexes && indexes->size() == 1);
    EXPECT_EQ(std::get<0>(indexes->at(0)), index);
    EXPECT_EQ(std::get<1>(indexes->at(0)), table);
    EXPECT_EQ(std::get<3>(indexes->at(0)), prefix);
    auto shards = restored_shards();
    ASSERT_EQ(shards.size(), 1u);
    EXPECT_EQ(shards[0].writer, shard.writer);
    EXPECT_EQ(shards[0].manifest, shard.manifest);
    EXPECT_EQ(shards[0].progress.cdc_s3_last_file, shard.progress.cdc_s3_last_file);
    EXPECT_EQ(shards[0].frag_upload_location, shard.frag_upload_location);
    EXPECT_EQ(run(store_->create_or_get_import_job(JobMeta{task_id, 3, {1}, 0})), job_id);
  };
  expect_as_written();

  ASSERT_TRUE(exec(testing::mariadb_utf8mb4(db_)));
  for (auto [t, c] :
       {std::pair{"nusk_index_meta", "cdc_s3_prefix"}, std::pair{"nusk_shard_meta", "shard_writer"},
        std::pair{"nusk_import_jobs", "zemra_task_id"}, std::pair{"nusk_import_jobs_task", "status"}})
    EXPECT_EQ(charset_of(t, c), "utf8mb4") << t << "." << c;
  expect_as_written();
  expect_no_pad_binary();
  // Applied again, the change keeps everything.
  ASSERT_TRUE(exec(testing::mariadb_utf8mb4(db_)));
  expect_as_written();
  // Lengths count characters now.
  auto wide = wide_shard();
  wide.range = HandleRange::from_bytes("w", "");
  EXPECT_TRUE(run(store_->init_shard(wide)));
  // External task ids that latin1 took for one ("Task-1" for "task-1",
  // "x " for "x") are two now.
  auto upper = run(store_->create_or_get_import_job(JobMeta{"Task-1", 3, {1}, 0}));
  ASSERT_TRUE(upper) << upper.error().message();
  auto lower = run(store_->create_or_get_import_job(JobMeta{"task-1", 3, {1}, 0}));
  ASSERT_TRUE(lower) << lower.error().message();
  EXPECT_NE(*upper, *lower);
  auto blank = run(store_->create_or_get_import_job(JobMeta{task_id + " ", 3, {1}, 0}));
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_NE(*blank, *job_id);
  // Applied to rows of four-byte characters at their limits, it keeps them.
  ASSERT_TRUE(exec(testing::mariadb_utf8mb4(db_)));
  EXPECT_EQ(run(store_->create_or_get_import_job(JobMeta{"Task-1", 3, {1}, 0})), upper);
  EXPECT_EQ(restored_shards().size(), 2u);
}

// Tables of the earlier utf8mb4 schema, whose binary collation pads: the
// change brings them to the collation that does not, keeping what they hold.
class EarlierPaddingTables : public EarlierLatin1Tables {
 protected:
  std::string schema_sql(const std::string& db) override {
    std::string sql = testing::mariadb_schema(db);
    const std::string now = "COLLATE=utf8mb4_nopad_bin";
    for (size_t p; (p = sql.find(now)) != std::string::npos;)
      sql.replace(p, now.size(), "COLLATE=utf8mb4_bin");
    return sql;
  }
};

TEST_F(EarlierPaddingTables, TheChangeMakesTrailingBlanksCountAndKeepsTheRows) {
  ASSERT_EQ(collation_of("nusk_import_jobs", "zemra_task_id"), "utf8mb4_bin");
  auto x = run(store_->create_or_get_import_job(JobMeta{"task-x", 3, {1}, 0}));
  ASSERT_TRUE(x) << x.error().message();
  // The padding collation takes the blank away: the same job.
  EXPECT_EQ(run(store_->create_or_get_import_job(JobMeta{"task-x ", 4, {1}, 0})), x);
  ASSERT_TRUE(exec(testing::mariadb_utf8mb4(db_)));
  expect_no_pad_binary();
  restart_store();
  EXPECT_EQ(run(store_->create_or_get_import_job(JobMeta{"task-x", 3, {1}, 0})), x);
  auto blank = run(store_->create_or_get_import_job(JobMeta{"task-x ", 4, {1}, 0}));
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_NE(*blank, *x);
  EXPECT_EQ(job_row(*blank)->meta.zemra_task_id, "task-x ");
}

}  // namespace
}  // namespace texts
}  // namespace nusk::meta::store
