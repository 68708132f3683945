/*
 * Tests how shard rows are created, split, merged, updated, removed, read and restored through the
 * metadata store. The typed tests run once for each backend listed in StoreBackends, while the
 * plain StoreTest ones reach for connections, raw SQL or timing of the database. Records come from
 * two small builders, are stored through the fixture, and are read back and compared field by
 * field. Changes to an existing shard are guarded by the epoch and seq of the caller's record, so
 * the tests keep old copies of a record and alter these numbers to provoke refusals. The final
 * test needs no store and pins the SQL texts.
 */
#include "src/meta/store/shard.hpp"

#include <future>

#include "platform/mysql/options.hpp"
#include "platform/runtime/testing.hpp"
#include "src/common/shard/manifest_json.hpp"
#include "src/meta/store/testing.hpp"

namespace nusk::meta::store {
namespace {

using common::shard::HandleRange;
using common::shard::RangeBound;
using common::shard::ShardManifest;
using common::shard::SplittableFrag;
using testing::StoreTest;

// The load expectations in the tests rest on size times share, rounded up: a size of 3 with a
// share of 0.5 gives 1.5 and counts as 2. The other properties are fixed, so fragments differ by
// path, size and share.
SplittableFrag frag(std::string path, uint64_t size, double share) {
  SplittableFrag f;
  f.f.frag_path = std::move(path);
  f.f.format_version = 1;
  f.f.property = grpc::FragProperty{size, 10, "a", "m", "z"};
  f.c = {4, 9};
  f.p = share;
  return f;
}

// Builds an unsaved record of table 3, index 4. An empty start or end means that side of the range
// is unbounded. No shard_id is set, because the store assigns it; take the id from what the store
// hands back. Two records with the same start also share their upload prefix.
ShardInfo shard(std::string start, std::string end, uint64_t epoch = 1, uint64_t seq = 1) {
  ShardInfo s;
  s.table_id = 3;
  s.index_id = 4;
  s.range = HandleRange::from_bytes(start, end);
  s.epoch = epoch;
  s.seq = seq;
  s.writer = "127.0.0.1:9000";
  s.manifest.fragments = {frag("base", 1000, 0.5), frag("l0", 3, 0.5)};
  // Both boundaries are 1, so fragment 0 stands alone before them and fragment 1 is the first of
  // l0, with nothing in between for l1.
  s.manifest.first_l1 = 1;
  s.manifest.first_l0 = 1;
  s.progress.cdc_s3_last_file = "cdc/CDC0007.json";
  s.frag_upload_location = {"bucket", "prefix/" + start};
  return s;
}

// Compares the persisted fields, including shard_id, so a record straight from shard() cannot
// match a stored row. The load statistics and the compaction state are left out and are checked
// separately where a test cares. EXPECT rather than ASSERT lets one run report all differing
// fields.
void expect_same(const ShardInfo& a, const ShardInfo& b) {
  EXPECT_EQ(a.table_id, b.table_id);
  EXPECT_EQ(a.index_id, b.index_id);
  EXPECT_EQ(a.shard_id, b.shard_id);
  EXPECT_EQ(a.range, b.range);
  EXPECT_EQ(a.epoch, b.epoch);
  EXPECT_EQ(a.seq, b.seq);
  EXPECT_EQ(a.manifest, b.manifest);
  EXPECT_EQ(a.writer, b.writer);
  EXPECT_EQ(a.progress.cdc_s3_last_file, b.progress.cdc_s3_last_file);
  EXPECT_EQ(a.frag_upload_location, b.frag_upload_location);
}

// The base class depends on the type parameter, which is why the typed tests must reach fixture
// members through this->.
template <class Store>
class ShardStore : public Store {};
TYPED_TEST_SUITE(ShardStore, testing::StoreBackends, testing::BackendNames);

TYPED_TEST(ShardStore, InitStoresTheWholeRangeWithTheLeaderTerm) {
  auto s = this->added(shard("", ""));
  EXPECT_GT(s.shard_id, 0u);
  // The record passed in has no field set for the term, so 77 has to be supplied beside it when
  // the row is written.
  EXPECT_EQ(this->leader_term_of(s.shard_id), 77);
  // The raw columns can only be looked at on a database backend. An unbounded start or end is
  // stored as a key of length zero, and the empty compaction state leaves no entry in the progress
  // document.
  if constexpr (testing::kIsDatabase<TypeParam>) {
    auto row = this->exec("SELECT LENGTH(start_key), LENGTH(end_key), progress FROM " + this->db_ +
                          ".nusk_shard_meta");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at(0), mysql::Row({"0", "0", "{\"cdc_s3_last_file\":\"cdc/CDC0007.json\"}"}));
  }
  auto back = this->restored_shards();
  ASSERT_EQ(back.size(), 1u);
  expect_same(back[0], s);
  EXPECT_TRUE(back[0].range.start.is_neg_inf());
  EXPECT_TRUE(back[0].range.end.is_pos_inf());
  EXPECT_EQ(back[0].stats.size().load(), 500u + 2u);  // 1000*0.5 and 3*0.5 rounded up to 2
  EXPECT_TRUE(back[0].progress.compaction_state.empty());
  EXPECT_EQ(this->observed_, std::vector<std::string>{"shard_init"});
}

TYPED_TEST(ShardStore, AddingWithoutLeaderTermWritesNothingAndIsNotTimed) {
  auto& store = *this->store_;
  // With the term gone, the three calls that insert shards must refuse before they touch a row or
  // start a timing. The split's parent was never stored, but the empty observed_ list shows that
  // the calls do not get as far as a timed write.
  this->leadership_->term.reset();
  EXPECT_FALSE(this->run(store.init_shard(shard("", ""))));
  EXPECT_FALSE(this->run(store.split_shards(shard("", ""), {shard("", "m")}, 0)));
  EXPECT_FALSE(this->run(store.merge_shards({}, shard("", ""))));
  EXPECT_TRUE(this->restored_shards().empty());
  EXPECT_TRUE(this->observed_.empty());
}

TYPED_TEST(ShardStore, SplitReplacesTheParentByItsChildrenInOrder) {
  auto& store = *this->store_;
  auto parent = this->added(shard("", ""));
  std::vector<ShardInfo> kids{shard("", "m", 2, 0), shard("m", "", 2, 0)};
  auto got = this->run(store.split_shards(parent, kids, 0));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  auto back = this->restored_shards();
  ASSERT_EQ(back.size(), 2u);
  // The restore statement has no ORDER BY, so rows are paired with the returned children by their
  // start instead of by position. The returned list itself must follow the order of kids: index 0
  // is the unbounded start.
  for (const auto& b : back) {
    const auto& mine = b.range.start.is_neg_inf() ? (*got)[0] : (*got)[1];
    EXPECT_EQ(mine.shard_id, b.shard_id);
    expect_same(b, mine);
  }
  EXPECT_EQ(this->observed_, (std::vector<std::string>{"shard_init", "shard_split"}));

  // A stale parent (its row has moved on) changes nothing.
  auto stale = this->run(store.split_shards((*got)[0], {shard("", "c", 3, 0)}, 0));
  // This split succeeds, as got[0] still matches its row. That row gives way to one child ending
  // at "c", so the table again holds two rows. The child covers less than its parent, which the
  // store accepts.
  ASSERT_TRUE(stale);
  auto moved = (*got)[0];
  // The row behind this shard_id was removed by the split above, and seq 5 was never stored for
  // it, so the guarded delete finds nothing and reports affected_rows=0. The two new children must
  // not be inserted either, hence still two rows.
  moved.seq = 5;
  auto refused = this->run(store.split_shards(moved, {shard("", "b", 4, 0), shard("b", "c", 4, 0)}, 0));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("split_shards: detected inconsistency, shard_id="))
      << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with(" affected_rows=0"));
  EXPECT_EQ(this->restored_shards().size(), 2u);
}

