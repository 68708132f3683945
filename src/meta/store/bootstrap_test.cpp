/*
 * Runs the bootstrap check and the creation steps against a live database, and compares the
 * creation SQL as text. StoreTest supplies the pool, the store and a database name; its tests
 * start with the tables present, those of BootstrapEmpty without them. The server used here
 * refuses parts of the service's SQL, so a run of the creation steps is expected to fail, and the
 * tests look at what remains afterwards.
 */
#include "src/meta/store/bootstrap.hpp"

#include "src/meta/store/testing.hpp"

namespace nusk::meta::store {
namespace {

using testing::StoreTest;

// Starts without the database itself, not just without tables, which is why a test below can issue
// a plain CREATE DATABASE.
class BootstrapEmpty : public StoreTest {
  void SetUp() override { SetUpDb(false); }
};

TEST_F(BootstrapEmpty, MissingDatabaseRunsTheCreationWhichMariaDbRefuses) {
  // A database that does not exist is a plain false and no error, because the check only reads
  // INFORMATION_SCHEMA.
  EXPECT_EQ(run(MetaStoreImplZemra::is_bootstrapped(*pool_, db_)), Result<bool>(false));
  auto st = run(Bootstrap::ensure_bootstrapped(*pool_, db_));
  // The service's own statements use the clustered key attribute, which this
  // server does not accept: the index step fails and the later steps never run.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), mysql::Errc::parse_error) << st.error().message();
  // The statements of a step are not undone together: the database made by the first one stays
  // although the table statement after it is refused, so there is one schema with no tables.
  auto dbs = exec("SELECT COUNT(*) FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME='" + db_ + "'");
  ASSERT_TRUE(dbs);
  EXPECT_EQ(*dbs->at(0).i64(0), 1);  // the first statement of the step ran
  auto tables = exec("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA='" + db_ + "'");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables->at(0).i64(0), 0);
}

// The import tables as the service itself creates them (less the table
// option this server refuses) tell external task ids apart byte for byte:
// one with a trailing blank is another job, under the unique key too.
TEST_F(BootstrapEmpty, TheServicesOwnImportTablesCompareExternalTaskIdsByteForByte) {
  std::string sql = import_schema_sql(db_);
  // Cuts the option out wherever it occurs, 18 characters with its trailing blank, until find
  // reports none.
  for (size_t at; (at = sql.find("AUTO_ID_CACHE 100 ")) != std::string::npos;) sql.erase(at, 18);
  ASSERT_TRUE(exec("CREATE DATABASE " + db_ + ";" + sql));
  // One pair differs by a trailing blank, the other by case. Both ids of a pair must get jobs of
  // their own, and asking again must return the id given before.
  for (const auto& [a, b] : {std::pair<std::string, std::string>{"task-x", "task-x "}, {"t", "T"}}) {
    SCOPED_TRACE("\"" + a + "\" vs \"" + b + "\"");
    auto ja = run(store_->create_or_get_import_job({a, 1, {1}, 0}));
    auto jb = run(store_->create_or_get_import_job({b, 1, {1}, 0}));
    ASSERT_TRUE(ja) << ja.error().message();
    ASSERT_TRUE(jb) << jb.error().message();
    EXPECT_NE(*ja, *jb);
    EXPECT_EQ(run(store_->create_or_get_import_job({b, 1, {1}, 0})), jb);
    EXPECT_EQ(run(store_->create_or_get_import_job({a, 1, {1}, 0})), ja);
  }
  // Two pairs of two ids make four rows; the repeated calls added none.
  EXPECT_EQ(count("nusk_import_jobs"), 4);
}

TEST_F(StoreTest, PresentTablesNeedNoCreationAndOtherDatabasesDoNotCount) {
  EXPECT_EQ(run(MetaStoreImplZemra::is_bootstrapped(*pool_, db_)), Result<bool>(true));
  EXPECT_TRUE(run(Bootstrap::ensure_bootstrapped(*pool_, db_)));
  // The same server holds all the tables under db_, so this is false only because the check
  // filters by schema name.
  EXPECT_EQ(run(MetaStoreImplZemra::is_bootstrapped(*pool_, db_ + "_other")), Result<bool>(false));
}

TEST_F(StoreTest, OneMissingTableRunsEveryCreationStep) {
  // The row is written before the other table is dropped, so that the count at the end shows that
  // nusk_shard_meta was neither emptied nor created anew.
  ASSERT_TRUE(exec("INSERT INTO " + db_ +
                   ".nusk_shard_meta (table_id,index_id,start_key,end_key,epoch,seq,"
                   "shard_writer,manifest,progress,frag_upload_bucket,frag_upload_prefix,commit_leader_term) "
                   "VALUES (1,1,'','',1,1,'w','{}','{}','b','p',1); DROP TABLE " +
                   db_ + ".nusk_import_jobs_task"));
  EXPECT_EQ(run(MetaStoreImplZemra::is_bootstrapped(*pool_, db_)), Result<bool>(false));
  // The index step comes first and is refused here; existing tables stay as they are.
  EXPECT_FALSE(run(Bootstrap::ensure_bootstrapped(*pool_, db_)));
  EXPECT_EQ(count("nusk_shard_meta"), 1);
}

TEST(BootstrapSql, CreationStatementsAreTheSystemsOwn) {
  EXPECT_EQ(
      index_schema_sql("nusk"),
      "\nCREATE DATABASE IF NOT EXISTS nusk;\nCREATE TABLE IF NOT EXISTS nusk.nusk_index_meta (\n"
      "    table_id BIGINT UNSIGNED NOT NULL,\n    index_id BIGINT UNSIGNED NOT NULL,\n"
      "    index_info TEXT NOT NULL,\n    table_info TEXT NOT NULL,\n    cdc_s3_bucket VARCHAR(16383),\n"
      "    cdc_s3_prefix VARCHAR(16383),\n    PRIMARY KEY (table_id, index_id) CLUSTERED\n"
      ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;");
  auto shard = shard_schema_sql("nusk");
  EXPECT_TRUE(shard.starts_with(
      "\nCREATE DATABASE IF NOT EXISTS nusk;\nCREATE TABLE IF NOT EXISTS nusk.nusk_shard_meta (\n"));
  EXPECT_NE(shard.find("    start_key VARBINARY(65535) NOT NULL,\n"), std::string::npos);
  EXPECT_NE(shard.find("    shard_id BIGINT UNSIGNED AUTO_INCREMENT,\n"), std::string::npos);
  EXPECT_TRUE(
      shard.ends_with("    commit_leader_term BIGINT UNSIGNED NOT NULL,\n    PRIMARY KEY (shard_id)\n"
                      ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;"));
  auto imp = import_schema_sql("nusk");
  EXPECT_TRUE(imp.starts_with("CREATE TABLE IF NOT EXISTS nusk.nusk_import_jobs (\n"));
  // The clustered attribute stands inside a comment here, which this server skips, whereas the
  // index statement above has it in plain text.
  EXPECT_NE(imp.find("PRIMARY KEY (`job_id`) /*T![clustered_index] CLUSTERED */,\n"
                     "    UNIQUE KEY `idx_zemra_task_id` (`zemra_task_id`)\n"
                     ") AUTO_ID_CACHE 100 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;\n"
                     "CREATE TABLE IF NOT EXISTS nusk.nusk_import_jobs_task (\n"),
            std::string::npos);
  EXPECT_TRUE(
      imp.ends_with("PRIMARY KEY (`task_id`) /*T![clustered_index] CLUSTERED */\n"
                    ") AUTO_ID_CACHE 100 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin ;"));
  EXPECT_NE(
      imp.find("    `zemra_task_id` varbinary(1024) NOT NULL COMMENT 'The unique task ID from Zemra job',\n"),
      std::string::npos);
  // The import text relies on the database being there already, which the order of the creation
  // steps provides.
  EXPECT_EQ(imp.find("CREATE DATABASE"), std::string::npos);
}

}  // namespace
}  // namespace nusk::meta::store
