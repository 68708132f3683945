#pragma once
// Shard records and indexes for the tests of the writer side: an index of
// table 1 and index 2 unless told otherwise, over the store it is given (none
// for tests that never store through it).

#include <memory>
#include <string>

#include "platform/runtime/time.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"

namespace nusk::meta::writer::testing {

using fts_index::FTSIndex;
using fts_index::FTSIndexRef;
using fts_index::ShardRef;
using ::nusk::common::shard::HandleRange;

inline FTSIndexRef make_index(std::shared_ptr<store::MetaStore> store, int64_t table_id = 1,
                              int64_t index_id = 2) {
  grpc::TableInfo t;
  t.table_id = table_id;
  t.database_name = "db";
  t.table_name = "t";
  grpc::IndexInfo i;
  i.table_id = table_id;
  i.index_id = index_id;
  return std::make_shared<FTSIndex>(std::move(store), std::make_shared<rt::ManualTime>(), t, i, "bucket",
                                    "prefix/cdc/db/t");
}

// "" stands for the unbounded end of its side.
inline HandleRange range(std::string start, std::string end) { return HandleRange::from_bytes(start, end); }

inline ShardRef make_shard(uint64_t id, HandleRange r, std::string writer = "w1", int64_t table_id = 1,
                           int64_t index_id = 2) {
  shard_info::ShardInfo s;
  s.table_id = table_id;
  s.index_id = index_id;
  s.shard_id = id;
  s.range = std::move(r);
  s.writer = std::move(writer);
  return std::make_shared<fts_index::ShardRecord>(std::move(s));
}

}  // namespace nusk::meta::writer::testing