TYPED_TEST(ShardStore, LargeSplitsGoInBatchesAndEmptyChildListsOnlyDelete) {
  auto& store = *this->store_;
  auto parent = this->added(shard("", ""));
  std::vector<ShardInfo> kids;
  // Zero padding keeps byte order equal to number order. Without it the range from "k9" to "k10"
  // would end before it starts.
  for (int i = 0; i < 2500; ++i)
    kids.push_back(shard(fmt::format("k{:05}", i), fmt::format("k{:05}", i + 1), 2, 0));
  auto got = this->run(store.split_shards(parent, kids, 0));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2500u);
  auto back = this->restored_shards();
  ASSERT_EQ(back.size(), 2500u);
  // Ids are looked up by start key after the insert, so an id could be paired with the wrong
  // child, above all across batches. Comparing by key catches that, where comparing counts would
  // not.
  std::map<std::string, uint64_t> by_key;
  for (auto& r : back) by_key[*r.range.start.key_bytes()] = r.shard_id;
  for (const auto& k : *got) EXPECT_EQ(by_key.at(*k.range.start.key_bytes()), k.shard_id);

  auto one = (*got)[7];
  // With no children the split is a plain guarded delete: 2500 rows less one leaves 2499, and the
  // answer is a success holding an empty list.
  auto none = this->run(store.split_shards(one, {}, 100));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(this->restored_shards().size(), 2499u);
}

