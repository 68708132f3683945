/*
 * Tests the stored index rows through the meta store's own calls and pins the SQL texts behind
 * them. The two builders return the same value for the same arguments, so a test can write a row
 * and later compare what it reads with a freshly built copy. The typed suite runs its round trip
 * over the backends in StoreBackends, while the plain StoreTest cases use raw SQL or limits of the
 * database itself.
 */
#include "src/meta/store/index.hpp"

#include "components/nusk_grpc/json/schema_json.hpp"
#include "src/meta/store/testing.hpp"

namespace nusk::meta::store {
namespace {

using testing::StoreTest;

// The quote inside the table name makes the JSON writer escape it, so a round trip also covers
// escaping.
grpc::TableInfo table(int64_t id) {
  grpc::TableInfo t;
  t.table_id = id;
  t.table_name = "t\"1";
  t.database_name = "db";
  t.version = 3;
  grpc::ColumnInfo c;
  c.column_id = 1;
  c.column_name = "body";
  c.elems = {"a", "b"};
  c.is_primary_key = true;
  t.columns = {c};
  t.is_clustered = true;
  return t;
}

// The columns come from table(), so both descriptions agree. Without parser, parser_info stays
// empty, which the round-trip test expects to find stored as a JSON null.
grpc::IndexInfo index_of(int64_t table_id, int64_t id, bool parser) {
  grpc::IndexInfo i;
  i.table_id = table_id;
  i.index_id = id;
  i.index_name = "idx";
  i.index_type = grpc::IndexType(1);
  i.columns = table(table_id).columns;
  if (parser) i.parser_info = grpc::ParserInfo{grpc::ParserType(1), {{"k", "v"}}};
  i.other_params = {{"x", "y"}};
  return i;
}

// A MySQL TEXT column holds 65535 bytes, and INSERT IGNORE turns an overlong value into a
// truncated one with a warning. The store must therefore notice this itself and return an error.
TEST_F(StoreTest, IndexRowTooLongForItsColumnIsRefusedNotCutShort) {
  auto t = table(6);
  t.table_name.assign(70000, 'n');  // its JSON exceeds the TEXT column
  auto r = run(store_->init_index(t, index_of(6, 1, false), "b", "p"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "init_index: refused a row the database would not store as written, table_id=6 index_id=1: "))
      << r.error().message();
  // The refused row must not stay behind in shortened form, which a later restore would fail to
  // parse.
  EXPECT_EQ(count("nusk_index_meta"), 0);
  auto back = run(store_->restore_indexes());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->empty());
}

template <class Store>
class IndexStore : public Store {};
TYPED_TEST_SUITE(IndexStore, testing::StoreBackends, testing::BackendNames);

TYPED_TEST(IndexStore, IndexRowsRoundTripAndAreGuarded) {
  auto& store = *this->store_;
  auto empty = this->run(store.restore_indexes());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(this->run(store.init_index(table(5), index_of(5, 1, true), "bucket", "prefix/")));
  ASSERT_TRUE(this->run(store.init_index(table(5), index_of(5, 2, false), "b2", "p2")));
  if constexpr (testing::kIsDatabase<TypeParam>) {
    // Index 2 was built without a parser. The key has to be present with a null value and not be
    // left out.
    auto stored = this->exec("SELECT index_info FROM " + this->db_ + ".nusk_index_meta WHERE index_id=2");
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->at(0).bytes(0)->find("\"parser_info\":null"), std::string::npos);
  }

