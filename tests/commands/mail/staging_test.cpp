// Staging attachments through the router: picked files, forwarded parts.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "commands/mail/send.hpp"
#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"

namespace vrem::commands {
namespace {

using shared::mail::OutgoingAttachment;
namespace outbox = vrem::mail::outbox;

// Stages attachments by command name through the running application, then looks into the outbox
// that MailState holds to see what was kept for each one. A test queues a dialog answer or builds
// JSON arguments, env.text() runs the command, staged() parses the reply, and the ids found there
// go to outbox.resolve() or mail::outgoing_files(). SetUp() must have started the application
// before state() or a command is used. Each test has its own application fixture and folder of
// files, so no test relies on what another one staged.
class MailStaging : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.start()); }
  mail::MailState& state() { return env.app().state<mail::MailState>(); }
  // A reply that does not parse, such as an "ERR: ..." text, is recorded as a failure and becomes
  // an empty list. The callers assert the size next, which stops them before they index into it.
  std::vector<OutgoingAttachment> staged(const std::string& reply) {
    auto r = shared::from_json_text<std::vector<OutgoingAttachment>>(reply);
    EXPECT_TRUE(r) << reply;
    return r ? *r : std::vector<OutgoingAttachment>{};
  }
  test::ErpApp env;
  test::TempDir files{"pick"};
};

TEST_F(MailStaging, CancelStagesNothingAndTheDialogAllowsSeveralFiles) {
  // Here no answer was queued for the dialog, and below the answer is an explicit "nothing
  // chosen"; both give an empty list, not an error.
  EXPECT_EQ(env.text("mail_pick_attachments"), "[]");
  env.dialogs().answer_open(std::nullopt);
  EXPECT_EQ(env.text("mail_pick_attachments"), "[]");
  auto seen = env.dialogs().open_dialogs();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].multiple);
  EXPECT_TRUE(seen[0].title.empty());
  EXPECT_TRUE(seen[0].filters.empty());
}

TEST_F(MailStaging, PickedFilesInOrderEachTimeWithANewId) {
  auto a = files.write("relatório.pdf", "12345");
  auto b = files.write("dir with space/foto.jpg", "xy");
  // The same path twice must give two entries with different ids. The third choice is a file URL
  // whose %20 has to be decoded before it names the file in "dir with space".
  env.dialogs().answer_open(std::vector<std::string>{a.string(), a.string(), "file://" + files.path().string() +
                                                                                 "/dir%20with%20space/foto.jpg"});
  auto got = staged(env.text("mail_pick_attachments"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].filename, "relatório.pdf");
  EXPECT_EQ(got[0].size, 5u);
  EXPECT_EQ(got[1].filename, "relatório.pdf");
  EXPECT_NE(got[0].id, got[1].id);
  EXPECT_EQ(got[2].filename, "foto.jpg");
  EXPECT_EQ(got[2].size, 2u);

  // Asked in another order than staged: the photo, staged last, must come back first, so the
  // result follows the ids given.
  auto pending = state().outbox.resolve({got[2].id, got[0].id});
  ASSERT_TRUE(pending) << pending.error();
  // A picked file is held as its path; std::get throws, and so fails the test, if the source is of
  // another kind.
  EXPECT_EQ(std::get<std::filesystem::path>((*pending)[0].source), b);
  EXPECT_EQ((*pending)[0].mime, "image/jpeg");
  EXPECT_EQ((*pending)[1].mime, "application/pdf");
}

