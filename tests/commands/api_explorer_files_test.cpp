// File fetches, downloads, uploads and deletion against the fake ERP's file
// store; uploads are checked byte for byte where the server receives them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/upload.hpp"
#include "commands/api_explorer.hpp"
#include "fakes/erp.hpp"
#include "fakes/erp_files.hpp"
#include "platform/runtime.hpp"
#include "support/tmpdir.hpp"

namespace vrem::test {
namespace {

using namespace std::chrono_literals;
namespace ax = commands::api_explorer;
namespace up = api::upload;

// Both conversions go by length, not by a closing NUL, so binary data passes through them whole.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// A file that cannot be opened reads as an empty string. A test that expects an empty file
// therefore has to check separately that the file exists.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------- multipart body

TEST(MultipartBody, LayoutByteForByte) {
  auto body = up::multipart_body("B", "a.txt", "text/plain", bytes_of("hi"));
  EXPECT_EQ(text_of(body),
            "--B\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            "hi\r\n"
            "--B--\r\n");

  // An empty type and an empty file keep the full layout: the Content-Type line is still there,
  // and so are the blank line after the headers and the line break after the data.
  auto empty = up::multipart_body("B", "e", "", {});
  EXPECT_EQ(text_of(empty),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e\"\r\nContent-Type: \r\n\r\n\r\n--B--\r\n");

  std::vector<std::uint8_t> binary{0, 13, 10, 255, '"'};
  auto raw = up::multipart_body("B", "x", "y", binary);
  // The data sits right before this 9-byte ending, so counting back 9 + 5 bytes from the end finds
  // the five bytes, among them NUL, CR, LF and a quote, without depending on the length of the
  // headers.
  std::string tail = "\r\n--B--\r\n";
  EXPECT_EQ(text_of(raw).substr(raw.size() - tail.size() - binary.size(), binary.size()), text_of(binary));
}

// A quote would end the file name early and a line break would start a new header, so these are
// the characters that change. CR and LF become one space each, hence two spaces for "\r\n". A
// "%41" already in the name stays as it is, as do backslashes and accented letters.
TEST(MultipartBody, FileNameEscaping) {
  struct Case {
    std::string name, written;
  } cases[] = {
      {"say \"hi\".txt", "say %22hi%22.txt"},
      {"two\r\nlines", "two  lines"},
      {"a\nb\rc", "a b c"},
      {"back\\slash é%41.pdf", "back\\slash é%41.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(up::escape_file_name(c.name), c.written) << c.name;
}

TEST(MultipartBody, BoundaryChangesOnlyWhenTheFileHoldsIt) {
  EXPECT_EQ(up::boundary_for("plain file"), up::kBoundary);
  // MIME allows a boundary of at most 70 characters.
  EXPECT_EQ(up::kBoundary.size(), 37u);
  std::string hostile = "x\r\n--" + std::string(up::kBoundary) + "--\r\n";
  std::string b = up::boundary_for(hostile);
  EXPECT_NE(b, up::kBoundary);
  // The replacement must be missing from the file as well, or the data could still end the part
  // early.
  EXPECT_EQ(hostile.find(b), std::string::npos);
}

// Encoding works on UTF-8 bytes, so "ç" becomes the two groups %C3%A7. Dots are left alone inside
// a longer segment such as "a-b_c.d~e", but a segment that is exactly "." or ".." has them
// encoded, because a path gives those two a meaning of their own.
TEST(PathSegment, EncodesEverythingButUnreserved) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"64b0aa01", "64b0aa01"}, {"a-b_c.d~e", "a-b_c.d~e"}, {"a/b", "a%2Fb"}, {"..", "%2E%2E"},
      {".", "%2E"},             {"x?y#z", "x%3Fy%23z"},     {"ç %", "%C3%A7%20%25"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(up::path_segment(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- fetch and download

class Files : public ::testing::Test {
 protected:
  // Signs the client in and sets a locale. The locale is there so that tests can show that file
  // requests do not send Accept-Language.
  Files() : files(erp.http()) {
    platform::block_on(client.set_jwt(std::string("tok-ana-acme")));
    platform::block_on(client.set_locale(std::string("pt-BR")));
  }
  // The new client is built from the address alone; the constructor's token and locale calls are
  // not repeated for it.
  void set_base(std::string b) { client = api::RestClient(std::move(b)); }

  Result<std::string> fetch(std::string url) { return platform::block_on(ax::fetch_api_bytes(client, std::move(url))); }
  // On success the result is the number of bytes written, on failure the text of the error.
  Result<std::uint64_t> download(std::string url, std::string path) {
    return platform::block_on(ax::download_file_to_path(client, std::move(url), std::move(path)));
  }
  // An absent `type` and an empty one are different inputs: the first gets a default content type,
  // the second is sent empty.
  Result<ax::CollectionUploadResponse> to_collection(std::string coll, std::string name,
                                                     std::optional<std::string> type, std::string data) {
    ax::FileArgs f{std::move(name), std::move(type), bytes_of(data)};
    return platform::block_on(ax::upload_collection_file(client, std::move(coll), std::move(f)));
  }
  Result<ax::EntityUploadResponse> to_entity(std::string coll, std::string doc, std::string key, std::string name,
                                             std::optional<std::string> type, std::string data) {
    ax::FileArgs f{std::move(name), std::move(type), bytes_of(data)};
    return platform::block_on(
        ax::upload_entity_file(client, std::move(coll), std::move(doc), std::move(key), std::move(f)));
  }
  Status remove(std::string coll, std::string doc, std::string key) {
    return platform::block_on(ax::delete_file_from_entity(client, std::move(coll), std::move(doc), std::move(key)));
  }

  // The server comes first because `files` is attached to it and `client` takes its address;
  // members are destroyed in reverse, so the server also goes last.
  FakeErp erp;
  FakeFileStore files;
  api::RestClient client{erp.url()};
  TempDir tmp{"files"};
};

TEST(FetchTarget, Addresses) {
  struct Case {
    std::string base, url, target;
  } cases[] = {
      {"http://erp/api/", "/f/1", "http://erp/api/f/1"},
      {"http://erp/api", "f/1", "http://erp/api/f/1"},
      {"http://erp/api", "//f", "http://erp/api//f"},
      {"http://erp/api", "", "http://erp/api/"},
      {"http://erp/api", "https://cdn.example/x", "https://cdn.example/x"},
      {"http://erp/api", "HTTPS://cdn.example/x", "http://erp/api/HTTPS://cdn.example/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ax::fetch_target(c.base, c.url), c.target) << c.url;
}

TEST_F(Files, FetchSignsOnlyRequestsToTheBaseOrigin) {
  // The length is given because the data begins with a NUL, at which a plain C string would end.
  std::string data("\x00\x01\xff binary\r\n", 12);
  files.put("/files/f1", data);

  auto r = fetch("/files/f1");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, data);
  auto got = erp.requests().back();
  EXPECT_EQ(got.header("Authorization"), "Bearer tok-ana-acme");
  // The fixture did set a locale, so its absence here is the fetch's own doing.
  EXPECT_FALSE(got.header("Accept-Language"));
  EXPECT_FALSE(got.header("Content-Type"));
  EXPECT_EQ(got.header("Accept"), "*/*");

  // The same server under an absolute address of its own origin, then under
  // another host name (a different origin).
  r = fetch(erp.url("/files/f1"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(erp.requests().back().header("Authorization"), "Bearer tok-ana-acme");
  // "localhost" reaches the same server, but the origin is compared by its written host. The file
  // is still served, only without the token, which must not go to foreign hosts.
  r = fetch("http://localhost:" + std::to_string(erp.http().port()) + "/files/f1");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(erp.requests().back().header("Authorization"));
}

TEST_F(Files, FetchFailures) {
  erp.script("/gone", Reply::text("não existe", "text/plain", 404));
  auto r = fetch("gone");
  ASSERT_FALSE(r.has_value());
  // An error status turns into the code, a dash and the body's text. The address "gone" has no
  // leading slash, yet it reaches the path scripted as "/gone".
  EXPECT_EQ(r.error(), "404 — não existe");

  files.put("/empty", "");
  r = fetch("/empty");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");

  // The head arrives and the body breaks off, which is reported as "Read failed". A connection
  // that never opens, as with port 1 below, is "Request failed".
  Reply cut = Reply::text(std::string(1000, 'x'));
  cut.drop = Reply::Drop::after_head;
  erp.script("/cut", cut);
  r = fetch("/cut");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Read failed: ")) << r.error();

  set_base("http://127.0.0.1:1");
  r = fetch("/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
}

TEST_F(Files, DownloadWritesTheBytesToThePath) {
  std::string data(70000, '\0');
  // 7 is odd, so i * 7 cut to one byte runs through all 256 values before it repeats. NUL, CR and
  // LF are thus among the bytes that must arrive unchanged.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  files.put("/files/big", data);
  auto path = tmp.path() / "out.bin";
  {
    // The target already exists, so the download has to replace its content and not add to it.
    std::ofstream old(path);
    old << "an older and longer content that must go away entirely.................................";
  }
  auto n = download("/files/big", path.string());
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(slurp(path), data);

  // An empty file is a success with a count of 0, and it is still created on disk.
  files.put("/files/empty", "");
  n = download("/files/empty", (tmp.path() / "empty.bin").string());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "empty.bin"));
}

TEST_F(Files, DownloadFailuresLeaveThePathAlone) {
  auto path = tmp.path() / "keep.txt";
  { std::ofstream(path) << "keep me"; }
  erp.script("/nope", Reply::text("nada", "text/plain", 404));
  auto n = download("/nope", path.string());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "404 — nada");
  // The error body "nada" must not end up in the file, nor may the file be emptied before the
  // status is known.
  EXPECT_EQ(slurp(path), "keep me");

  files.put("/files/f", "data");
  auto missing = tmp.path() / "no-such-folder" / "f.bin";
  n = download("/files/f", missing.string());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "Write failed: No such file or directory (os error 2)");
  // The download does not create missing folders on its way to the target.
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST_F(Files, ADownloadReplacesItsTargetOnlyWhenComplete) {
  const std::string old_report(100 * 1024, 'o');
  std::string big(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  files.put("/files/report", big);
  Reply cut = Reply::text(std::string(200000, 'c'), "application/pdf");
  // The server announces 200000 bytes and drops the connection after the head, so the client knows
  // that the file is incomplete.
  cut.drop = Reply::Drop::after_head;
  erp.script("/files/cut", cut);
  auto report = tmp.path() / "report.pdf";
  auto write_old = [&] {
    // The temporary stream is closed at the end of this statement, so the whole old report is on
    // disk before its permissions are set.
    std::ofstream(report, std::ios::binary | std::ios::trunc) << old_report;
    std::filesystem::permissions(report, std::filesystem::perms(0640));
  };
  // Any partial file left beside the report would show up here as a second name.
  auto folder_holds_only_the_report = [&] {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    return names == std::vector<std::string>{"report.pdf"};
  };

  // The disk fills up halfway (a file size limit makes the write fail the
  // way a full file system does).
  write_old();
  {
    struct sigaction ignore {}, before {};
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the download can report.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &before);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The limit of 1 MiB lies below the 4 MiB file, so writing starts well and fails on the way.
    // Only the soft limit is lowered; the hard one stays, which is what allows the old value to be
    // restored afterwards.
    small.rlim_cur = 1024 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto n = download("/files/report", report.string());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &before, nullptr);
    // The limit and the signal handler are restored before this first assertion, because a failing
    // ASSERT leaves the test at once and would keep them in force for the tests that follow.
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), "Write failed: File too large (os error 27)");
  }
  EXPECT_EQ(slurp(report), old_report);
  EXPECT_TRUE(folder_holds_only_the_report());

  // The transfer breaks off.
  auto n = download("/files/cut", report.string());
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().starts_with("Read failed: ")) << n.error();
  EXPECT_EQ(slurp(report), old_report);
  EXPECT_TRUE(folder_holds_only_the_report());

  // A missing folder and a folder as the target are refused before anything
  // is fetched.
  std::size_t asked = erp.http().request_count();
  // Counting requests shows that the target is checked before the network is used: the number must
  // be the same after both refused downloads.
  n = download("/files/report", (tmp.path() / "missing" / "report.pdf").string());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "Write failed: No such file or directory (os error 2)");
  n = download("/files/report", tmp.path().string());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "Write failed: Is a directory (os error 21)");
  EXPECT_EQ(erp.http().request_count(), asked);
  EXPECT_TRUE(folder_holds_only_the_report());

