#include "src/meta/store/schema.hpp"

#include <fmt/format.h>

namespace nusk::meta::store {

// Every table names its character set: one taken from the server's default
// (latin1 on a server started without configuration) would hold the UTF-8
// texts the service writes as latin1 characters, count their lengths in
// bytes, and hand other clients mojibake. The binary collation compares the
// texts as the bytes they are (an external task id "A" is not "a"), but pads
// them: the external task id, the import job's unique key, is a binary column
// instead, compared byte for byte with no padding ("task-x " is not
// "task-x"), in a form every server of the protocol accepts; its 1024 bytes
// hold every id of 256 characters.

std::set<std::string> expected_tables() {
  return {std::string(kIndexTable), std::string(kShardTable), std::string(kJobTable),
          std::string(kTaskTable)};
}

std::string index_schema_sql(std::string_view db) {
  return fmt::format(R"(
CREATE DATABASE IF NOT EXISTS {0};
CREATE TABLE IF NOT EXISTS {0}.nusk_index_meta (
    table_id BIGINT UNSIGNED NOT NULL,
    index_id BIGINT UNSIGNED NOT NULL,
    index_info TEXT NOT NULL,
    table_info TEXT NOT NULL,
    cdc_s3_bucket VARCHAR(16383),
    cdc_s3_prefix VARCHAR(16383),
    PRIMARY KEY (table_id, index_id) CLUSTERED
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;)",
                     db);
}

std::string shard_schema_sql(std::string_view db) {
  return fmt::format(R"(
CREATE DATABASE IF NOT EXISTS {0};
CREATE TABLE IF NOT EXISTS {0}.nusk_shard_meta (
    table_id BIGINT UNSIGNED NOT NULL,
    index_id BIGINT UNSIGNED NOT NULL,
    start_key VARBINARY(65535) NOT NULL,
    end_key VARBINARY(65535) NOT NULL,
    shard_id BIGINT UNSIGNED AUTO_INCREMENT,
    epoch BIGINT UNSIGNED NOT NULL,
    seq BIGINT UNSIGNED NOT NULL,
    shard_writer VARCHAR(255) NOT NULL,
    manifest LONGTEXT NOT NULL,
    progress TEXT NOT NULL,
    frag_upload_bucket TEXT NOT NULL,
    frag_upload_prefix TEXT NOT NULL,
    commit_leader_term BIGINT UNSIGNED NOT NULL,
    PRIMARY KEY (shard_id)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;)",
                     db);
}

std::string import_schema_sql(std::string_view db) {
  return fmt::format(R"(CREATE TABLE IF NOT EXISTS {0}.nusk_import_jobs (
    `job_id` bigint UNSIGNED NOT NULL AUTO_INCREMENT,
    `zemra_task_id` varbinary(1024) NOT NULL COMMENT 'The unique task ID from Zemra job',
    `table_id` bigint NOT NULL,
    `index_ids` mediumtext DEFAULT NULL,
    `status` varchar(64) NOT NULL COMMENT 'init, failed, finished',
    `create_time` timestamp(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
    `start_time` timestamp(6) DEFAULT NULL,
    `update_time` timestamp(6) DEFAULT NULL,
    `end_time` timestamp(6) DEFAULT NULL,
    `parameters` json NOT NULL,
    `step` varchar(64) NOT NULL COMMENT '',
    `summary` json DEFAULT NULL,
    `error_message` text DEFAULT NULL,
    PRIMARY KEY (`job_id`) /*T![clustered_index] CLUSTERED */,
    UNIQUE KEY `idx_zemra_task_id` (`zemra_task_id`)
) AUTO_ID_CACHE 100 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE TABLE IF NOT EXISTS {0}.nusk_import_jobs_task (
    `task_id` bigint UNSIGNED NOT NULL AUTO_INCREMENT,
    `job_id` bigint NOT NULL COMMENT 'The Nusk job ID this task belongs to',
    `status` varchar(64) NOT NULL COMMENT 'init, running, failed, finished',
    `create_time` timestamp(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
    `start_time` timestamp(6) DEFAULT NULL,
    `update_time` timestamp(6) DEFAULT NULL,
    `end_time` timestamp(6) DEFAULT NULL,
    `parameters` json NOT NULL,
    `summary` json DEFAULT NULL,
    `error_message` text DEFAULT NULL,
    PRIMARY KEY (`task_id`) /*T![clustered_index] CLUSTERED */
) AUTO_ID_CACHE 100 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin ;)",
                     db);
}

}  // namespace nusk::meta::store