TYPED_TEST(ShardStore, DuplicateStartKeysInOneInsertRollBackTheWholeSplit) {
  auto parent = this->added(shard("", ""));
  // Both children start at the unbounded key, so they collide. INSERT IGNORE skips the second
  // without an error, and the loss only shows when ids are read back: two shards to add but one
  // entry in the id map, whose empty key prints as []. The parent's delete belongs to the same
  // transaction and must be undone, which is why the surviving row has to carry the parent's own
  // shard_id.
  auto r = this->run(this->store_->split_shards(parent, {shard("", "m", 2, 0), shard("", "z", 2, 0)}, 0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("add_shards(split_shards): detected inconsistency, to_add_shard: [2]"),
            std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find(" id_map: [1]{(3, 4, []): "), std::string::npos);
  auto back = this->restored_shards();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].shard_id, parent.shard_id);
}

TYPED_TEST(ShardStore, MergeReplacesItsShardsOrNothing) {
  auto& store = *this->store_;
  auto a = this->added(shard("", "m"));
  auto b = this->added(shard("m", ""));
  auto stale_b = b;
  // The stored epoch is 1, so only b's guard fails. Listing a first matters: its delete goes
  // through before b is refused, which gives the rollback something to undo.
  stale_b.epoch = 9;
  auto refused = this->run(store.merge_shards({&a, &stale_b}, shard("", "", 10, 0)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("merge_shards: detected inconsistency, shard_id="));
  EXPECT_EQ(this->restored_shards().size(), 2u);  // a's delete was rolled back

  auto merged = this->run(store.merge_shards({&a, &b}, shard("", "", 10, 0)));
  ASSERT_TRUE(merged) << merged.error().message();
  auto back = this->restored_shards();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].shard_id, merged->shard_id);
  EXPECT_EQ(back[0].epoch, 10u);
}

// What decides an update whose COMMIT outcome was unknown: the row holds it
// or it does not.
TEST_F(StoreTest, UnknownCommitOutcomeIsReadBackFromTheRow) {
  auto s = added(shard("a", "q"));
  ShardInfoUpdate up;
  up.seq = 2;
  up.writer = "127.0.0.1:9001";
  // Asks the row, on a connection of its own, whether update u on top of current is already
  // stored. A failed read is reported as a test failure and then counts as false.
  auto applied = [&](const ShardInfo& current, const ShardInfoUpdate& u) {
    auto body = [&]() -> awaitable<Result<bool>> {
      NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
      co_return co_await shard::update_applied(c.pool(), db_, current, u);
    };
    auto r = run(body());
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  };
  EXPECT_FALSE(applied(s, up));  // not written yet
  ASSERT_TRUE(run(store_->update_shard("resche", s, up)));
  EXPECT_TRUE(applied(s, up));
  // The row has the expected seq but another writer, so a matching seq alone must not be taken as
  // proof that this update was the one stored.
  auto other_writer = up;
  other_writer.writer = "127.0.0.1:9002";
  EXPECT_FALSE(applied(s, other_writer));
  ShardInfoUpdate manifest_only;
  manifest_only.manifest = s.manifest;
  // Dropping a fragment makes the new manifest differ from the stored one; otherwise the check
  // could not tell before from after.
  manifest_only.manifest->fragments.pop_back();
  auto now = s;
  // The row moved to seq 2 with the first update, and the guard of the next write must match it.
  // manifest_only sets no seq, so the row stays at 2 and the same record still serves for the
  // removal below.
  now.seq = 2;
  EXPECT_FALSE(applied(now, manifest_only));
  ASSERT_TRUE(run(store_->update_shard("commit_compact", now, manifest_only)));
  EXPECT_TRUE(applied(now, manifest_only));
  ASSERT_TRUE(run(store_->remove_shard(now)));
  EXPECT_FALSE(applied(now, manifest_only));  // no row
}

