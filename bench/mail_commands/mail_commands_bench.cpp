// The mail commands through the router against Dovecot on loopback, each
// beside the work it wraps:
//   - mail_list_messages of 200 through the router (JSON reply included)
//     against the command's own body on the same session cache and cache;
//   - mail_check_new over 10 accounts, one new message each, against the
//     same pass over 1 account;
//   - mail_save_attachment of a 20 MB attachment against fetch_raw,
//     attachment_bytes and one write of the bytes; and the save's peak RSS,
//     measured first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "commands/mail/folders.hpp"
#include "commands/mail/state.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/imap/login.hpp"
#include "mail/imap/ops.hpp"
#include "mail/mime/parse.hpp"
#include "mail/service/service.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "shared/encoding.hpp"
#include "support/memory.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace shell = vrem::platform::shell;
namespace imap = vrem::mail::imap;
namespace ops = vrem::mail::ops;
using vrem::platform::block_on;
using vrem::test::status_kib;

namespace {

constexpr int kAccounts = 10;
constexpr std::size_t kAttachment = 20u << 20;

vrem::test::DovecotPeer& dovecot() { return vrem::test::shared_peer<vrem::test::DovecotPeer>(); }

// Account i logs in as "cmd" plus i, with "pw-" before that name as its password: cmd3 has
// pw-cmd3. World, side and save_by_parts each build the password by this rule and must change
// together.
std::string user_of(int i) { return "cmd" + std::to_string(i); }

// Logs in straight to Dovecot, outside the application's session cache, so that appends come from
// another client. Throws when the login fails; while World is being built, WORLD_OR_SKIP turns
// that into a skipped row.
imap::Session side(const std::string& user) {
  vrem::shared::mail::MailAccount a;
  a.id = "side";
  a.username = user;
  a.imap = {dovecot().plain_host(), dovecot().plain_port(), vrem::shared::mail::MailSecurity::Plain};
  auto s = block_on(imap::login_once(a, vrem::mail::auth::PasswordCredential{"pw-" + user}));
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

// `n` goes into both Subject and Message-ID and nothing else varies. World uses 0 to 249 and
// check_new starts at 100001, so the two ranges don't meet.
std::string message(int n) {
  return "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: m" + std::to_string(n) +
         "\r\nDate: Wed, 01 May 2024 10:00:00 +0000\r\nMessage-ID: <m" + std::to_string(n) +
         "@example.com>\r\n\r\nbody\r\n";
}

// The application as at start-up, on the headless shell whose save dialog
// always answers the same path; accounts of ten Dovecot users.
struct World {
  vrem::test::TempDir tmp{"bench-mailcmd"};
  std::unique_ptr<shell::App> app;
  std::vector<vrem::shared::mail::MailAccount> accounts;
  std::filesystem::path saved;
  std::uint32_t big_uid = 0;
  std::uint32_t big_validity = 0;
  std::size_t big_size = 0;

  World() {
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    // Data directory and keychain are replaced before assemble and run, so that start-up finds a
    // private data directory and the passwords stay in memory instead of going to the user's
    // keychain.
    vrem::platform::keychain::set_keychain(vrem::platform::keychain::make_memory());
    saved = tmp.path() / "saved.bin";
    shell::Headless::Hooks hooks;
    hooks.on_save = [path = saved.string()](const shell::SaveDialog&) { return std::optional<std::string>(path); };
    app = std::make_unique<shell::App>(std::make_unique<shell::Headless>(std::move(hooks)));
    vrem::app::assemble(*app, vrem::app::config::built_in());
    if (!app->run()) throw std::runtime_error("start-up failed");
    for (int i = 0; i < kAccounts; ++i) {
      dovecot().add_user({user_of(i), "pw-" + user_of(i)});
      // The id is sent empty, and `accounts` keeps the account parsed from the reply instead of
      // this object, so later calls use the id that the command returned.
      nlohmann::json account = {{"id", ""},
                                {"label", user_of(i)},
                                {"display_name", ""},
                                {"email", user_of(i) + "@example.com"},
                                {"username", user_of(i)},
                                {"imap", {{"host", dovecot().plain_host()}, {"port", dovecot().plain_port()}, {"security", "plain"}}},
                                {"smtp", {{"host", "127.0.0.1"}, {"port", 1}, {"security", "plain"}}},
                                {"signature", ""},
                                {"auth", "password"},
                                {"notify", true}};
      auto r = call("mail_save_account",
                    nlohmann::json{{"input", {{"account", account}, {"password", "pw-" + user_of(i)}}}}.dump());
      if (!r) throw std::runtime_error(r.error());
      auto a = vrem::shared::from_json_text<vrem::shared::mail::MailAccount>(r->data);
      accounts.push_back(*a);
    }
    // 250 messages for the pages; the 20 MB attachment in a folder of its own.
    auto s = side(user_of(0));
    for (int i = 0; i < 250; ++i)
      if (!block_on(ops::append(s, "INBOX", "", message(i)))) throw std::runtime_error("append");
    std::string bytes(kAttachment, '\0');
    // A fixed pattern that isn't constant: i = 0, 1, 2, 3 give 0, 16, 32, 49, cut to eight bits.
    // It repeats after 2,048 bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    std::string b64 = vrem::shared::encoding::base64_encode(bytes), wrapped;
    wrapped.reserve(b64.size() + b64.size() / 38);
    // append stops at the end of `b64` by itself: 27,962,028 characters make 367,922 lines, the
    // last one of 32. Its CRLF also puts the closing "--b--" on a line of its own.
    for (std::size_t i = 0; i < b64.size(); i += 76) wrapped.append(b64, i, 76).append("\r\n");
    std::string raw = "From: a@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
                      "--b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
                      "Content-Disposition: attachment; filename=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                      wrapped + "--b--\r\n";
    big_size = raw.size();
    dovecot().create_mailbox(user_of(0), "Big");
    if (!block_on(ops::append(s, "Big", "", raw))) throw std::runtime_error("append big");
    // The folder must be open before the search, which runs in the selected mailbox. "Big" holds a
    // single message, so the last UID found is its own. A value whose lookup fails stays 0.
    auto box = block_on(s.examine("Big"));
    big_validity = box && box->uidvalidity ? *box->uidvalidity : 0;
    auto uids = block_on(s.uid_search("ALL"));
    big_uid = uids && !uids->empty() ? uids->back() : 0;
  }

  // Turns the router's asynchronous reply into a blocking call. The responder has to be called
  // exactly once: a second set_value throws, and without a first one get() keeps waiting, since
  // this frame itself still holds the promise.
  vrem::Result<shell::Body> call(std::string name, std::string payload) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto answer = promise->get_future();
    shell::Call c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.respond = shell::Responder([promise](shell::Reply r) { promise->set_value(std::move(r)); });
    app->dispatch(std::move(c));
    return answer.get();
  }
  vrem::commands::mail::MailState& mail() { return app->state<vrem::commands::mail::MailState>(); }
};

// Built by the first row that asks, then shared. If the constructor throws, the static stays
// unbuilt and the next row tries again from the start.
World& world() {
  static World w;
  return w;
}

// A macro because its `return` must leave the benchmark function itself. It expects a parameter
// named `state` and leaves `w` pointing at the shared World.
#define WORLD_OR_SKIP()                 \
  World* w = nullptr;                   \
  try {                                 \
    w = &world();                       \
  } catch (const std::exception& e) {   \
    state.SkipWithError(e.what());      \
    return;                             \
  }

// Index 0 picks the first attachment; the text part before it in the message has no attachment
// disposition. save_by_parts must ask for the same index.
std::string save_args(const World& w) {
  return nlohmann::json{{"accountId", w.accounts[0].id},
                        {"folder", "Big"},
                        {"uidvalidity", w.big_validity},
                        {"uid", w.big_uid},
                        {"index", 0}}
      .dump();
}

// What `run` adds to the resident peak (KiB), from trimmed heaps.
template <class Fn>
long peak_added_kib(Fn&& run) {
  // The order matters: with free heap still held, the run could allocate without raising the peak,
  // and without the reset an earlier peak would be read. From 100,000 KiB before to a peak of
  // 128,000, the result is 28,000.
  vrem::test::release_free_heap();
  vrem::test::reset_peak();
  long before = status_kib("VmRSS:");
  run();
  return status_kib("VmHWM:") - before;
}

// What the account's cached session still holds once a command is done:
// the resident size with it, less the resident size once it is closed.
long session_holds_kib(World& w) {
  vrem::test::release_free_heap();
  long open = status_kib("VmRSS:");
  // The account's next command has to log in again after this, so the peak must already have been
  // taken.
  w.mail().sessions.invalidate(w.accounts[0].id);
  vrem::test::release_free_heap();
  return open - status_kib("VmRSS:");
}

// The save's peak, measured once and first: the heaps of the runtime's
// threads still hold nothing of earlier large blocks, which a later save
// would reuse without raising the resident size.
void BM_SaveAttachment20MB_Peak(benchmark::State& state) {
  WORLD_OR_SKIP();
  auto args = save_args(*w);
  long added = 0, held = 0;
  for (auto _ : state) {
    // The lambda can't leave the benchmark, so the error is carried out in `failed`. A Status is
    // true on success, which is why `!failed` below means that the save went wrong.
    vrem::Status failed;
    added = peak_added_kib([&] {
      if (auto r = w->call("mail_save_attachment", args); !r) failed = vrem::fail(r.error());
    });
    held = session_holds_kib(*w);
    if (!failed) {
      state.SkipWithError(failed.error().c_str());
      break;
    }
  }
  state.counters["attachment_MB"] = static_cast<double>(kAttachment) / (1 << 20);
  state.counters["message_MB"] = static_cast<double>(w->big_size) / (1 << 20);
  state.counters["peak_added_MB"] = static_cast<double>(added) / 1024;
  state.counters["session_holds_MB"] = static_cast<double>(held) / 1024;
  state.counters["process_peak_MB"] = static_cast<double>(status_kib("VmHWM:")) / 1024;
}
// Rows run in the order they are registered, so this one must stay above the others. One
// iteration, and Repetitions(1) in place of a command-line repeat count, keep a second save from
// being measured on used heaps.
BENCHMARK(BM_SaveAttachment20MB_Peak)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

void BM_ListMessages200_Router(benchmark::State& state) {
  WORLD_OR_SKIP();
  std::string args =
      nlohmann::json{{"accountId", w->accounts[0].id}, {"folder", "INBOX"}, {"offset", 0}, {"limit", 200}}.dump();
  for (auto _ : state) {
    auto r = w->call("mail_list_messages", args);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data);
  }
}
// Real time, since the work happens on the runtime's threads and in the server while this thread
// waits; its own CPU time would show almost none of it.
BENCHMARK(BM_ListMessages200_Router)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ListMessages200_Body(benchmark::State& state) {
  WORLD_OR_SKIP();
  auto& mail = w->mail();
  for (auto _ : state) {
    auto r = block_on(vrem::commands::mail::mail_list_messages(mail, w->accounts[0].id, "INBOX", 0, 200));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListMessages200_Body)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// One new message in each of the first `n` accounts, then one pass.
void check_new(benchmark::State& state, int n) {
  WORLD_OR_SKIP();
  std::vector<vrem::shared::mail::MailAccount> listed(w->accounts.begin(), w->accounts.begin() + n);
  if (!block_on(vrem::mail::accounts::save(listed))) {
    state.SkipWithError("account list not saved");
    return;
  }
  // One session per account, kept for the whole run. The library may call this function several
  // times, so the untimed mail_check_new below takes in what an earlier run left before the loop
  // starts.
  std::vector<imap::Session> sides;
  for (int i = 0; i < n; ++i) sides.push_back(side(user_of(i)));
  (void)w->call("mail_check_new", "{}");  // the marks of this list
  int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // `serial` runs on across accounts and iterations: with ten accounts the first pass gets
    // 100001 to 100010 and the second starts at 100011.
    for (auto& s : sides) (void)block_on(ops::append(s, "INBOX", "", message(100000 + ++serial)));
    state.ResumeTiming();
    auto r = w->call("mail_check_new", "{}");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    auto news = nlohmann::json::parse(r->data);
    // A pass that missed a message or failed on an account could be fast for the wrong reason, so
    // it ends the row instead of being counted.
    if (news["messages"].size() != static_cast<std::size_t>(n) || !news["errors"].empty()) {
      state.SkipWithError(("unexpected pass: " + r->data.substr(0, 300)).c_str());
      break;
    }
  }
  // Reached after a break as well, so the rows that follow find the full account list.
  block_on(vrem::mail::accounts::save(w->accounts));
}
void BM_CheckNew_1Account(benchmark::State& state) { check_new(state, 1); }
void BM_CheckNew_10Accounts(benchmark::State& state) { check_new(state, kAccounts); }
BENCHMARK(BM_CheckNew_1Account)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CheckNew_10Accounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SaveAttachment20MB_Router(benchmark::State& state) {
  WORLD_OR_SKIP();
  auto args = save_args(*w);
  for (auto _ : state) {
    auto r = w->call("mail_save_attachment", args);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  std::error_code ec;
  // On an error file_size returns the largest value of its type, so a missing file fails this
  // comparison just as a short one does.
  if (std::filesystem::file_size(w->saved, ec) != kAttachment) state.SkipWithError("saved file has the wrong size");
}
BENCHMARK(BM_SaveAttachment20MB_Router)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// fetch_raw, attachment_bytes and one write of the bytes.
vrem::Status save_by_parts(World& w) {
  auto& mail = w.mail();
  auto auth = vrem::mail::auth::Auth::password("pw-" + user_of(0));
  auto raw = block_on(vrem::mail::service::fetch_raw(mail.sessions, w.accounts[0], auth, "Big", w.big_validity,
                                                     w.big_uid, false, mail.service_timings));
  if (!raw) return vrem::fail(raw.error());
  auto file = vrem::mail::parse::attachment_bytes(raw->raw, 0);
  if (!file) return vrem::fail(file.error());
  auto out = w.tmp.path() / "parts.bin";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure and is not continued, which keeps this to a single system
  // call.
  bool ok = fd >= 0 && ::write(fd, file->bytes.data(), file->bytes.size()) == static_cast<ssize_t>(file->bytes.size());
  if (fd >= 0) ::close(fd);
  if (!ok) return vrem::fail("write failed");
  return {};
}

void BM_SaveAttachment20MB_Parts(benchmark::State& state) {
  WORLD_OR_SKIP();
  for (auto _ : state) {
    auto r = save_by_parts(*w);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SaveAttachment20MB_Parts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);


}  // namespace