  // A complete download replaces the report and keeps its permissions.
  n = download("/files/report", report.string());
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(slurp(report), big);
  // `write_old` set 0640 on the old file, so a replacement written under a new name needs these
  // permissions carried over.
  EXPECT_EQ(std::filesystem::status(report).permissions(), std::filesystem::perms(0640));
  EXPECT_TRUE(folder_holds_only_the_report());
}

// ---------------------------------------------------------------- uploads

TEST_F(Files, CollectionUploadArrivesByteForByte) {
  files.serve_collection("kanban-cards");
  // The explicit length keeps what follows the inner NUL. 14 takes in the literal's closing NUL as
  // well, so the data also ends in a NUL.
  std::string data("PNG\x00\r\n\x1a\n rest", 14);
  auto r = to_collection("kanban-cards", " say \"hi\".png ", "image/png", data);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->file_id.size(), 24u);

  auto uploads = files.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& got = uploads[0].request;
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/kanban-cards/gridfs");
  // `header_all` returns each value sent under the name, so a header sent twice would fail the
  // comparison as well.
  EXPECT_EQ(got.header_all("Content-Type"),
            (std::vector<std::string>{"multipart/form-data; boundary=----JndiSpunxjCgmszfbp6NJ5LHbcGdEa8kL"}));
  EXPECT_EQ(got.header_all("Content-Length"), (std::vector<std::string>{std::to_string(got.body.size())}));
  EXPECT_EQ(got.header("Authorization"), "Bearer tok-ana-acme");
  EXPECT_FALSE(got.header("Accept-Language"));
  // The name is sent with its outer spaces; they are neither trimmed nor refused. The quotes
  // arrive as %22 in the part below, since the fake does not decode them.
  EXPECT_EQ(got.body, text_of(up::multipart_body(up::kBoundary, " say \"hi\".png ", "image/png", bytes_of(data))));
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].filename, " say %22hi%22.png ");
  EXPECT_EQ(uploads[0].parts[0].content_type, "image/png");
  EXPECT_EQ(uploads[0].parts[0].data, data);
}

