-- MariaDB-compatible variant of the four metadata tables, for local runs and
-- tests: the same names, columns and keys as the service's own creation
-- statements, with the types MariaDB accepts (binary keys as MEDIUMBLOB, the
-- long location texts as TEXT) and without the clustered-key and id-cache
-- options. Like the service's own, every table names its character set
-- (utf8mb4), whatever the server's default is, with the binary collation
-- that does not pad: MariaDB's utf8mb4_bin ignores trailing blanks, so the
-- unique external task id and every lookup by it would take "task-x " for
-- "task-x". Keys and compared texts thus compare byte for byte. The service
-- finds the tables present and creates nothing.
-- scripts/mariadb-schema.sh applies it to a database of any name.
CREATE DATABASE IF NOT EXISTS nusk;
CREATE TABLE IF NOT EXISTS nusk.nusk_index_meta (
    table_id BIGINT UNSIGNED NOT NULL,
    index_id BIGINT UNSIGNED NOT NULL,
    index_info TEXT NOT NULL,
    table_info TEXT NOT NULL,
    cdc_s3_bucket TEXT,
    cdc_s3_prefix TEXT,
    PRIMARY KEY (table_id, index_id)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
CREATE TABLE IF NOT EXISTS nusk.nusk_shard_meta (
    table_id BIGINT UNSIGNED NOT NULL,
    index_id BIGINT UNSIGNED NOT NULL,
    start_key MEDIUMBLOB NOT NULL,
    end_key MEDIUMBLOB NOT NULL,
    shard_id BIGINT UNSIGNED AUTO_INCREMENT,
    epoch BIGINT UNSIGNED NOT NULL,
    seq BIGINT UNSIGNED NOT NULL,
    shard_writer VARCHAR(255) NOT NULL,
    manifest LONGTEXT NOT NULL,
    progress TEXT NOT NULL,
    frag_upload_bucket TEXT NOT NULL,
    frag_upload_prefix TEXT NOT NULL,
    commit_leader_term BIGINT UNSIGNED NOT NULL,
    PRIMARY KEY (shard_id),
    KEY idx_table_index (table_id, index_id)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
CREATE TABLE IF NOT EXISTS nusk.nusk_import_jobs (
    `job_id` bigint UNSIGNED NOT NULL AUTO_INCREMENT,
    `zemra_task_id` varchar(256) NOT NULL COMMENT 'The unique task ID from Zemra job',
    `table_id` bigint NOT NULL,
    `index_ids` mediumtext DEFAULT NULL,
    `status` varchar(64) NOT NULL COMMENT 'init, failed, finished',
    `create_time` timestamp(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
    `start_time` timestamp(6) NULL DEFAULT NULL,
    `update_time` timestamp(6) NULL DEFAULT NULL,
    `end_time` timestamp(6) NULL DEFAULT NULL,
    `parameters` json NOT NULL,
    `step` varchar(64) NOT NULL COMMENT '',
    `summary` json DEFAULT NULL,
    `error_message` text DEFAULT NULL,
    PRIMARY KEY (`job_id`),
    UNIQUE KEY `idx_zemra_task_id` (`zemra_task_id`)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
CREATE TABLE IF NOT EXISTS nusk.nusk_import_jobs_task (
    `task_id` bigint UNSIGNED NOT NULL AUTO_INCREMENT,
    `job_id` bigint NOT NULL COMMENT 'The Nusk job ID this task belongs to',
    `status` varchar(64) NOT NULL COMMENT 'init, running, failed, finished',
    `create_time` timestamp(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
    `start_time` timestamp(6) NULL DEFAULT NULL,
    `update_time` timestamp(6) NULL DEFAULT NULL,
    `end_time` timestamp(6) NULL DEFAULT NULL,
    `parameters` json NOT NULL,
    `summary` json DEFAULT NULL,
    `error_message` text DEFAULT NULL,
    PRIMARY KEY (`task_id`)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