  // Same key as the first row but another bucket and prefix, so an overwrite would show in the
  // comparisons below.
  auto dup = this->run(store.init_index(table(5), index_of(5, 1, false), "other", "other"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "init_index: detected inconsistency, table_id=5 index_id=1 affect_rows=0");
  // The third label belongs to the refused duplicate: a failed insert is observed as well.
  EXPECT_EQ(this->observed_, (std::vector<std::string>{"index_init", "index_init", "index_init"}));

  auto back = this->run(store.restore_indexes());
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  // The order of restored rows is not part of what is tested, so they are sorted before being
  // indexed.
  std::sort(back->begin(), back->end(),
            [](const auto& a, const auto& b) { return std::get<0>(a).index_id < std::get<0>(b).index_id; });
  EXPECT_EQ(std::get<0>((*back)[0]), index_of(5, 1, true));  // the duplicate left the row as it was
  EXPECT_EQ(std::get<1>((*back)[0]), table(5));
  EXPECT_EQ(std::get<2>((*back)[0]), "bucket");
  EXPECT_EQ(std::get<3>((*back)[0]), "prefix/");
  EXPECT_FALSE(std::get<0>((*back)[1]).parser_info);

  ASSERT_TRUE(this->run(store.drop_index(5, 1)));
  // Dropping an index that has no row succeeds and leaves index 2 alone.
  ASSERT_TRUE(this->run(store.drop_index(5, 99)));
  auto left = this->run(store.restore_indexes());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(std::get<0>(left->at(0)).index_id, 2);
}

TEST_F(StoreTest, IndexJsonReadsKeysInAnyOrderAndFailsOnBrokenRows) {
  std::string ti;
  for (char c : json::to_json(table(8)))
    ti += c == '\\' ? std::string("\\\\") : std::string(1, c);  // SQL literal
  // The document has an unknown nested key, puts index_id before table_id and has no parser_info,
  // and must still be read.
  ASSERT_TRUE(exec("INSERT INTO " + db_ +
                   ".nusk_index_meta VALUES (8, 1, '{\"extra\":[1,{}],\"index_id\":1,"
                   "\"table_id\":8,\"index_name\":\"n\",\"index_type\":0,\"columns\":[],\"is_unique\":false,"
                   "\"other_params\":{}}', '" +
                   ti + "', 'b', 'p')"));
  auto back = run(store_->restore_indexes());
  ASSERT_TRUE(back) << back.error().chain();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(std::get<0>((*back)[0]).index_name, "n");
  EXPECT_EQ(std::get<1>((*back)[0]), table(8));

  // This row lacks most keys and has a NULL bucket. One such row fails the whole restore, although
  // row 1 is readable, and the error has to name the index concerned.
  ASSERT_TRUE(exec("INSERT INTO " + db_ + ".nusk_index_meta VALUES (8, 2, '{\"table_id\":8}', '" + ti +
                   "', NULL, 'p')"));
  auto bad = run(store_->restore_indexes());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("index_id=2"), std::string::npos) << bad.error().message();
}

// A pool created from an empty list has no connection to hand out, so the call ends before the
// observer is reached.
TEST_F(StoreTest, OperationsWithoutAConnectionAreNotTimed) {
  auto dead = ZemraConnectionPool::create(std::vector<std::string>{}, "");
  ASSERT_TRUE(dead);
  MetaStoreImplZemra store(*dead, leadership_, time_, db_,
                           [this](std::string_view l, double) { observed_.emplace_back(l); });
  auto r = run(store.drop_index(1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No available connections in the pool");
  EXPECT_TRUE(observed_.empty());
}

// The texts are compared character by character, including the newline and spaces inside the
// insert.
TEST(IndexSql, StatementTexts) {
  EXPECT_EQ(
      index::init_sql("nusk"),
      "INSERT IGNORE INTO nusk.nusk_index_meta (table_id,index_id,index_info,table_info,cdc_s3_bucket,"
      "cdc_s3_prefix) \n                VALUES (:table_id,:index_id,:index_info,:table_info,:cdc_s3_bucket,"
      ":cdc_s3_prefix);");
  EXPECT_EQ(index::drop_sql("nusk"),
            "DELETE FROM nusk.nusk_index_meta WHERE table_id=:table_id and index_id=:index_id;");
  EXPECT_EQ(
      index::restore_sql("nusk"),
      "SELECT table_id,index_id,index_info,table_info,cdc_s3_bucket,cdc_s3_prefix FROM nusk.nusk_index_meta");
  EXPECT_EQ(
      index::read_sql("nusk"),
      "SELECT table_id,index_id,index_info,table_info,cdc_s3_bucket,cdc_s3_prefix FROM nusk.nusk_index_meta "
      "WHERE table_id=:table_id and index_id=:index_id");
}

}  // namespace
}  // namespace nusk::meta::store