TEST_F(Files, CollectionUploadChecksItsInputsFirst) {
  struct Case {
    std::string collection, name;
    std::optional<std::string> type;
    std::string error;
  } cases[] = {
      {"", "a.txt", std::nullopt, "Coleção inválida para enviar o arquivo."},
      {"kanban cards", "a.txt", std::nullopt, "Coleção inválida para enviar o arquivo."},
      {"a/b", "a.txt", std::nullopt, "Coleção inválida para enviar o arquivo."},
      {"cartões", "a.txt", std::nullopt, "Coleção inválida para enviar o arquivo."},
      {"kanban-cards", "   ", std::nullopt, "Nome ou tipo do arquivo inválido."},
      {"kanban-cards", "", std::nullopt, "Nome ou tipo do arquivo inválido."},
      {"kanban-cards", "a.txt", std::string("text/plain\r\nX-Evil: 1"), "Nome ou tipo do arquivo inválido."},
  };
  // A collection name becomes part of the path, so spaces, slashes and accented letters are
  // refused. A name of blanks alone counts as missing, and a line break in the type is refused
  // because it would add a header to the part.
  for (const auto& c : cases) {
    auto r = to_collection(c.collection, c.name, c.type, "x");
    ASSERT_FALSE(r.has_value()) << c.collection << "/" << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the bad inputs reached the server.
  EXPECT_EQ(erp.requests().size(), 0u);
}

TEST_F(Files, CollectionUploadFileIdMustBe24Hex) {
  const std::string bad = "O servidor não retornou um identificador de arquivo válido.";
  struct Case {
    std::string answer;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"file_id":"64B0AA01CDEF23456789ABCD"})", std::nullopt},
      {R"({"file_id":"64b0aa01cdef23456789abcd","extra":1})", std::nullopt},
      {R"({"file_id":"64b0aa01cdef23456789abc"})", bad},
      {R"({"file_id":"64b0aa01cdef23456789abcg"})", bad},
      {R"({"file_id":""})", bad},
  };
  // The id must have exactly 24 hex digits in either case. 23 digits, a "g" in last place and an
  // empty text fail even though the server answered 201; further fields in the answer do no harm.
  for (const auto& c : cases) {
    files.serve_collection("docs", Reply::json(c.answer, 201));
    auto r = to_collection("docs", "a.txt", std::nullopt, "x");
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.answer << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.answer;
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  // A missing field is a different failure from a malformed id: the text names the field and ends
  // with the body received, so the odd answer can be seen.
  files.serve_collection("docs", Reply::json(R"({"id":"x"})"));
  auto r = to_collection("docs", "a.txt", std::nullopt, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Parse failed: missing field `file_id`")) << r.error();
  EXPECT_TRUE(r.error().ends_with(R"( — body: {"id":"x"})")) << r.error();
}

TEST_F(Files, ContentTypeDefaultAndBaseSlashes) {
  set_base(erp.url("//"));
  // Without a token the upload still goes out, just without an Authorization header.
  platform::block_on(client.set_jwt(std::nullopt));
  files.serve_collection("docs");
  ASSERT_TRUE(to_collection("docs", "a.bin", std::nullopt, "x").has_value());
  // An empty type is kept as given and yields an empty Content-Type line; only an absent type
  // becomes application/octet-stream.
  ASSERT_TRUE(to_collection("docs", "b.bin", std::string(""), "y").has_value());
  auto uploads = files.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].request.path, "/docs/gridfs");
  EXPECT_FALSE(uploads[0].request.header("Authorization"));
  EXPECT_EQ(uploads[0].parts.at(0).content_type, "application/octet-stream");
  EXPECT_NE(uploads[1].parts.at(0).headers.find("Content-Type: \r\n"), std::string::npos);
}

