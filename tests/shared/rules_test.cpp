// The small rules beside the records: tenant role, presets and MX matching,
// folder order, the assistant's requester text, text helpers, agent table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shared/agents.hpp"
#include "shared/mail.hpp"
#include "shared/text.hpp"
#include "shared/user.hpp"

using namespace vrem::shared;
using namespace vrem::shared::mail;

namespace {

// Only the database and the role matter to the rule under test; id and name are fillers, and the
// flags keep their defaults.
TenantSummary tenant(std::string db, std::string role) { return TenantSummary{"id", "n", std::move(db), std::move(role)}; }

TEST(Rules, RoleForTenant) {
  struct Case {
    bool is_root;
    std::string database;
    std::vector<TenantSummary> tenants;
    std::string_view expected;
  };
  // Root wins whatever the tenants say. An empty database gives "member" even beside an owner with
  // an empty name. With two entries for "db", the owner is found although a member comes first.
  // Names and roles are compared exactly, so "Owner", "owner " and "DB" do not count.
  const Case cases[] = {
      {true, "", {}, "root"},
      {true, "db", {tenant("db", "member")}, "root"},
      {false, "", {tenant("", "owner")}, "member"},
      {false, "db", {tenant("db", "member"), tenant("db", "owner")}, "owner"},
      {false, "db", {tenant("db", "Owner")}, "member"},
      {false, "db", {tenant("db", "owner ")}, "member"},
      {false, "db", {tenant("DB", "owner")}, "member"},
      {false, "db", {tenant("other", "owner")}, "member"},
      {false, "db", {}, "member"},
  };
  for (const auto& c : cases) EXPECT_EQ(role_for_tenant(c.is_root, c.database, c.tenants), c.expected) << c.database;
}

TEST(Rules, PresetForEmail) {
  struct Case {
    const char* email;
    const char* label;  // nullptr: no preset
  };
  const Case cases[] = {
      {"ana@gmail.com", "Gmail"},
      {"ana@GMAIL.COM  ", "Gmail"},
      {"ana@gmail.com>", nullptr},
      {"ana.gmail.com", nullptr},
      {"a@b@hotmail.com", "Outlook.com"},
      {"ana@gmail.com@example.org", nullptr},
      {"x@icloud.com", "iCloud"},
      {"x@mail.icloud.com", nullptr},
      {"x@yahoo.com", "Yahoo"},
      {"x@zoho.com", "Zoho"},
      {"x@uol.com.br", "UOL"},
      {"x@example.org", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto p = preset_for_email(c.email);
    if (!c.label) {
      EXPECT_FALSE(p) << c.email;
      // Without a preset there is no label to compare, and p must not be dereferenced.
      continue;
    }
    ASSERT_TRUE(p) << c.email;
    EXPECT_EQ(p->label, c.label);
  }
  auto gmail = preset_for_email("a@gmail.com").value();
  // The preset and the shared server pair must agree; first is IMAP, second is SMTP.
  EXPECT_EQ(gmail.imap, google_servers().first);
  EXPECT_EQ(gmail.smtp, google_servers().second);
  auto outlook = preset_for_email("a@outlook.com").value();
  EXPECT_EQ(outlook.imap, microsoft_servers().first);
  // The host is copied from the result itself, so this checks the port and the security and leaves
  // the host open.
  EXPECT_EQ(outlook.smtp, (MailServer{outlook.smtp.host, 587, MailSecurity::StartTls}));
  EXPECT_EQ(preset_for_email("a@icloud.com")->smtp.port, 587);
  EXPECT_EQ(preset_for_email("a@yahoo.com")->smtp.port, 465);
  // The first entry names std::pair so that the type of the list can be deduced; the others then
  // need just braces.
  for (auto [email, app] : {std::pair{"a@gmail.com", true}, {"a@icloud.com", true}, {"a@yahoo.com", true},
                            {"a@outlook.com", false}, {"a@zoho.com", false}, {"a@uol.com.br", false}})
    EXPECT_EQ(preset_for_email(email)->app_password, app) << email;
  // server() gives TLS even for port 25: the security does not follow from the port.
  EXPECT_EQ(server("h", 25), (MailServer{"h", 25, MailSecurity::Tls}));
}

TEST(Rules, ProviderFromMx) {
  using P = std::optional<MailProvider>;
  struct Case {
    std::vector<std::string> hosts;
    P expected;
  };
  // Spaces, trailing dots and case are ignored. The match needs a whole label: google.com counts
  // and notgoogle.com does not. If both providers appear, Microsoft wins in either order.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"contoso-com.mail.protection.outlook.com"}, MailProvider::Microsoft},
      {{"ASPMX.L.GOOGLE.COM.."}, MailProvider::Google},
      {{" alt1.aspmx.l.google.com. "}, MailProvider::Google},
      {{"google.com"}, MailProvider::Google},
      {{"notgoogle.com"}, std::nullopt},
      {{"aspmx.l.google.com", "x.mail.protection.outlook.com"}, MailProvider::Microsoft},
      {{"x.mail.protection.outlook.com", "aspmx.l.google.com"}, MailProvider::Microsoft},
      {{"hotmail-com.olc.protection.outlook.com"}, MailProvider::Microsoft},
      {{"mx.example.org"}, std::nullopt},
  };
  // The guard is needed because the first row has no hosts, and hosts[0] would read past the end.
  for (const auto& c : cases) EXPECT_EQ(provider_from_mx(c.hosts), c.expected) << (c.hosts.empty() ? "" : c.hosts[0]);
}

TEST(Rules, PlainAllowed) {
  // Unicode white space is trimmed too (the IMAP engine's copy trimmed ASCII only).
  for (auto h : {"localhost", " LocalHost\t", "127.0.0.1", "::1", "\xC2\xA0localhost\xE3\x80\x80"})
    EXPECT_TRUE(plain_allowed(h)) << h;
  // The names are compared whole. Another loopback address, the bracketed form and a trailing dot
  // are all refused, and so is a host that is empty after trimming.
  for (auto h : {"127.0.0.2", "[::1]", "localhost.", "", "  ", "mail.example.org"}) EXPECT_FALSE(plain_allowed(h)) << h;
}

TEST(Rules, FolderOrder) {
  // Listed out of order on purpose, with the plain folders mixed among those that have a role.
  std::vector<MailFolder> f{{"Zeta", "Zeta", FolderRole::Other, true, 0},  {"Lixo", "Lixo", FolderRole::Trash, true, 0},
                            {"INBOX", "INBOX", FolderRole::Inbox, true, 0}, {"Sent", "Sent", FolderRole::Sent, true, 0},
                            {"ALPHA", "ALPHA", FolderRole::Other, true, 0}, {"beta", "beta", FolderRole::Other, true, 0},
                            {"Arch", "Arch", FolderRole::Archive, true, 0}, {"Spam", "Spam", FolderRole::Junk, true, 0},
                            {"Drafts", "Drafts", FolderRole::Drafts, true, 0}, {"alpha/x", "x", FolderRole::Other, true, 0},
                            {"Ábaco", "Ábaco", FolderRole::Other, true, 0}};
  sort_folders(f);
  std::vector<std::string> paths;
  for (const auto& x : f) paths.push_back(x.path);
  // Roles come first, in a fixed order, then the other folders by path without regard to case. The
  // path counts, not the name: alpha/x is named "x" and would otherwise come after beta. Ábaco is
  // last because its first byte lies above ASCII.
  EXPECT_EQ(paths, (std::vector<std::string>{"INBOX", "Drafts", "Sent", "Arch", "Spam", "Lixo", "ALPHA", "alpha/x",
                                             "beta", "Zeta", "Ábaco"}));
  // Equal keys keep their order.
  std::vector<MailFolder> same{{"A", "1", FolderRole::Other, true, 0}, {"a", "2", FolderRole::Other, true, 0}};
  // "A" and "a" are equal once case is ignored, so a sort that is not stable could swap them.
  sort_folders(same);
  EXPECT_EQ(same[0].name, "1");
}

TEST(Rules, RequesterFrom) {
  // Fills the sender and leaves the other three texts empty, as the requester depends on the
  // sender alone.
  auto src = [](std::string name, std::string email) { return MailAiSource{{std::move(name), std::move(email)}, "", "", ""}; };
  EXPECT_EQ(requester_from(src("  Ana Lima \xC2\xA0", " ana@x.com ")), "Ana Lima <ana@x.com>");
  // A name of nothing but white space counts as absent, so the address stands alone without
  // brackets.
  EXPECT_EQ(requester_from(src(" \xE3\x80\x80", "ana@x.com")), "ana@x.com");
  // A name that merely repeats the address is dropped, and the address keeps its own spelling.
  EXPECT_EQ(requester_from(src("ANA@X.com", "ana@x.COM")), "ana@x.COM");
  // That comparison ignores case for ASCII letters only: É and é differ here, so both parts are
  // kept.
  EXPECT_EQ(requester_from(src("\xC3\x89@x", "\xC3\xA9@x")), "\xC3\x89@x <\xC3\xA9@x>");
  EXPECT_EQ(requester_from(src("", "")), "");
  // With a name but no address the brackets stay, empty.
  EXPECT_EQ(requester_from(src("Ana", "")), "Ana <>");
}

TEST(Rules, TextHelpers) {
  using namespace vrem::shared::text;
  EXPECT_EQ(trim_unicode("\xC2\xA0\t a b \xE2\x80\x83\n"), "a b");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is no White_Space
  // A byte that is not valid UTF-8 is kept as content, and the space after it is still trimmed.
  EXPECT_EQ(trim_unicode("\xFF "), "\xFF");
  EXPECT_EQ(trim_unicode("   "), "");
  // Lower case can change the length: İ becomes two code points, an i and a combining dot.
  EXPECT_EQ(to_lower("ÁRVORE İ ẞ Σ"), "árvore i\xCC\x87 ß σ");
  EXPECT_EQ(cut_bytes("abc", 3), "abc");
  // The é takes bytes 3 and 4, so a limit of 3 would split it; the cut moves back to 2.
  EXPECT_EQ(cut_bytes("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cut_bytes("a\xF0\x9F\x98\x80z", 4), "a");
  EXPECT_EQ(cut_bytes_ellipsis(std::string(400, 'x'), 400), std::string(400, 'x'));
  // The ellipsis comes on top of the limit: 400 bytes are kept and 3 are added, 403 in all.
  EXPECT_EQ(cut_bytes_ellipsis(std::string(401, 'x'), 400), std::string(400, 'x') + "\xE2\x80\xA6");
  // 399 + 2 = 401 bytes is over the limit, and cutting at 400 would split the é, so 399 remain
  // before the ellipsis.
  EXPECT_EQ(cut_bytes_ellipsis(std::string(399, 'x') + "\xC3\xA9", 400), std::string(399, 'x') + "\xE2\x80\xA6");
}

TEST(Rules, CliAgentTable) {
  namespace ca = vrem::shared::cli_agent;
  using ca::all;
  auto cli_agent = [](std::string_view id) { return ca::cli_agent(id); };
  std::vector<std::string_view> ids;
  for (const auto& a : all()) ids.push_back(a.id);
  // Pins the order of the table as well as its contents.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"claude_code", "codex", "copilot", "gemini", "antigravity"}));
  for (auto id : ids) EXPECT_EQ(cli_agent(id)->id, id);
  // An unknown id gives a null pointer. Case and the underscore both matter.
  for (auto id : {"", "ollama", "openai_api", "CODEX", "claude-code", "Codex"}) EXPECT_EQ(cli_agent(id), nullptr) << id;
  for (const auto& a : all()) {
    EXPECT_EQ(a.needs_mcp, a.id != "copilot") << a.id;
    // claude_code has neither argument list, so code that dereferences one must check for it
    // first.
    EXPECT_EQ(a.text_args.has_value(), a.id != "claude_code") << a.id;
    EXPECT_EQ(a.chat_args.has_value(), a.id != "claude_code") << a.id;
    EXPECT_TRUE(a.docs_url.starts_with("https://")) << a.id;
    EXPECT_NE(a.description.find(" \xE2\x80\x94 "), std::string_view::npos);
  }
  const auto* codex = cli_agent("codex");
  // ASSERT, because the lines below index up to 52, the last of the 53 entries.
  ASSERT_EQ(codex->text_args->size(), 53u);
  EXPECT_EQ((*codex->text_args)[48], "agents.enabled=false");
  EXPECT_EQ((*codex->text_args)[50], "web_search=\"disabled\"");
  // Counts the inner quotes: 11 characters for web_search= and 10 for the quoted word. They are
  // part of the argument.
  EXPECT_EQ((*codex->text_args)[50].size(), 21u);
  EXPECT_EQ(codex->text_args->back(), "{out}");
  // The last two entries belong together: -o takes {out} as its value.
  EXPECT_EQ((*codex->text_args)[51], "-o");
  // A text run offers no tool: every tool family the release adds is off.
  std::vector<std::string_view> disabled;
  // Stops one short of the end, so that looking at the entry after a flag stays within the list.
  for (std::size_t i = 0; i + 1 < codex->text_args->size(); ++i)
    if ((*codex->text_args)[i] == "--disable") disabled.push_back((*codex->text_args)[i + 1]);
  for (std::string_view f : {"shell_tool", "unified_exec", "view_image", "code_mode", "multi_agent",
                             "agent_message_board", "default_mode_request_user_input", "model_catalog_lookup"})
    EXPECT_NE(std::find(disabled.begin(), disabled.end(), f), disabled.end()) << f;
  ASSERT_EQ(codex->chat_args->size(), 11u);
  EXPECT_EQ(codex->chat_args->back(), "{out}");
  EXPECT_FALSE(codex->text_prompt_flag);
  EXPECT_EQ(codex->models.size(), 7u);
  EXPECT_EQ(codex->models[0].first, "gpt-6.1-sol");
  // Of the agents that have argument lists, codex is the one with an {out} entry; these three must
  // not contain it.
  for (auto id : {"copilot", "gemini", "antigravity"}) {
    const auto* a = cli_agent(id);
    for (auto arg : *a->text_args) EXPECT_NE(arg, "{out}");
    for (auto arg : *a->chat_args) EXPECT_NE(arg, "{out}");
  }
  EXPECT_EQ(cli_agent("gemini")->chat_args->size(), 8u);
  EXPECT_EQ(cli_agent("gemini")->chat_args->back(), "vrem-api");
  EXPECT_EQ(cli_agent("antigravity")->chat_prompt_flag, "--print");
  EXPECT_EQ(cli_agent("antigravity")->executable, "agy");
  // The variable is kept as literal text, unexpanded, with single backslashes once C++ has read
  // the escapes.
  EXPECT_EQ(cli_agent("antigravity")->bin_dir_windows, "$env:LOCALAPPDATA\\agy\\bin");
  EXPECT_EQ(cli_agent("claude_code")->models[0].second, "Fable 5");
  // Just the start and the end of each install command are fixed: it fetches over https and pipes
  // into the platform's shell.
  EXPECT_TRUE(cli_agent("claude_code")->install_unix.starts_with("curl -fsSL https://"));
  EXPECT_TRUE(cli_agent("claude_code")->install_unix.ends_with(" | bash"));
  EXPECT_TRUE(cli_agent("antigravity")->install_windows.starts_with("irm https://"));
  EXPECT_TRUE(cli_agent("antigravity")->install_windows.ends_with(" | iex"));
}

}  // namespace
