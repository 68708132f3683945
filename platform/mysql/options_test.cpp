#include "platform/mysql/options.hpp"

#include <gtest/gtest.h>

#include "platform/mysql/value.hpp"

namespace nusk::mysql {
namespace {

TEST(MysqlUrl, ParsesPartsAndDefaults) {
  auto o = parse_url("mysql://u%40x:p%3Aw@db.example:3307/nusk?pool_max=4&compress=true&query_timeout=5");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->user, "u@x");
  EXPECT_EQ(o->password, "p:w");
  EXPECT_EQ(o->host, "db.example");
  EXPECT_EQ(o->port, 3307);
  EXPECT_EQ(o->database, "nusk");
  EXPECT_EQ(o->pool_max, 4u);
  EXPECT_TRUE(o->compress);
  EXPECT_EQ(o->query_timeout.count(), 5000);
  EXPECT_FALSE(o->tls);

  auto d = parse_url("mysql://");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "127.0.0.1");
  EXPECT_EQ(d->port, 3306);
  EXPECT_EQ(d->user, "root");

  auto v6 = parse_url("mysql://root@[::1]:4000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 4000);
  EXPECT_EQ(v6->redacted(), "mysql://root@[::1]:4000/");

  auto tls = parse_url("mysql://root@h/?ssl-mode=verify_identity&ssl-ca=/etc/ca.pem");
  ASSERT_TRUE(tls);
  ASSERT_TRUE(tls->tls);
  EXPECT_EQ(tls->tls->ca_path, "/etc/ca.pem");
}

TEST(MysqlUrl, RefusesBadUrlsWithoutShowingThePassword) {
  for (const char* bad : {"postgres://u:secret@h/db", "mysql://u:secret@h:99999/db", "mysql://u:secret@h:0",
                          "mysql://u:secret@h/db?bogus=1", "mysql://u:secret@h/db?pool_max=0",
                          "mysql://u:secret@h/db?compress=maybe", "mysql://u:secret@[::1/db",
                          "mysql://u:secret@h/db?ssl-mode=verify_identity", "mysql://u:secret@h/a%zz",
                          "mysql://:secret@h/db"}) {
    auto o = parse_url(bad);
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(o.error().message().find("secret"), std::string::npos) << o.error().message();
  }
}

TEST(MysqlUrl, PasswordWithDelimitersUnencoded) {
  auto o = parse_url("mysql://root:a/b?c@d:e@h:1/db?pool_max=3");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->user, "root");
  EXPECT_EQ(o->password, "a/b?c@d:e");
  EXPECT_EQ(o->host, "h");
  EXPECT_EQ(o->port, 1);
  EXPECT_EQ(o->database, "db");
  EXPECT_EQ(o->pool_max, 3u);
  // A refused URL with such a password never shows it.
  for (const char* bad :
       {"mysql://u:se/cret@h:0/db", "mysql://u:se?cret@h/db?bogus=1", "mysql://u:se/cr?et@h/a%zz"}) {
    auto r = parse_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().find("cret"), std::string::npos) << r.error().message();
  }
}

TEST(MysqlUrl, Redaction) {
  EXPECT_EQ(redact_url("mysql://root:pw@127.0.0.1:4000/nusk"), "mysql://root:***@127.0.0.1:4000/nusk");
  EXPECT_EQ(redact_url("mysql://root@127.0.0.1:4000/nusk"), "mysql://root@127.0.0.1:4000/nusk");
  // The user part ends at the last "@": a password may hold "/", "?", "@"
  // and ":" unencoded. An "@" after it (to be written %40) is taken for the
  // end of the password: more is hidden, never less.
  EXPECT_EQ(redact_url("mysql://a:b@c@h/x?y=@"), "mysql://a:***@");
  EXPECT_EQ(redact_url("mysql://root:p/w@h:1/db"), "mysql://root:***@h:1/db");
  EXPECT_EQ(redact_url("mysql://root:p?w@h:1/db?pool_max=2"), "mysql://root:***@h:1/db?pool_max=2");
  EXPECT_EQ(redact_url("mysql://root:a/b?c@d:e@h/db"), "mysql://root:***@h/db");
  EXPECT_EQ(redact_url("not a url"), "not a url");
  auto o = parse_url("mysql://root:pw@h:1/db");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->redacted(), "mysql://root:***@h:1/db");
}

TEST(NamedParams, ReplacesNamesOutsideQuotesAndComments) {
  auto s = parse_named(
      "SELECT ':no', `:no`, \":no\", 'it''s :no', x::int FROM t /* :no */ WHERE a=:a and b=:b_1 -- :no\n"
      "AND c IN (:a, :c2)#:no");
  EXPECT_EQ(s.sql,
            "SELECT ':no', `:no`, \":no\", 'it''s :no', x::int FROM t /* :no */ WHERE a=? and b=? -- :no\n"
            "AND c IN (?, ?)#:no");
  EXPECT_EQ(s.names, (std::vector<std::string>{"a", "b_1", "a", "c2"}));
}

TEST(Rows, TypedReads) {
  Row r({std::string("-5"), std::string("18446744073709551615"), std::nullopt, std::string("x1")});
  EXPECT_EQ(*r.i64(0), -5);
  EXPECT_EQ(*r.u64(1), UINT64_MAX);
  EXPECT_FALSE(r.u64(0));
  EXPECT_FALSE(r.i64(1));
  EXPECT_FALSE(r.bytes(2));
  EXPECT_FALSE(r.i64(3));
  EXPECT_FALSE(r.i64(9));
}

}  // namespace
}  // namespace nusk::mysql
