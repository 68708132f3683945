-- For metadata tables of an earlier version, whose nusk_shard_meta has only
-- its primary key (shard_id): a statement that names one index's rows (the
-- removal of an index deletes them all) then reads and locks every row of
-- the table, holding back the appends and merges of every other index. This
-- adds the key on (table_id, index_id) that scripts/mariadb-schema.sql
-- creates; the rows stay as they are. It can run while the service runs
-- (the server builds the key in place); applying it again changes nothing.
-- scripts/mariadb-schema.sh applies it to a database of any name with
-- `apply_mariadb_shard_index PORT [DATABASE]`.
ALTER TABLE nusk.nusk_shard_meta ADD KEY IF NOT EXISTS idx_table_index (table_id, index_id);
