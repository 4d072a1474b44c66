// The full-text search: the query's match expression and the search over a
// small cache.
#include <gtest/gtest.h>

#include "mail/cache/cache_fixture.hpp"

namespace vrem::mail::cache::test {
namespace {

// Checks how free text typed by a user becomes a full-text match expression, and how a search with
// that expression behaves on a small cache of two accounts. The query cases call the conversion
// directly. The others start from a fixture that opens a cache and lists a few summaries, then
// store, alter or remove messages and search again. Results are compared in order as well as
// content, since the newest match must come first. Some tests run SQL on the tables to create
// states that the cache calls would not leave behind.
TEST(FtsQuery, TermsOfTheQuery) {
  struct Case {
    const char* query;
    std::optional<std::string> want;
  };
  // Terms come out quoted, so NOT and OR are plain words and not operators, and the star after
  // each makes it a prefix match. The characters . - _ @ stay inside a term but are trimmed from
  // its ends: "-abc-" gives abc, and ".-_" leaves no term and so nullopt. The "\xff" literal is
  // split because the hex escape would otherwise take the b as another digit.
  for (const Case& k : std::vector<Case>{
           {"", std::nullopt},
           {"    ", std::nullopt},
           {"!!!", std::nullopt},
           {".-_", std::nullopt},
           {"relatório, março", R"("relatório"* "março"*)"},
           {"-abc-", R"("abc"*)"},
           {"subject:foo", R"("subject"* "foo"*)"},
           {"NOT spam", R"("NOT"* "spam"*)"},
           {"ana.souza@example.com", R"("ana.souza@example.com"*)"},
           {"\"quoted\" (x OR y)*", R"("quoted"* "x"* "OR"* "y"*)"},
           {"a+b,c", R"("a"* "b"* "c"*)"},
           {"__init__ .dot. @@at", R"("init"* "dot"* "at"*)"},
           {"v2 ½ Ⅻ ٣", R"("v2"* "½"* "Ⅻ"* "٣"*)"},  // other, letter and Arabic-Indic digit numbers
           {"日本語 Ελλάδα", R"("日本語"* "Ελλάδα"*)"},
           {"a\xff"
            "b",
            R"("a"* "b"*)"},  // a byte that is no character separates
       }) {
    EXPECT_EQ(fts_query(k.query), k.want) << k.query;
  }
}

// Account a holds uids 1 to 3 and account b holds uid 1, with b's message the newest, so a search
// over both accounts has to interleave them by date.
class SearchTest : public CacheTest {
 protected:
  void SetUp() override {
    c.emplace(open());
    ASSERT_TRUE(c->put_page(
        "a", "INBOX",
        page_of({summary("a", "INBOX", 1, 1, "2024-05-03T08:00:00Z", "Relatório de março"),
                 summary("a", "INBOX", 1, 2, "2024-05-02T08:00:00Z", "Reunião de equipe", "Bruno Lima",
                         "bruno@empresa.com.br"),
                 summary("a", "INBOX", 1, 3, "2024-05-01T08:00:00Z", "Relatório anual", "", "carla@example.org")})));
    ASSERT_TRUE(c->put_page("b", "INBOX",
                            page_of({summary("b", "INBOX", 1, 1, "2024-05-04T08:00:00Z", "Relatório da filial")})));
  }
  // Searches all accounts when ids is empty. Account b's uids are shifted by 100, so its uid 1
  // reads as 101 and cannot be mistaken for a's uid 1.
  std::vector<std::uint32_t> found(std::string_view query, std::vector<std::string> ids = {}) {
    auto r = c->search(query, ids);
    // EXPECT and not ASSERT, because ASSERT can only return from a void function. A failed search
    // yields an empty list but still fails the test, even where an empty list is wanted.
    EXPECT_TRUE(r) << r.error();
    std::vector<std::uint32_t> out;
    if (r)
      for (const auto& s : *r) out.push_back(s.account_id == "a" ? s.uid : 100 + s.uid);
    return out;
  }
  std::optional<MailCache> c;
};

TEST_F(SearchTest, AccentsCaseWordsAndAccounts) {
  EXPECT_EQ(found("relatorio"), (std::vector<std::uint32_t>{101, 1, 3}));
  // Upper case and an incomplete word both match, through the prefix star.
  EXPECT_EQ(found("RELAT"), (std::vector<std::uint32_t>{101, 1, 3}));
  EXPECT_EQ(found("relatorio marco"), (std::vector<std::uint32_t>{1}));  // both words
  EXPECT_EQ(found("relatorio reuniao"), (std::vector<std::uint32_t>{}));
  EXPECT_EQ(found("bruno empresa"), (std::vector<std::uint32_t>{2}));    // sender name and address
  EXPECT_EQ(found("bruno@empresa.com.br"), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(found("carla"), (std::vector<std::uint32_t>{3}));           // empty sender name
  EXPECT_EQ(found("relatorio", {"a"}), (std::vector<std::uint32_t>{1, 3}));
  // The order of the account ids has no effect on the order of the results.
  EXPECT_EQ(found("relatorio", {"b", "a"}), (std::vector<std::uint32_t>{101, 1, 3}));
  EXPECT_EQ(found("relatorio", {"c"}), (std::vector<std::uint32_t>{}));
  EXPECT_EQ(found("NOT relatorio"), (std::vector<std::uint32_t>{}));    // NOT is a word here
  EXPECT_EQ(found("!!!"), (std::vector<std::uint32_t>{}));
}

TEST_F(SearchTest, BodyIsFoundOnlyAfterOpeningAndStaysAfterRelisting) {
  auto s = summary("a", "INBOX", 1, 2, "2024-05-02T08:00:00Z", "Reunião de equipe", "Bruno Lima",
                   "bruno@empresa.com.br");
  EXPECT_EQ(found("ACAO"), (std::vector<std::uint32_t>{}));
  ASSERT_TRUE(c->put_message(message_of(s, "Plano de ação para o trimestre.")));
  EXPECT_EQ(found("ACAO"), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(found("acao reuniao"), (std::vector<std::uint32_t>{2}));  // body and subject together
  // A listed page carries the summary without the body, so the body text indexed by put_message
  // must survive it.
  ASSERT_TRUE(c->put_page("a", "INBOX", page_of({s})));
  EXPECT_EQ(found("trimestre"), (std::vector<std::uint32_t>{2}));
  // A changed subject rewrites the row and keeps the body.
  s.subject = "Reunião adiada";
  ASSERT_TRUE(c->put_page("a", "INBOX", page_of({s})));
  EXPECT_EQ(found("adiada trimestre"), (std::vector<std::uint32_t>{2}));
  // The old subject's word must be gone, which shows the row was replaced and not added to.
  EXPECT_EQ(found("equipe"), (std::vector<std::uint32_t>{}));
  expect_integrity(*c);
}

// A search row lost (an earlier removal that failed half-way) comes back
// when the page is listed again with the summary unchanged.
TEST_F(SearchTest, AMissingSearchRowOfAnUnchangedSummaryIsWrittenAgain) {
  // Only the search row goes. The summary stays, so the listing below meets a summary equal to the
  // stored one and must still notice the missing row.
  exec(*c, "DELETE FROM search WHERE rowid IN (SELECT rowid FROM summaries WHERE account_id='a' AND uid=3)");
  EXPECT_EQ(found("anual"), (std::vector<std::uint32_t>{}));
  ASSERT_TRUE(c->put_page(
      "a", "INBOX",
      page_of({summary("a", "INBOX", 1, 3, "2024-05-01T08:00:00Z", "Relatório anual", "", "carla@example.org")})));
  EXPECT_EQ(found("anual"), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(found("carla"), (std::vector<std::uint32_t>{3}));
  expect_integrity(*c);
}

TEST_F(SearchTest, AtMostTheHundredNewestWithUndatedLast) {
  std::vector<MailSummary> list;
  for (std::uint32_t uid = 1; uid <= 150; ++uid) {
    // Every third uid is undated, giving 50 undated and 100 dated rows. Minutes and seconds come
    // from the uid, so a higher uid is newer: 149 becomes 00:02:29.
    std::string date = uid % 3 == 0 ? "" : fmt::format("2023-01-01T00:{:02}:{:02}Z", uid / 60, uid % 60);
    list.push_back(summary("a", "Arquivo", 1, uid, date, "Fatura " + std::to_string(uid)));
  }
  ASSERT_TRUE(c->put_page("a", "Arquivo", page_of(list)));
  auto r = c->search("fatura", {"a"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 100u);
  // 100 dated rows exist: no undated one makes the cut, and the dates fall.
  for (std::size_t i = 0; i < r->size(); ++i) {
    EXPECT_FALSE((*r)[i].date.empty());
    // The dates share one fixed-width format, so comparing them as strings compares them in time.
    if (i) EXPECT_GE((*r)[i - 1].date, (*r)[i].date);
  }
  // Uid 150 is divisible by 3 and so undated, which leaves 149 as the newest.
  EXPECT_EQ(r->front().uid, 149u);

  // With fewer dated matches, the undated ones follow them.
  for (std::uint32_t uid = 1; uid <= 150; ++uid)
    if (uid % 3 != 0 && uid > 10) ASSERT_TRUE(c->remove({"a", "Arquivo", 1, uid}));
  r = c->search("fatura", {"a"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 57u);  // 7 dated, 50 undated
  for (std::size_t i = 0; i < 7; ++i) EXPECT_FALSE((*r)[i].date.empty()) << i;
  for (std::size_t i = 7; i < r->size(); ++i) EXPECT_TRUE((*r)[i].date.empty()) << i;
  expect_integrity(*c);
}

TEST_F(SearchTest, DamagedRowsAreSkipped) {
  // The text is valid JSON but holds no summary, and the search row still matches. The damaged row
  // must drop out without failing the whole search.
  exec(*c, "UPDATE summaries SET json='null' WHERE account_id='a' AND uid=1");
  EXPECT_EQ(found("relatorio"), (std::vector<std::uint32_t>{101, 3}));
}

}  // namespace
}  // namespace vrem::mail::cache::test
