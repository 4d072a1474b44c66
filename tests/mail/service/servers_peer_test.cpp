// The folder list, the delete and the Sent copy on Dovecot laid out as users
// have it: other namespaces and names, no special-use marks, folder names
// with brackets sent bare, a public namespace beside the user's own, and a
// limit of connections per user.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "mail/imap/folders.hpp"
#include "mail/service/dovecot_fixture.hpp"
#include "mail/service/send.hpp"
#include "mail/service/service.hpp"

namespace vrem::test::mailsvc {
namespace {

namespace service = vrem::mail::service;

std::shared_ptr<const mail::smtp::Message> sent_message(int n) {
  mail::smtp::Message m;
  m.formatted = message(n);
  return std::make_shared<const mail::smtp::Message>(std::move(m));
}
using vrem::shared::mail::FolderRole;
using vrem::shared::mail::MailFolder;

// What the server offers beside its defaults: no LIST-STATUS, SPECIAL-USE,
// MOVE or UIDPLUS.
const std::string kBare = "IMAP4rev1 SASL-IR LITERAL+ IDLE NAMESPACE";

std::string mailboxes(const std::vector<std::pair<std::string, std::string>>& named) {
  std::string out;
  for (const auto& [name, use] : named) {
    out += "  mailbox \"" + name + "\" {\n    auto = create\n";
    if (!use.empty()) out += "    special_use = " + use + "\n";
    out += "  }\n";
  }
  return out;
}

std::string personal(std::string prefix, std::string separator, const std::string& boxes) {
  return "namespace inbox {\n  inbox = yes\n  prefix = " + prefix + "\n  separator = " + separator + "\n" + boxes + "}\n";
}

struct Layout {
  const char* name;
  std::string namespaces;
  std::string trash;  // the folder a delete must move to
  std::string sent;   // the folder a Sent copy must land in
};

std::vector<Layout> layouts() {
  return {
      {"ISP: INBOX. prefix, German names without marks",
       personal("INBOX.", ".", mailboxes({{"Gesendet", ""}, {"Papierkorb", ""}, {"Entwürfe", ""}})),
       "INBOX.Papierkorb", "INBOX.Gesendet"},
      {"French names without marks, / separator",
       personal("", "/", mailboxes({{"Éléments envoyés", ""}, {"Corbeille", ""}})), "Corbeille",
       "Éléments envoyés"},
      {"marks under Portuguese names beside English guesses",
       personal("", "/", mailboxes({{"Correio Enviado", "\\Sent"}, {"Descartados", "\\Trash"}, {"Trash", ""},
                                    {"Sent", ""}})),
       "Descartados", "Correio Enviado"},
      {"a bare [Gmail] hierarchy", personal("", "/", mailboxes({{"[Gmail]/Sent Mail", ""}, {"[Gmail]/Trash", ""},
                                                                 {"[Arquivo]", ""}})),
       "[Gmail]/Trash", "[Gmail]/Sent Mail"},
      {"no special folder at all: both are made", personal("", "/", ""), "Trash", "Sent"},
  };
}

std::vector<std::string> paths(const std::vector<MailFolder>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.path);
  return out;
}

TEST(MailServersDovecot, LayoutsListDeleteAndFileTheSentCopy) {
  for (const auto& layout : layouts()) {
    for (const auto& capability : {std::string(), kBare}) {
      SCOPED_TRACE(std::string(layout.name) + " / " + (capability.empty() ? "defaults" : capability));
      DovecotOptions o;
      o.users = {{"alice", "pw-alice"}};
      o.capability = capability;
      o.namespaces = layout.namespaces;
      DovecotPeer peer(o);
      const auto target = peer.append("alice", "INBOX", message(1));
      const auto other = peer.append("alice", "INBOX", message(2));
      {
        // Another client marked this one \Deleted and means to keep it for now.
        auto elsewhere = login(peer, "alice");
        ASSERT_TRUE(block_on(elsewhere.select("INBOX")));
        ASSERT_TRUE(block_on(elsewhere.uid_store(std::to_string(other), "+FLAGS.SILENT (\\Deleted)")));
      }
      imap::SessionCache sessions(options(peer));
      auto listed = block_on(service::list_folders(sessions, account(peer, "alice"), password("alice")));
      ASSERT_TRUE(listed) << listed.error() << "\n" << peer.log();
      if (layout.trash != "Trash") {
        EXPECT_EQ(mail::folders::first_of(*listed, FolderRole::Trash), layout.trash) << testing::PrintToString(paths(*listed));
        EXPECT_EQ(mail::folders::first_of(*listed, FolderRole::Sent), layout.sent) << testing::PrintToString(paths(*listed));
      }
      const auto v = uidvalidity(peer, "alice", "INBOX");
      auto done = block_on(service::delete_message(sessions, account(peer, "alice"), password("alice"), "INBOX", v, target));
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(uids(peer, "alice", "INBOX"), std::vector<std::uint32_t>{other});
      EXPECT_EQ(uids(peer, "alice", layout.trash).size(), 1u);

      auto copy = sent_message(3);
      auto filed = block_on(sessions.run(account(peer, "alice"), password("alice"), std::chrono::seconds(30),
                                         [copy](imap::Session& s) { return service::append_sent(s, copy); }));
      ASSERT_TRUE(filed) << filed.error().text();
      EXPECT_EQ(*filed, layout.sent);
      EXPECT_EQ(uids(peer, "alice", layout.sent).size(), 1u);
    }
  }
}

// A company server: the user's own Trash and Sent carry their marks, and a
// public namespace holds folders with the same names.
TEST(MailServersDovecot, APublicNamespaceIsNeverTheUsersOwn) {
  DovecotOptions o;
  o.users = {{"alice", "pw-alice"}};
  o.namespaces = personal("", "/", mailboxes({{"Trash", "\\Trash"}, {"Sent", "\\Sent"}})) +
                 "namespace public {\n  type = public\n  separator = /\n  prefix = Public/\n"
                 "  location = maildir:~/public\n  list = yes\n  subscriptions = no\n}\n";
  DovecotPeer peer(o);
  for (const auto* box : {"Public/Sent", "Public/Trash", "Public/Lixeira"}) peer.create_mailbox("alice", box);
  const auto target = peer.append("alice", "INBOX", message(1));
  imap::SessionCache sessions(options(peer));
  auto listed = block_on(service::list_folders(sessions, account(peer, "alice"), password("alice")));
  ASSERT_TRUE(listed) << listed.error() << "\n" << peer.log();
  for (const auto& f : *listed)
    if (f.path.starts_with("Public")) EXPECT_EQ(f.role, FolderRole::Other) << f.path;
  const auto v = uidvalidity(peer, "alice", "INBOX");
  ASSERT_TRUE(block_on(service::delete_message(sessions, account(peer, "alice"), password("alice"), "INBOX", v, target)));
  EXPECT_EQ(uids(peer, "alice", "Trash").size(), 1u);
  EXPECT_TRUE(uids(peer, "alice", "Public/Trash").empty());
  auto copy = sent_message(2);
  auto filed = block_on(sessions.run(account(peer, "alice"), password("alice"), std::chrono::seconds(30),
                                     [copy](imap::Session& s) { return service::append_sent(s, copy); }));
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(*filed, "Sent");
  EXPECT_TRUE(uids(peer, "alice", "Public/Sent").empty());
}

// Three connections from one address are all the server allows: the next
// login meets [LIMIT], which is no refusal; once one is closed the same
// password logs in again.
TEST(MailServersDovecot, AConnectionLimitIsNotAWrongPassword) {
  DovecotOptions o;
  o.users = {{"alice", "pw-alice"}};
  o.extra_config = "protocol imap {\n  mail_max_userip_connections = 3\n}\n";
  DovecotPeer peer(o);
  std::vector<imap::Session> held;
  for (int i = 0; i < 3; ++i) held.push_back(login(peer, "alice"));
  auto login_method = password("alice");
  login_method.refusals = std::make_shared<mail::auth::Refusals>();
  imap::SessionCache sessions(options(peer));
  auto refused = block_on(service::list_folders(sessions, account(peer, "alice"), login_method));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("já tem todas as conexões"), std::string::npos) << refused.error();
  held.pop_back();
  // The server counts a closed connection out once its process is gone.
  std::expected<std::vector<MailFolder>, std::string> listed;
  for (int i = 0; i < 50; ++i) {
    listed = block_on(service::list_folders(sessions, account(peer, "alice"), login_method));
    if (listed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(listed) << listed.error();
}

// Dovecot refusing a right password with Gmail's own alerts: the limit of
// simultaneous connections is told as a limit and never remembered, so the
// same password logs in once a connection is free; an alert about the
// password is a refusal, and that password is not sent again.
TEST(MailServersDovecot, GmailsAlertsRefuseThePasswordOnlyWhenTheyAreAboutIt) {
  DovecotOptions o;
  o.users = {{"alice", "pw-alice"}};
  o.scripted_refusals = true;
  DovecotPeer peer(o);
  imap::SessionCache sessions(options(peer));
  auto login_method = password("alice");
  login_method.refusals = std::make_shared<mail::auth::Refusals>();
  auto list = [&] { return block_on(service::list_folders(sessions, account(peer, "alice"), login_method)); };

  peer.refuse_logins("alice", "Too many simultaneous connections. (Failure)");
  auto limited = list();
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().find("já tem todas as conexões que permite desta conta (Too many simultaneous "
                                 "connections)"),
            std::string::npos)
      << limited.error() << "\n" << peer.log();
  EXPECT_EQ(limited.error().find("senha"), std::string::npos) << limited.error();
  peer.refuse_logins("alice", "");
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error() << "\n" << peer.log();

  sessions.invalidate(account(peer, "alice").id);
  peer.refuse_logins("alice", "Application-specific password required: "
                              "https://support.google.com/accounts/answer/185833 (Failure)");
  auto refused = list();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("usuário ou senha recusados (Application-specific password required"),
            std::string::npos)
      << refused.error();
  // Remembered: the server is not asked again with that password.
  peer.refuse_logins("alice", "");
  auto again = list();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("Esta senha não será tentada de novo"), std::string::npos) << again.error();
}

}  // namespace
}  // namespace vrem::test::mailsvc