TEST_F(Files, EntityUploadAndAnswers) {
  files.serve_entity("cards", "64b0aa01", "photo");
  // 300 bytes of 0xab are not valid UTF-8, so any detour through text handling would change them.
  std::string data(300, '\xab');
  auto r = to_entity("cards", "64b0aa01", "photo", "pic.jpg", "image/jpeg", data);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->key, "photo");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(files.stored("/cards/64b0aa01/gridfs/photo"), data);
  auto got = files.uploads().back().request;
  EXPECT_EQ(got.header("Authorization"), "Bearer tok-ana-acme");
  EXPECT_EQ(got.header_all("Content-Length"), (std::vector<std::string>{std::to_string(got.body.size())}));

  // The ERP's own flag and ids are passed on unread.
  files.serve_entity("cards", "c2", "doc", Reply::json(R"({"key":"other","file_id":"not-hex","ok":false})"));
  r = to_entity("cards", "c2", "doc", "d.txt", std::nullopt, "d");
  ASSERT_TRUE(r.has_value());
  // Unlike a collection upload, an entity upload accepts an id that is not hex, and `ok` set to
  // false still counts as a successful call. The caller has to look at the flag.
  EXPECT_EQ(*r, (ax::EntityUploadResponse{"other", "not-hex", false}));

  // The value of `ok` does not matter, but the field must be there.
  files.serve_entity("cards", "c3", "doc", Reply::json(R"({"key":"doc","file_id":"f"})"));
  r = to_entity("cards", "c3", "doc", "d.txt", std::nullopt, "d");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Parse failed: missing field `ok`")) << r.error();

  files.serve_entity("cards", "c4", "doc", Reply::text("Request Entity Too Large", "text/plain", 413));
  r = to_entity("cards", "c4", "doc", "d.txt", std::nullopt, "d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "413 — Request Entity Too Large");

  // A 200 with an empty body is no success either, as there is nothing to parse.
  files.serve_entity("cards", "c5", "doc", Reply::text("", "text/plain", 200));
  r = to_entity("cards", "c5", "doc", "d.txt", std::nullopt, "d");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Parse failed: ")) << r.error();
}