// Updates that wait at the same moment share one transaction, and each is
// answered as if it had run alone: a stale one and one the database refuses
// fail by themselves while the others are stored, and a second update of a
// shard waits for the first.
TEST_F(StoreTest, UpdatesWaitingTogetherAreAnsweredEachForItself) {
  std::vector<ShardInfo> s;
  // Gives the disjoint ranges "a" to "ab", "c" to "cb" and so on, all at epoch 1 and seq 1.
  for (std::string k : {"a", "c", "e", "g"}) s.push_back(added(shard(k, k + "b")));
  auto bump = [](const ShardInfo& cur, std::string writer) {
    ShardInfoUpdate u;
    u.seq = cur.seq + 1;
    u.writer = std::move(writer);
    return u;
  };
  // One update with the record it is guarded by and whether it should be stored.
  struct Case {
    ShardInfo current;
    ShardInfoUpdate update;
    bool ok;
  };
  // Started together on one thread: all wait before the first is written.
  auto run_together = [&](std::vector<Case>& cases) {
    // The optional tells an update that was never answered from one that was answered with an
    // error.
    std::vector<std::optional<Status>> got(cases.size());
    // The coroutines use got, cases and this lambda by reference, so all futures must be waited
    // for before run_together returns.
    auto one = [&](size_t i) -> awaitable<void> {
      got[i] = co_await store_->update_shard("commit_append", cases[i].current, cases[i].update);
    };
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < cases.size(); ++i) done.push_back(loop_.spawn(one(i)));
    for (auto& d : done) loop_.wait(d);
    for (size_t i = 0; i < cases.size(); ++i) {
      ASSERT_TRUE(got[i]) << i;
      EXPECT_EQ(bool(*got[i]), cases[i].ok) << i << ": " << (*got[i] ? "" : got[i]->error().message());
      // Seq 7 marks the stale case. The overlong writer also fails, but with the database's own
      // error, so its text is not compared.
      if (!cases[i].ok && cases[i].current.seq == 7) {
        EXPECT_TRUE(
            got[i]->error().message().starts_with("update_shard(\"commit_append\"): detected inconsistency"));
      }
    }
  };
  ShardInfo stale = s[1];
  stale.seq = 7;
  ShardInfo second = s[3];
  // Row s[3] starts at seq 1; the first update takes it to 2 and this one to 3. Written before the
  // first, its guard on seq 2 would match nothing, so its success shows that the order was kept.
  second.seq = 2;  // builds on the first update of the same shard
  std::vector<Case> first = {
      {s[0], bump(s[0], "w0"), true},
      {stale, bump(stale, "w1"), false},
      {s[2], bump(s[2], std::string(300, 'w')), false},  // longer than its column
      {s[3], bump(s[3], "w3"), true},
      {second, bump(second, "w3b"), true},
  };
  run_together(first);
  auto back = restored_shards();
  // The indexes below rely on the rows coming back in the order of s. The two refused updates must
  // leave rows 1 and 2 exactly as they were added.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].writer, "w0");
  EXPECT_EQ(back[0].seq, 2u);
  expect_same(back[1], s[1]);
  expect_same(back[2], s[2]);
  EXPECT_EQ(back[3].writer, "w3b");
  EXPECT_EQ(back[3].seq, 3u);

  // Nothing refused by the database: one transaction for all; the stale
  // one still changes nothing.
  stale = s[2];
  // Row s[2] was left at seq 1 by the refused update of the first round, so a guard on seq 7
  // cannot match.
  stale.seq = 7;
  std::vector<Case> then = {
      {back[0], bump(back[0], "x0"), true},
      {s[1], bump(s[1], "x1"), true},
      {stale, bump(stale, "x2"), false},
      {back[3], bump(back[3], "x3"), true},
  };
  run_together(then);
  back = restored_shards();
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].writer, "x0");
  EXPECT_EQ(back[1].writer, "x1");
  EXPECT_EQ(back[1].seq, 2u);
  expect_same(back[2], s[2]);
  EXPECT_EQ(back[3].writer, "x3");
  EXPECT_EQ(back[3].seq, 4u);
}

TEST_F(StoreTest, ShardRowTooLongForItsColumnIsRefusedNotCutShort) {
  auto s = shard("", "");
  // INSERT IGNORE turns a value that is too long into a warning and cuts it to fit, so the store
  // has to notice this itself. Without the refusal the row would be kept with 255 of the 300
  // characters.
  s.writer.assign(300, 'w');  // the writer column holds 255 characters
  auto id = run(store_->init_shard(s));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with(
      "add_shards(init_shard): refused rows the database would not store as written: "))
      << id.error().message();
  EXPECT_EQ(count("nusk_shard_meta"), 0);
}

TYPED_TEST(ShardStore, UpdateIsGuardedByEpochAndSequence) {
  auto& store = *this->store_;
  auto s = this->added(shard("a", "q"));
  // Drops the entry left by adding the shard, so that the list checked later holds only updates.
  this->observed_.clear();

  // Nothing differs (the running compactions are not compared): no statement,
  // so even a stale record succeeds.
  auto stale = s;
  stale.seq = 99;
  ShardInfoUpdate same;
  same.progress = s.progress;
  same.progress->compaction_state[{}] = {};
  same.writer = s.writer;
  EXPECT_TRUE(this->run(store.update_shard("commit_append", stale, same)));

  ShardInfoUpdate up;
  up.seq = 2;
  up.writer = s.writer;
  up.manifest = s.manifest;
  up.manifest->fragments.push_back(frag("new", 10, 1.0));
  ASSERT_TRUE(this->run(store.update_shard("commit_append", s, up)));
  auto back = this->restored_shards();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].seq, 2u);
  EXPECT_EQ(back[0].manifest, *up.manifest);

  // The same update again: the row's seq has moved on.
  auto again = this->run(store.update_shard("commit_append", s, up));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with(
      "update_shard(\"commit_append\"): detected inconsistency, shard_id=" + std::to_string(s.shard_id) +
      ", range="))
      << again.error().message();
  EXPECT_NE(
      again.error().message().find(", epoch: 1, seq: 1, progress: None, manifest: Some(ShardManifest {"),
      std::string::npos);
  EXPECT_TRUE(again.error().message().ends_with(", writer: \"127.0.0.1:9000\", affected_rows: 0"));
  // Three calls, three timings: the one that sent no statement, the one stored and the one refused
  // are all observed.
  EXPECT_EQ(this->observed_, (std::vector<std::string>{"shard_update", "shard_update", "shard_update"}));

  // Remove: a stale guard deletes nothing; the current one deletes.
  EXPECT_EQ(this->run(store.remove_shard(s)).value(), 0u);
  EXPECT_EQ(this->restored_shards().size(), 1u);
  EXPECT_EQ(this->run(store.remove_shard(back[0])).value(), 1u);
  EXPECT_TRUE(this->restored_shards().empty());
}

