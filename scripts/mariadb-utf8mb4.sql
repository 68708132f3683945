-- For metadata tables that an earlier version created without naming a
-- character set, which took the server's default (latin1 on a server started
-- without configuration). Such tables need nothing to work: their text
-- columns hold the bytes the service wrote, and its connections read them
-- back unconverted. This brings them to the character set of
-- scripts/mariadb-schema.sql, so that lengths count characters, other
-- clients see the texts as written and external task ids compare as bytes.
-- Each text column goes through its binary type, which keeps the bytes; a
-- direct change of character set (CONVERT TO CHARACTER SET, or MODIFY to
-- utf8mb4) would instead re-encode every byte of the UTF-8 a latin1 column
-- holds as a latin1 character. The JSON columns are utf8mb4 already.
-- Apply it once, with the service stopped. A text that is not UTF-8 (the
-- service writes none) stops it with an error, leaving that table's text
-- columns binary, which the service uses alike; mend the row and run it again.
-- scripts/mariadb-schema.sh applies it to a database of any name with
-- `apply_mariadb_utf8mb4 PORT [DATABASE]`.
ALTER TABLE nusk.nusk_index_meta
    MODIFY index_info BLOB NOT NULL,
    MODIFY table_info BLOB NOT NULL,
    MODIFY cdc_s3_bucket BLOB,
    MODIFY cdc_s3_prefix BLOB;
ALTER TABLE nusk.nusk_index_meta DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin,
    MODIFY index_info TEXT NOT NULL,
    MODIFY table_info TEXT NOT NULL,
    MODIFY cdc_s3_bucket TEXT,
    MODIFY cdc_s3_prefix TEXT;
ALTER TABLE nusk.nusk_shard_meta
    MODIFY shard_writer VARBINARY(255) NOT NULL,
    MODIFY manifest LONGBLOB NOT NULL,
    MODIFY progress BLOB NOT NULL,
    MODIFY frag_upload_bucket BLOB NOT NULL,
    MODIFY frag_upload_prefix BLOB NOT NULL;
ALTER TABLE nusk.nusk_shard_meta DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin,
    MODIFY shard_writer VARCHAR(255) NOT NULL,
    MODIFY manifest LONGTEXT NOT NULL,
    MODIFY progress TEXT NOT NULL,
    MODIFY frag_upload_bucket TEXT NOT NULL,
    MODIFY frag_upload_prefix TEXT NOT NULL;
ALTER TABLE nusk.nusk_import_jobs
    MODIFY `zemra_task_id` varbinary(256) NOT NULL COMMENT 'The unique task ID from Zemra job',
    MODIFY `index_ids` mediumblob DEFAULT NULL,
    MODIFY `status` varbinary(64) NOT NULL COMMENT 'init, failed, finished',
    MODIFY `step` varbinary(64) NOT NULL COMMENT '',
    MODIFY `error_message` blob DEFAULT NULL;
ALTER TABLE nusk.nusk_import_jobs DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin,
    MODIFY `zemra_task_id` varchar(256) NOT NULL COMMENT 'The unique task ID from Zemra job',
    MODIFY `index_ids` mediumtext DEFAULT NULL,
    MODIFY `status` varchar(64) NOT NULL COMMENT 'init, failed, finished',
    MODIFY `step` varchar(64) NOT NULL COMMENT '',
    MODIFY `error_message` text DEFAULT NULL;
ALTER TABLE nusk.nusk_import_jobs_task
    MODIFY `status` varbinary(64) NOT NULL COMMENT 'init, running, failed, finished',
    MODIFY `error_message` blob DEFAULT NULL;
ALTER TABLE nusk.nusk_import_jobs_task DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin,
    MODIFY `status` varchar(64) NOT NULL COMMENT 'init, running, failed, finished',
    MODIFY `error_message` text DEFAULT NULL;