TEST_F(Files, IdsAreEncodedAsPathSegments) {
  // The fake is set up with the encoded path, so the upload reaches it only if the ids were
  // encoded. "..?x" keeps its dots because the segment is more than just "..".
  files.serve_entity("cards", "a%2Fb", "..%3Fx");
  auto r = to_entity("cards", "a/b", "..?x", "n", std::nullopt, "z");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(files.uploads().back().request.target, "/cards/a%2Fb/gridfs/..%3Fx");
  // Deletion has to encode the ids in the same way, or it would address a different file from the
  // one uploaded.
  EXPECT_TRUE(remove("cards", "a/b", "..?x").has_value());
  EXPECT_EQ(erp.requests().back().target, "/cards/a%2Fb/gridfs/..%3Fx");
}

TEST_F(Files, FileHoldingTheBoundaryCannotForgeParts) {
  files.serve_entity("cards", "c1", "mail");
  // The data imitates the end of its own part, a further field "owner" and the end of the body.
  // With the usual boundary the server would read these as real parts.
  std::string hostile = "first\r\n--" + std::string(up::kBoundary) +
                        "\r\nContent-Disposition: form-data; name=\"owner\"\r\n\r\nroot\r\n--" +
                        std::string(up::kBoundary) + "--\r\n";
  auto r = to_entity("cards", "c1", "mail", "m.eml", "message/rfc822", hostile);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto last = files.uploads().back();
  EXPECT_NE(last.boundary, up::kBoundary);
  // One part holding the full text shows that the imitation stayed plain data.
  ASSERT_EQ(last.parts.size(), 1u);
  EXPECT_EQ(last.parts[0].data, hostile);
}

