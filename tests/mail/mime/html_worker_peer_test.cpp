// The HTML parser's worker against a real IMAP session: a worker started
// while the client is logged in to Dovecot holds none of the client's
// sockets, so dropping the session ends it on the server.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "mail/imap/login.hpp"
#include "mail/mime/html_tree.hpp"
#include "platform/runtime.hpp"
#include "support/eventually.hpp"
#include "support/peers.hpp"
#include "worker_procs.hpp"

namespace {

namespace fs = std::filesystem;
namespace imap = vrem::mail::imap;
namespace html = vrem::mail::html;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailSecurity;
using vrem::test::DovecotPeer;
using vrem::test::shared_peer;

// The live worker processes of this process.
std::vector<pid_t> workers() { return vrem::test::workers_of(::getpid()); }

TEST(HtmlWorkerDovecot, WorkerHoldsNoSessionSocket) {
  auto& peer = shared_peer<DovecotPeer>();
  peer.add_user({"wendy", "secret-w"});
  MailAccount a;
  a.id = "wendy";
  a.username = "wendy";
  a.imap = {peer.plain_host(), peer.plain_port(), MailSecurity::Plain};
  auto session = vrem::platform::block_on(imap::login_once(a, vrem::mail::auth::PasswordCredential{"secret-w"}));
  ASSERT_TRUE(session) << session.error().text() << "\n" << peer.log();
  ASSERT_TRUE(vrem::test::eventually([&] { return peer.connections("wendy") == 1; }));

  // One spare, and no spare nor fork server from before the session: the
  // fork server is started again when a document comes after a program
  // change, which this forces.
  html::WorkerLimits one = html::worker_limits();
  one.spares = 1;
  html::set_worker_limits(one);
  html::set_worker_program("");
  html::prestart();
  auto started = workers();
  ASSERT_EQ(started.size(), 1u);
  auto servers = vrem::test::fork_servers_of(::getpid());
  ASSERT_EQ(servers.size(), 1u);
  // Its own sockets to this process: the worker's at 3, the server's orders
  // at 3 and 4.
  for (auto [pid, own] : {std::pair{started.front(), 3}, std::pair{servers.front(), 4}}) {
    fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& e : fs::directory_iterator(fds)) {
      int n = std::stoi(e.path().filename().string());
      std::string target = fs::read_symlink(e.path()).string();
      if (n >= 3 && n <= own) continue;
      EXPECT_FALSE(target.starts_with("socket:")) << "process " << pid << ", descriptor " << n << ": " << target;
    }
  }

  session = std::unexpected(vrem::mail::MailError{});  // drops the connection
  EXPECT_TRUE(vrem::test::eventually([&] { return peer.connections("wendy") == 0; }, std::chrono::seconds(30)))
      << "the server still holds the dropped session";
  EXPECT_EQ(workers(), started) << "the spare is still there";
}

}  // namespace