// The writes that order a creation with a removal of the index: the first
// shard needs the index row and no other shard row of the index; the removal
// of the index row takes every shard row of the index with it; a shard's
// removal says how many rows it deleted.
TYPED_TEST(ShardStore, FirstShardAndIndexRemovalAreGuardedAndCounted) {
  auto& store = *this->store_;
  grpc::TableInfo t;
  t.table_id = 3;
  t.table_name = "t";
  t.database_name = "db";
  grpc::IndexInfo i;
  i.table_id = 3;
  i.index_id = 4;
  // Unlike the fixture's added(), which also stores shards of indexes without an index row, this
  // path insists on that row.
  auto first = [&](ShardInfo s) { return this->run(store.init_first_shard(s)); };
  auto no_row = first(shard("", ""));
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error().code(), shard::Errc::no_index_row);
  EXPECT_EQ(no_row.error().message(), "init_shard: the index has no row, table_id=3 index_id=4");
  EXPECT_TRUE(this->restored_shards().empty());
  // The call succeeds and its value is an empty optional, which is how a missing index row is told
  // from a failed read.
  EXPECT_FALSE(this->run(store.read_index(3, 4)).value());

  ASSERT_TRUE(this->run(store.init_index(t, i, "b", "p")));
  auto row = this->run(store.read_index(3, 4));
  ASSERT_TRUE(row && *row) << (row ? "none" : row.error().message());
  EXPECT_EQ(std::get<0>(**row), i);
  EXPECT_EQ(std::get<3>(**row), "p");
  auto id = first(shard("", ""));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(this->leader_term_of(*id), 77);
  // The requested range ends at "m", yet the message must give -inf..inf: it describes the shard
  // row that is already there, with its id, and not the one refused.
  auto twice = first(shard("", "m"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code(), shard::Errc::index_has_shards);
  EXPECT_EQ(twice.error().message(),
            fmt::format("init_shard: the index has a shard row already, table_id=3 index_id=4 shard_id={} "
                        "range=-inf..inf",
                        *id));
  EXPECT_EQ(this->restored_shards().size(), 1u);

  // The shard's own removal: a stale guard deletes nothing and says so.
  ShardInfo made = this->restored_shards().at(0);
  ShardInfo stale = made;
  stale.seq += 1;
  EXPECT_EQ(this->run(store.remove_shard(stale)).value(), 0u);
  EXPECT_EQ(this->run(store.remove_shard(made)).value(), 1u);
  // Repeating a removal is harmless and counts 0, so a caller can tell whether its own call
  // deleted the row.
  EXPECT_EQ(this->run(store.remove_shard(made)).value(), 0u);

  // Rows of the index the caller never held go with the index row; another
  // index keeps its rows.
  this->added(shard("", "m"));
  this->added(shard("m", ""));
  ShardInfo other = shard("", "");
  other.index_id = 5;
  this->added(other);
  // The count covers shard rows only: two here, without the index row itself. A repeated drop
  // finds nothing and succeeds with 0.
  EXPECT_EQ(this->run(store.drop_index(3, 4)).value(), 2u);
  std::vector<ShardInfo> left = this->restored_shards();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].index_id, 5);
  EXPECT_FALSE(this->run(store.read_index(3, 4)).value());
  EXPECT_EQ(this->run(store.drop_index(3, 4)).value(), 0u);
  auto gone = first(shard("", ""));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), shard::Errc::no_index_row);
}

