-- For metadata tables of an earlier version: those created without naming a
-- character set, which took the server's default (latin1 on a server started
-- without configuration, whose collation ignores case and trailing blanks),
-- and those created as utf8mb4 with the binary collation utf8mb4_bin (which
-- ignores trailing blanks). Such tables need nothing else to work: their text
-- columns hold the bytes the service wrote, and its connections read them
-- back unconverted. This brings them to the character set and collation of
-- scripts/mariadb-schema.sql (utf8mb4, utf8mb4_nopad_bin), so that lengths
-- count characters, other clients see the texts as written, and external
-- task ids (the unique key and every lookup by it) compare byte for byte:
-- "Task-1" is not "task-1", "task-x " is not "task-x". Values that were
-- distinct stay distinct, so the unique key holds through the change.
-- Each text column goes through a binary type that holds its longest value
-- in utf8mb4 (four bytes a character), which keeps the bytes; a
-- direct change of character set (CONVERT TO CHARACTER SET, or MODIFY to
-- utf8mb4) would instead re-encode every byte of the UTF-8 a latin1 column
-- holds as a latin1 character. The JSON columns are utf8mb4 already.
-- Apply it once, with the service stopped; applying it again changes
-- nothing. A text that is not UTF-8 (the service writes none) stops it with
-- an error, leaving that table's text columns binary, which the service uses
-- alike (and compares byte for byte); mend the row and run it again.
-- scripts/mariadb-schema.sh applies it to a database of any name with
-- `apply_mariadb_utf8mb4 PORT [DATABASE]`.
ALTER TABLE nusk.nusk_index_meta
    MODIFY index_info BLOB NOT NULL,
    MODIFY table_info BLOB NOT NULL,
    MODIFY cdc_s3_bucket BLOB,
    MODIFY cdc_s3_prefix BLOB;
ALTER TABLE nusk.nusk_index_meta DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin,
    MODIFY index_info TEXT NOT NULL,
    MODIFY table_info TEXT NOT NULL,
    MODIFY cdc_s3_bucket TEXT,
    MODIFY cdc_s3_prefix TEXT;
ALTER TABLE nusk.nusk_shard_meta
    MODIFY shard_writer VARBINARY(1020) NOT NULL,
    MODIFY manifest LONGBLOB NOT NULL,
    MODIFY progress BLOB NOT NULL,
    MODIFY frag_upload_bucket BLOB NOT NULL,
    MODIFY frag_upload_prefix BLOB NOT NULL;
ALTER TABLE nusk.nusk_shard_meta DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin,
    MODIFY shard_writer VARCHAR(255) NOT NULL,
    MODIFY manifest LONGTEXT NOT NULL,
    MODIFY progress TEXT NOT NULL,
    MODIFY frag_upload_bucket TEXT NOT NULL,
    MODIFY frag_upload_prefix TEXT NOT NULL;
ALTER TABLE nusk.nusk_import_jobs
    MODIFY `zemra_task_id` varbinary(1024) NOT NULL COMMENT 'The unique task ID from Zemra job',
    MODIFY `index_ids` mediumblob DEFAULT NULL,
    MODIFY `status` varbinary(256) NOT NULL COMMENT 'init, failed, finished',
    MODIFY `step` varbinary(256) NOT NULL COMMENT '',
    MODIFY `error_message` blob DEFAULT NULL;
ALTER TABLE nusk.nusk_import_jobs DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin,
    MODIFY `zemra_task_id` varchar(256) NOT NULL COMMENT 'The unique task ID from Zemra job',
    MODIFY `index_ids` mediumtext DEFAULT NULL,
    MODIFY `status` varchar(64) NOT NULL COMMENT 'init, failed, finished',
    MODIFY `step` varchar(64) NOT NULL COMMENT '',
    MODIFY `error_message` text DEFAULT NULL;
ALTER TABLE nusk.nusk_import_jobs_task
    MODIFY `status` varbinary(256) NOT NULL COMMENT 'init, running, failed, finished',
    MODIFY `error_message` blob DEFAULT NULL;
ALTER TABLE nusk.nusk_import_jobs_task DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin,
    MODIFY `status` varchar(64) NOT NULL COMMENT 'init, running, failed, finished',
    MODIFY `error_message` text DEFAULT NULL;
