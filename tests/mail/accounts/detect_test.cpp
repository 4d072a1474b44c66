/*
 * Checks how an e-mail address becomes a mail provider, and the MX lookup behind it, without a
 * network. The fixture installs a resolver that answers from a table; an address then goes through
 * provider_for_email, which may ask that resolver, and the tests compare the answer and, where it
 * matters, the names asked. The table and the flags must be set before the first lookup, because
 * the resolver reads them without its lock. Teardown wakes a blocked lookup before the resolver is
 * taken out.
 */
#include "mail/accounts/detect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mail/accounts/dns.hpp"
#include "platform/runtime.hpp"
#include "shared/codec.hpp"

namespace vrem::mail::detect {
namespace {

using shared::mail::MailProvider;

// Answers from a table and records every query.
class FakeResolver final : public dns::MxResolver {
 public:
  Result<std::vector<std::string>> mx(const std::string& name, std::chrono::milliseconds) override {
    {
      // Recorded before the failure and blocking branches, so seen() also holds queries that
      // failed or are still waiting.
      std::lock_guard lk(mu);
      queries.push_back(name);
    }
    if (setup_error) return fail("res_ninit failed");
    if (block) {
      std::unique_lock lk(mu);
      // The wait gives up mu while it sleeps, so seen() and release() can still take it.
      cv.wait(lk, [&] { return released; });
    }
    auto it = answers.find(name);
    // A name missing from the table is a successful lookup with no hosts, unlike the error that
    // setup_error returns.
    return it == answers.end() ? std::vector<std::string>{} : it->second;
  }
  void release() {
    std::lock_guard lk(mu);
    // Stays true from here on, so later lookups pass straight through and a second release() is
    // harmless.
    released = true;
    cv.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return queries;
  }

  std::map<std::string, std::vector<std::string>> answers;
  bool setup_error = false;
  bool block = false;

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> queries;
};

class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeResolver>();
    dns::set_resolver(fake);
  }
  void TearDown() override {
    // Frees a lookup still waiting in mx() even when a test ended before its own release().
    fake->release();
    dns::set_resolver(nullptr);
  }
  std::optional<MailProvider> detect(std::string address, DetectTimings t = {}) {
    return platform::block_on(provider_for_email(std::move(address), t));
  }
  std::shared_ptr<FakeResolver> fake;
};

TEST(DomainOf, Table) {
  struct Case {
    const char* address;
    std::optional<std::string> domain;
  } cases[] = {
      {"ana@Example.COM", "example.com"},
      {"  a@b@Sub.Example.org \t", "sub.example.org"},
      {"ana@ example.com ", "example.com"},
      {"ana.example.com", std::nullopt},
      {"ana@", std::nullopt},
      {"ana@   ", std::nullopt},
      {"ana@localhost", std::nullopt},
      {"ana@exa mple.com", std::nullopt},
      {"ana@exa\u00a0mple.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_of(c.address), c.domain) << c.address;
}

TEST_F(Detection, PresetsAnswerWithoutAQuery) {
  // Would answer Google if it were asked, so the null for icloud.com below must come from the
  // preset.
  fake->answers["icloud.com."] = {"aspmx.l.google.com"};
  EXPECT_EQ(detect("someone@gmail.com"), MailProvider::Google);
  EXPECT_EQ(detect("someone@outlook.com"), MailProvider::Microsoft);
  EXPECT_EQ(detect("someone@icloud.com"), std::nullopt);
  EXPECT_EQ(detect("someone@yahoo.com"), std::nullopt);
  EXPECT_EQ(detect("someone@uol.com.br"), std::nullopt);
  EXPECT_TRUE(fake->seen().empty());
}

TEST_F(Detection, UnusableAddressesAnswerNullWithoutAQuery) {
  for (const char* a : {"no-at-sign", "ana@", "ana@intranet", "ana@exa mple.com"})
    EXPECT_EQ(detect(a), std::nullopt) << a;
  EXPECT_TRUE(fake->seen().empty());
}

TEST_F(Detection, MxAnswersDecide) {
  fake->answers["contoso.com."] = {"contoso-com.mail.protection.outlook.com"};
  fake->answers["acme.com.br."] = {"aspmx.l.google.com", "alt1.aspmx.l.google.com"};
  // Google is listed first, yet Microsoft is expected: the order of the hosts does not decide.
  fake->answers["both.org."] = {"aspmx.l.google.com", "both-org.mail.protection.outlook.com"};
  fake->answers["other.net."] = {"mx.other.net"};
  EXPECT_EQ(detect("  ana@CONTOSO.com "), MailProvider::Microsoft);
  EXPECT_EQ(detect("ana@acme.com.br"), MailProvider::Google);
  EXPECT_EQ(detect("ana@both.org"), MailProvider::Microsoft);
  EXPECT_EQ(detect("ana@other.net"), std::nullopt);
  EXPECT_EQ(detect("ana@nxdomain.example"), std::nullopt);
  // The absolute, lower-cased name is asked.
  EXPECT_EQ(fake->seen()[0], "contoso.com.");
}

TEST_F(Detection, ResolverSetUpFailureAnswersNullAndLeavesALine) {
  fake->setup_error = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(detect("ana@contoso.com"), std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mail] DNS indisponível: res_ninit failed"), std::string::npos) << err;
}

TEST_F(Detection, SlowResolverIsCutAtTheLimit) {
  fake->block = true;
  fake->answers["slow.com."] = {"aspmx.l.google.com"};
  auto started = std::chrono::steady_clock::now();
  // The lookup is still waiting when the 50 ms limit passes, so the Google host in the table is
  // not seen.
  EXPECT_EQ(detect("ana@slow.com", DetectTimings{std::chrono::milliseconds(50)}), std::nullopt);
  // Bounded by the limit, not by the resolver (which is still blocked).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  fake->release();
}

TEST_F(Detection, AnswerIsWrittenAsProviderTextOrNull) {
  fake->answers["contoso.com."] = {"contoso-com.mail.protection.outlook.com"};
  EXPECT_EQ(shared::to_json_text(detect("a@gmail.com")), "\"google\"");
  EXPECT_EQ(shared::to_json_text(detect("a@contoso.com")), "\"microsoft\"");
  EXPECT_EQ(shared::to_json_text(detect("a@icloud.com")), "null");
}

TEST_F(Detection, MxHostsInAnswerOrder) {
  fake->answers["example.com."] = {"b.example.com", "a.example.com"};
  // Asked without the final dot but found under "example.com.", so mx_hosts makes the name
  // absolute itself.
  auto hosts = platform::block_on(mx_hosts("example.com"));
  EXPECT_EQ(hosts, (std::vector<std::string>{"b.example.com", "a.example.com"}));
}

}  // namespace
}  // namespace vrem::mail::detect