// A write whose statement is given up at the call's deadline answers with the
// deadline: the connection went with the call, and a rollback tried on it
// would fail and hide why the write failed. Nothing is stored.
TEST_F(StoreTest, WriteGivenUpAtItsDeadlineAnswersTheDeadline) {
  using namespace std::chrono_literals;
  grpc::IndexInfo i;
  i.table_id = 3;
  i.index_id = 4;
  ASSERT_TRUE(run(store_->init_index(grpc::TableInfo{}, i, "b", "p")));
  // Another transaction holds the index row's lock, which the first shard's
  // insert waits for.
  auto hold = [this]() -> awaitable<Result<mysql::PooledConn>> {
    NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
    NUSK_CO_AWAIT_CHECK(c.begin());
    std::string lock = "SELECT 1 FROM " + db_ + ".nusk_index_meta WHERE table_id=3 AND index_id=4 FOR UPDATE";
    NUSK_CO_AWAIT_CHECK(c.query(std::move(lock)));
    // Returning the connection keeps its transaction open, so the row lock lives on in holder
    // until the rollback near the end.
    co_return std::move(c);
  };
  Result<mysql::PooledConn> holder = run(hold());
  ASSERT_TRUE(holder) << holder.error().message();

  // The insert runs on its own loop and pool with a clock that moves only when told to, so the
  // two-second deadline cannot pass before the test wants it to.
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop(time);
  Result<mysql::Options> options = mysql::parse_url(url_);
  ASSERT_TRUE(options);
  options->pool_max = 1;
  options->query_timeout = 2s;
  std::shared_ptr<mysql::Pool> pool = mysql::Pool::create(*options, time);
  ShardInfo first = shard("", "");
  auto insert = [&]() -> awaitable<Result<uint64_t>> {
    NUSK_CO_AWAIT_TRY(c, pool->get_conn());
    co_return co_await shard::init_first(c, db_, first, 1);
  };
  auto got = loop.spawn(insert());
  // Looks from another connection for the blocked statement in the server's process list. Leaving
  // out CONNECTION_ID() is needed because this query's own text contains the pattern it searches
  // for and would count itself.
  auto waits_for_the_lock = [&] {
    auto r = exec(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE '%" +
        db_ + ".nusk_index_meta%FOR UPDATE%'");
    return r && !r->empty() && r->at(0).i64(0).value_or(0) == 1;
  };
  ASSERT_TRUE(loop.run_until(waits_for_the_lock, 10s));
  EXPECT_NE(got.wait_for(0s), std::future_status::ready) << "answered before its deadline";
  // Advanced only once the server shows the statement waiting; otherwise the deadline could pass
  // before the insert had reached the lock. The two seconds equal query_timeout, printed as 2000
  // ms.
  loop.advance(2s, 100ms);
  Result<uint64_t> r = loop.settled_value(got, 10s);
  ASSERT_FALSE(r);
  // The whole error chain is compared, so an added message from a failed rollback would break the
  // match.
  EXPECT_EQ(r.error().chain(),
            "statement cancelled after the deadline of 2000 ms; nothing of it was committed");

  // The lock is released before counting. While it was held the insert could not have stored
  // anything, so only a count taken afterwards shows that the cancelled write did not go through
  // late.
  ASSERT_TRUE(run(holder->rollback()));
  EXPECT_TRUE(loop.drain(10s));
  EXPECT_EQ(count("nusk_shard_meta"), 0);
}

TYPED_TEST(ShardStore, ReadShardFindsTheRowAtItsKeyAsWritten) {
  auto& store = *this->store_;
  auto left = this->added(shard("", "m"));
  auto right = this->added(shard("m", ""));
  ShardInfoUpdate up;
  up.seq = 2;
  up.manifest = right.manifest;
  up.manifest->fragments.push_back(frag("new", 10, 1.0));
  up.writer = "127.0.0.1:9001";
  ASSERT_TRUE(this->run(store.update_shard("commit_append", right, up)));

  auto got = this->run(store.read_shard(3, 4, "m"));
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_TRUE(*got);
  // The expected record is built by applying the update in memory, which also checks that
  // apply_update and the stored row agree.
  ShardInfo want = right;
  want.apply_update(up);
  expect_same(**got, want);
  // The appended fragment adds 10 x 1.0 to the earlier 502, so the load is worked out from the
  // manifest as updated.
  EXPECT_EQ((*got)->stats.size().load(), 500u + 2u + 10u);
  auto first = this->run(store.read_shard(3, 4, ""));
  ASSERT_TRUE(first && *first);
  expect_same(**first, left);

  // No row: another start key, table or index.
  for (auto [table, index, key] :
       {std::tuple<int64_t, int64_t, std::string>{3, 4, "ma"}, {3, 5, "m"}, {2, 4, ""}}) {
    // The key "ma" lies inside the range that starts at "m", but the lookup matches start keys
    // exactly and does not search for the shard containing a key. A missing row is a success with
    // an empty optional.
    auto none = this->run(store.read_shard(table, index, key));
    ASSERT_TRUE(none) << none.error().chain();
    EXPECT_FALSE(*none) << key;
  }
}