// More staged files than the process may have open at once: each file is
// closed before the next one is opened, and the files come in the ids' order.
TEST_F(MailStaging, MoreFilesThanTheDescriptorLimitAreSentInOrder) {
  constexpr int kFiles = 200;
  std::vector<std::string> paths;
  // Each file holds its own number, so "f17.txt" contains "17" and a swap shows in the name or in
  // the bytes.
  for (int i = 0; i < kFiles; ++i) paths.push_back(files.write("f" + std::to_string(i) + ".txt", std::to_string(i)).string());
  env.dialogs().answer_open(paths);
  auto got = staged(env.text("mail_pick_attachments"));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFiles));
  std::vector<std::string> ids;
  for (const auto& a : got) ids.push_back(a.id);

  // The count includes the descriptor the iterator itself has open on the directory.
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit alone is lowered. The hard one stays as it was, which lets an ordinary process
  // raise the soft one again afterwards.
  rlimit lowered = before;
  lowered.rlim_cur = open_now + 64;  // room for the runtime, far from the number of files
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The result is kept and checked after the old limit is back: an assertion that returned in
  // between would leave the whole process with the low one.
  auto out = platform::block_on(mail::outgoing_files(state(), ids));
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ((*out)[i].name, "f" + std::to_string(i) + ".txt");
    EXPECT_EQ((*out)[i].bytes, std::to_string(i));
  }
}

TEST_F(MailStaging, TheFirstBadEntryFailsTheWholePick) {
  auto a = files.write("a.txt", "a");
  auto folder = files.make_dir("pasta");
  struct Case {
    std::vector<std::string> chosen;
    std::string want;
  };
  // In the first three cases a good file comes before the bad one, yet the reply is the error text
  // alone, with no partial list.
  const Case cases[] = {
      {{a.string(), folder.string()}, "ERR: " + folder.string() + " não é um arquivo."},
      {{a.string(), (files.path() / "gone.txt").string()},
       "ERR: Não consegui ler " + (files.path() / "gone.txt").string() + ": No such file or directory"},
      {{a.string(), "file://server/share/a.txt"}, "ERR: Caminho inválido: URL is not a valid path"},
      {{"https://example.com/a.txt"}, "ERR: Caminho inválido: URL is not a valid path"},
  };
  for (const auto& c : cases) {
    env.dialogs().answer_open(c.chosen);
    EXPECT_EQ(env.text("mail_pick_attachments"), c.want);
  }
}

TEST_F(MailStaging, ForwardedPartsAreStagedAsDescribedWithoutAnyServer) {
  // No such account exists, so the reply can rest on these arguments alone. A blank mime is
  // replaced by one derived from the name (nota.pdf gives application/pdf), while a given one is
  // kept even for a .bin file.
  nlohmann::json args = {{"accountId", "no-such-account"},
                         {"folder", "Caixa/Antiga"},
                         {"uidvalidity", 7},
                         {"uid", 42},
                         {"attachments",
                          {{{"index", 3}, {"filename", "nota.pdf"}, {"mime", "  "}, {"size", 1000}},
                           {{"index", 99}, {"filename", "x.bin"}, {"mime", "text/x-custom"}, {"size", 5}}}}};
  auto got = staged(env.text("mail_forward_attachments", args.dump()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].filename, "nota.pdf");
  EXPECT_EQ(got[0].size, 1000u);
  EXPECT_EQ(got[1].filename, "x.bin");
  auto pending = state().outbox.resolve({got[0].id, got[1].id});
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ((*pending)[0].mime, "application/pdf");
  // What is staged is a reference to the part in the original message: account, folder,
  // uidvalidity 7, uid 42 and index 3.
  EXPECT_EQ(std::get<outbox::Original>((*pending)[0].source),
            (outbox::Original{"no-such-account", "Caixa/Antiga", 7, 42, 3}));
  EXPECT_EQ((*pending)[1].mime, "text/x-custom");
  EXPECT_EQ(std::get<outbox::Original>((*pending)[1].source).part_index, 99u);

  args["attachments"] = nlohmann::json::array();
  EXPECT_EQ(env.text("mail_forward_attachments", args.dump()), "[]");
  // The attachment list is still empty here: a missing argument is an error even when there is
  // nothing to stage.
  args.erase("uid");
  EXPECT_TRUE(env.text("mail_forward_attachments", args.dump()).starts_with("ERR: invalid args `uid`"));
}

}  // namespace
}  // namespace vrem::commands