TEST_F(Files, EntityUploadCoreOnValues) {
  files.serve_entity("cards", "c9", "eml");
  // This layer works on plain values without a client. The token differs from the fixture's, so
  // the header checked below can only come from the struct.
  up::EntityUpload u;
  u.base_url = erp.url("/");
  u.token = "tok-eva-delta";
  u.collection = "cards";
  u.doc_id = "c9";
  u.file_key = "eml";
  u.file_name = "Assunto.eml";
  u.content_type = "message/rfc822";
  u.bytes = "From: a@b\r\n\r\nbody";
  auto r = platform::block_on(up::upload_entity(std::move(u)));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(files.stored("/cards/c9/gridfs/eml"), "From: a@b\r\n\r\nbody");
  EXPECT_EQ(files.uploads().back().request.header("Authorization"), "Bearer tok-eva-delta");
  EXPECT_EQ(files.uploads().back().parts.at(0).content_type, "message/rfc822");
}

TEST_F(Files, UploadTimesOutWithoutAnswer) {
  Reply late = Reply::json("{}");
  // The answer comes after 3 s and the limit is 200 ms, so the time-out always comes first. No
  // head has arrived by then, which makes it "Request failed" and not "Read failed".
  late.head_delay = 3s;
  erp.http().on("POST", "/cards/c1/gridfs/k", late);
  up::EntityUpload u;
  u.base_url = erp.url();
  u.collection = "cards";
  u.doc_id = "c1";
  u.file_key = "k";
  u.file_name = "a";
  u.content_type = "b";
  auto r = platform::block_on(up::upload_entity(std::move(u), up::Timings{200ms}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
}

// ---------------------------------------------------------------- deletion

TEST_F(Files, DeleteAnswers) {
  files.serve_entity("cards", "c1", "photo");
  // The upload puts a file in the store, so the first deletion has something to remove.
  ASSERT_TRUE(to_entity("cards", "c1", "photo", "p", std::nullopt, "x").has_value());
  auto s = remove("cards", "c1", "photo");
  ASSERT_TRUE(s.has_value()) << s.error();
  auto got = erp.requests().back();
  EXPECT_EQ(got.method, "DELETE");
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header("Authorization"), "Bearer tok-ana-acme");
  EXPECT_FALSE(got.header("Content-Type"));
  EXPECT_FALSE(files.stored("/cards/c1/gridfs/photo"));

  // A second deletion is an error and not a silent success: the server's 404 is passed on with its
  // body.
  s = remove("cards", "c1", "photo");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), R"(404 — {"detail":"file not found"})");
}

}  // namespace
}  // namespace vrem::test