// The rows of one index, in start-key order whatever order they were written
// in; other indexes' rows are not read.
TYPED_TEST(ShardStore, ReadIndexShardsReadsOneIndexInKeyOrder) {
  auto& store = *this->store_;
  // Written in reverse, so that insertion order cannot pass for key order.
  auto right = this->added(shard("m", ""));
  auto left = this->added(shard("", "m"));
  ShardInfo above = shard("\x80", "\x90");  // bytes above 0x7f sort after "m"
  // shard() would put the start key into the prefix, and a lone 0x80 byte is not valid UTF-8 text.
  // The key itself is what matters: compared as signed characters it would sort before "m".
  above.frag_upload_location.prefix = "prefix/high";
  auto high = this->added(above);
  ShardInfo other = shard("", "");
  other.index_id = 5;
  this->added(other);
  auto got = this->run(store.read_index_shards(3, 4));
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_EQ(got->size(), 3u);
  expect_same((*got)[0], left);
  expect_same((*got)[1], right);
  expect_same((*got)[2], high);
  EXPECT_EQ((*got)[1].stats.size().load(), 500u + 2u);
  auto none = this->run(store.read_index_shards(3, 6));
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, UnreadableShardDocumentsFailTheRestoreNamingTheShard) {
  auto s = added(shard("", ""));
  // This is well-formed JSON, so the refusal comes from what the document holds and not from its
  // syntax.
  ASSERT_TRUE(exec("UPDATE " + db_ + ".nusk_shard_meta SET manifest='{\"fragments\":[],\"first_l0\":0}'"));
  auto r = run(store_->restore_shards());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("shard_id=" + std::to_string(s.shard_id)), std::string::npos);
  // Puts a good manifest back, so that the progress document alone can fail the restore.
  ASSERT_TRUE(exec("UPDATE " + db_ + ".nusk_shard_meta SET manifest='" +
                   common::shard::write_manifest_document(s.manifest) + "', progress='nope'"));
  EXPECT_FALSE(run(store_->restore_shards()));
  // An unknown member such as "x" is tolerated.
  ASSERT_TRUE(exec("UPDATE " + db_ + ".nusk_shard_meta SET progress='{\"x\":1,\"cdc_s3_last_file\":\"\"}'"));
  EXPECT_TRUE(run(store_->restore_shards()));
}

// A table of many chunks: the chunks are converted on threads beside the
// reading, and the outcome is the one of converting row after row.
TEST_F(StoreTest, RestoreInChunksOnThreadsKeepsTheRowOrderAndReportsTheFirstBadRow) {
  std::vector<ShardInfo> rows;
  for (int i = 0; i < 40; ++i)
    rows.push_back(added(shard(fmt::format("k{:03}", i), fmt::format("k{:03}", i + 1))));
  auto restore = [&](size_t chunk_rows) {
    auto body = [&]() -> awaitable<Result<std::vector<ShardInfo>>> {
      NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
      co_return co_await shard::restore(c, db_, time_, chunk_rows);
    };
    return run(body());
  };
  // The chunks as handed over, until the taker fails at chunk `fail_at`
  // (counting from 1; 0: never).
  auto chunks = [&](size_t chunk_rows, size_t fail_at, std::vector<size_t>& sizes) {
    auto body = [&]() -> awaitable<Status> {
      NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
      shard::ShardChunkFn take = [&](std::vector<ShardInfo>& chunk) -> awaitable<Status> {
        sizes.push_back(chunk.size());
        // The size is recorded first and is therefore at least 1 here, so a fail_at of 0 never
        // matches.
        if (sizes.size() == fail_at) co_return make_error("taker failed");
        co_return Status{};
      };
      co_return co_await shard::restore_chunks(c, db_, time_, take, chunk_rows);
    };
    return run(body());
  };
  auto whole = restore(shard::kRestoreChunkRows);
  ASSERT_TRUE(whole) << whole.error().message();
  {
    // A failing taker stops the reading and its error is the outcome; the
    // store answers as before afterwards.
    std::vector<size_t> sizes;
    Status st = chunks(3, 2, sizes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "taker failed");
    // The second chunk is recorded before the taker fails on it, and no third follows.
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 3}));
    sizes.clear();
    ASSERT_TRUE(chunks(7, 0, sizes));
    // 40 rows in chunks of 7 make five full chunks and a last one of 5.
    EXPECT_EQ(sizes, (std::vector<size_t>{7, 7, 7, 7, 7, 5}));
  }
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}}) {
    auto chunked = restore(chunk);
    ASSERT_TRUE(chunked) << chunked.error().message();
    ASSERT_EQ(chunked->size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) expect_same((*chunked)[i], (*whole)[i]);
  }
  // Two unreadable rows in different chunks: the earlier one is named.
  const uint64_t first = (*whole)[17].shard_id;
  const uint64_t second = (*whole)[31].shard_id;
  ASSERT_TRUE(exec(fmt::format("UPDATE {}.nusk_shard_meta SET manifest='[' WHERE shard_id IN ({}, {})", db_,
                               first, second)));
  auto bad_whole = restore(shard::kRestoreChunkRows);
  ASSERT_FALSE(bad_whole);
  // The space after the number keeps one id from matching the beginning of a longer one, as 1
  // would in 18.
  EXPECT_NE(bad_whole.error().message().find(fmt::format("shard_id={} ", first)), std::string::npos)
      << bad_whole.error().message();
  for (size_t chunk : {size_t{1}, size_t{3}}) {
    auto bad = restore(chunk);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), bad_whole.error().message());
    // Every chunk before the one of the first bad row is handed over.
    std::vector<size_t> sizes;
    Status st = chunks(chunk, 0, sizes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), bad_whole.error().message());
    // With chunks of 3, rows 0 to 14 arrive as 17 / 3 = 5 chunks. Rows 15 and 16 are readable but
    // share a chunk with row 17, so they are not handed over.
    EXPECT_EQ(sizes, std::vector<size_t>(17 / chunk, chunk));
  }
  // The first bad row early in the table, with and without threads (the
  // table fits in one chunk of kRestoreChunkRows): it is the one named.
  const uint64_t early = (*whole)[2].shard_id;
  ASSERT_TRUE(exec(fmt::format("UPDATE {}.nusk_shard_meta SET manifest='[' WHERE shard_id={}", db_, early)));
  for (size_t chunk : {size_t{1}, size_t{3}, shard::kRestoreChunkRows}) {
    auto bad = restore(chunk);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find(fmt::format("shard_id={} ", early)), std::string::npos)
        << bad.error().message();
    std::vector<size_t> sizes;
    EXPECT_FALSE(chunks(chunk, 0, sizes));
    // Row 2 leaves two chunks of 1 before it, and none for the larger sizes, where it sits in the
    // first chunk.
    EXPECT_EQ(sizes, std::vector<size_t>(2 / chunk, chunk));
  }
}

// Pins the exact texts, since the guards live in them: losing epoch or seq from a WHERE clause
// would let stale records overwrite or delete newer rows. Placeholders of multi-row statements
// carry the row's number as a suffix.
TEST(ShardSql, StatementTexts) {
  EXPECT_EQ(
      shard::insert_sql("nusk", 2),
      "INSERT IGNORE INTO nusk.nusk_shard_meta (table_id,index_id,start_key,end_key,epoch,seq,shard_writer,"
      "manifest,commit_leader_term,frag_upload_bucket,frag_upload_prefix,progress) VALUES "
      "(:table_id_0,:index_id_0,:start_key_0,:end_key_0,:epoch_0,:seq_0,:shard_writer_0,:manifest_0,"
      ":commit_leader_term_0,:frag_upload_bucket_0,:frag_upload_prefix_0,:progress_0),"
      "(:table_id_1,:index_id_1,:start_key_1,:end_key_1,:epoch_1,:seq_1,:shard_writer_1,:manifest_1,"
      ":commit_leader_term_1,:frag_upload_bucket_1,:frag_upload_prefix_1,:progress_1)");
  EXPECT_EQ(shard::read_back_sql("nusk", 2),
            "SELECT table_id, index_id, start_key, shard_id FROM nusk.nusk_shard_meta WHERE "
            "(table_id=:table_id_0 AND index_id=:index_id_0 AND start_key=:start_key_0) OR "
            "(table_id=:table_id_1 AND index_id=:index_id_1 AND start_key=:start_key_1)");
  EXPECT_EQ(
      shard::delete_sql("nusk"),
      "DELETE FROM nusk.nusk_shard_meta WHERE shard_id=:shard_id and start_key=:start_key and epoch=:epoch "
      "and seq=:seq;");
  EXPECT_EQ(shard::delete_index_rows_sql("nusk"),
            "DELETE FROM nusk.nusk_shard_meta WHERE table_id=:table_id and index_id=:index_id;");
  // One row is enough to refuse a first shard, and its id and keys are what the refusal message
  // reports.
  EXPECT_EQ(shard::index_rows_sql("nusk"),
            "SELECT shard_id, start_key, end_key FROM nusk.nusk_shard_meta WHERE table_id=:table_id and "
            "index_id=:index_id LIMIT 1;");
  ShardInfoUpdate u;
  u.seq = 3;
  u.writer = "w";
  // Only the fields that are set appear in SET. The where_ prefix keeps the guard's old values
  // apart from the new ones, as seq is bound twice with different numbers.
  EXPECT_EQ(shard::update_sql("nusk", u),
            "UPDATE nusk.nusk_shard_meta SET seq=:seq,shard_writer=:writer WHERE table_id=:table_id and "
            "index_id=:index_id and start_key=:where_start_key and epoch=:where_epoch and seq=:where_seq and "
            "shard_id=:where_id;");
  u.progress.emplace();
  u.manifest.emplace();
  EXPECT_NE(shard::update_sql("nusk", u).find(
                "SET progress=:progress,manifest=:manifest,seq=:seq,shard_writer=:writer WHERE"),
            std::string::npos);
  EXPECT_EQ(shard::restore_sql("nusk"),
            "SELECT table_id,index_id,shard_id,start_key,end_key,epoch,seq,manifest,shard_writer,progress,"
            "frag_upload_bucket,frag_upload_prefix FROM nusk.nusk_shard_meta");
}

}  // namespace
}  // namespace nusk::meta::store
