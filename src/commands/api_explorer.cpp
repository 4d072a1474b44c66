/*
 * Sends free-form requests, fetches, downloads, uploads and deletions to the API whose base URL,
 * token and locale come from the shared client. Those values are read anew on each call, and
 * failures come back as error text in the result. The tenant lookup chains two free-form requests,
 * the second under a token taken from the first one's answer. A download checks its target, opens
 * the response, fills a temporary file piece by piece and renames it into place last. The table at
 * the end ties the commands to their router names.
 */
#include "commands/api_explorer.hpp"

#include "commands/rows.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/http.hpp"
#include "platform/limits.hpp"
#include "platform/paths.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::commands::api_explorer {

namespace http = platform::http;
using platform::diag;
using vrem::api::upload::strip_base;

namespace {

// Upper-cases by the root locale, so the result does not depend on the machine's language: under
// Turkish rules "i" would become a dotted capital and "option" would no longer be an HTTP token.
std::string unicode_upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The characters HTTP allows in a token, which is what a method name must be; spaces, separators
// such as "/" and all bytes above 0x7f are out.
bool token_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!token_char(c)) return false;
  return true;
}

// Space to "~" and tabs only.
bool visible_ascii(std::string_view s) {
  // The loop variable is unsigned so that bytes of 0x80 and up compare as greater than 0x7e; as
  // signed chars they would be negative.
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool blank(std::string_view s) { return shared::text::trim_unicode(s).empty(); }

// Measured on the steady clock, which a change of the system time does not move. The cast drops
// fractions: 1999 microseconds count as 1 ms.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The pairs come out in the map's key order, so equal maps give the same query string.
http::Pairs pairs_of(const std::map<std::string, std::string>& m) { return http::Pairs(m.begin(), m.end()); }

// The caller passes errno's value at once, before another call can overwrite it. Error 2 reads "No
// such file or directory (os error 2)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Exactly 24 hexadecimal digits, in either case; upload_collection_file accepts a file id from the
// server only in this form.
bool hex24(std::string_view id) {
  if (id.size() != 24) return false;
  for (unsigned char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The name goes into the upload URL without encoding, so anything that could change the path, such
// as "/", "?", "%" or ".", must be refused here.
bool collection_name(std::string_view c) {
  if (c.empty()) return false;
  for (unsigned char ch : c)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_'))
      return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::optional<std::uint32_t> parse_storage_warning(std::string_view v) {
  while (!v.empty() && v.back() == '%') v.remove_suffix(1);
  // Trimming comes after the percent signs are dropped, so the space in "+85 %" goes too: "+85 %"
  // becomes "+85 ", then "+85", then "85", and the answer is 85.
  v = shared::text::trim_unicode(v);
  // from_chars takes no leading plus, so one is removed by hand; a second one fails the digit
  // check below, as a minus sign does.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The digits are known to be good by now, so what fails here is a number too large for 32 bits:
  // 4294967295 is accepted, 4294967296 gives none.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}


// ---------------------------------------------------------------- free-form requests

asio::awaitable<Result<ApiResponse>> execute_api_request(const RestClient& client, RequestOptions options,
                                                         Timings timings) {
  // The base is kept apart from the joined URL because the origin check further down compares the
  // two.
  std::string base = strip_base(co_await client.base_url());
  std::string url = base + options.path;

  // The timeouts belong to the HTTP client and not to the request, so each call builds a client
  // with its own.
  http::ClientOptions copts;
  copts.timeout = timings.request;
  copts.connect_timeout = timings.request_connect;
  auto http_client = http::Client::create(copts);
  if (!http_client) co_return fail("Falha ao construir HTTP client: " + http_client.error());

  // Upper-casing comes first so that "post" is sent as "POST" and also matches the body rule
  // below. The token check then refuses an empty method or one with spaces.
  std::string method = unicode_upper(options.method);
  if (!is_token(method)) co_return fail("Metodo invalido: invalid HTTP method");

  http::Request req;
  req.method = method;
  // The query pairs go only into the request's URL; `url` stays without them and is what the
  // diagnostic lines show.
  req.url = http::with_query(url, pairs_of(options.query));

  // The token only travels to the base URL's own origin: a path such as
  // "@other.host/x" joined onto a bare base names another host.
  if (auto token = co_await client.get_jwt(); token && http::same_origin(base, req.url))
    req.header("Authorization", "Bearer " + *token);
  // The client's locale is a default: a caller that names this header itself keeps its own value.
  if (!options.headers.contains("Accept-Language"))
    if (auto locale = co_await client.locale()) req.header("Accept-Language", *locale);
  for (const auto& [name, value] : options.headers) req.header(name, value);

  // A blank body counts as none. POST, PUT and PATCH then send "{}", so the server still gets
  // valid JSON, while GET or DELETE go out without a body. A body with content is sent whatever
  // the method is.
  bool wants_body = method == "POST" || method == "PUT" || method == "PATCH";
  if (options.body && !blank(*options.body)) {
    req.header("Content-Type", "application/json");
    req.body = http::Body::bytes(std::move(*options.body));
  } else if (wants_body) {
    req.header("Content-Type", "application/json");
    req.body = http::Body::bytes("{}");
  }

  diag("api_request", "{} {}", options.method, url);
  auto started = std::chrono::steady_clock::now();
  auto resp = co_await http_client->send(std::move(req));
  if (!resp) {
    diag("api_request", "FAIL {} {} → {}", options.method, url, resp.error());
    co_return fail("Request failed: " + resp.error());
  }

  ApiResponse out;
  // Taken before the body is read below, so the time to read a long body is not part of the
  // figure.
  out.duration_ms = elapsed_ms(started);
  out.status = static_cast<std::uint16_t>(resp->status());
  out.ok = resp->is_success();
  diag("api_request", "{} {} → {} ({}ms)", options.method, url, platform::http::status_text(resp->status()), out.duration_ms);
  // A header value with bytes outside plain ASCII is treated as if the header were missing; the
  // request itself still succeeds.
  if (auto ct = resp->header("content-type"); ct && visible_ascii(*ct)) out.content_type = *ct;
  if (auto sw = resp->header("x-storage-warning"); sw && visible_ascii(*sw))
    out.storage_warning = parse_storage_warning(*sw);
  // Only a body over the limit fails the command. When the read breaks off for another reason, the
  // answer still goes back with its status and headers and an empty body. A status outside 2xx is
  // no failure either: it shows in `ok`.
  auto text = co_await resp->text(platform::limits::kExplorerBody);
  if (text) out.body = std::move(*text);
  else if (resp->body_too_large()) co_return fail("Read failed: " + text.error());
  co_return out;
}

asio::awaitable<Result<ApiResponse>> scoped_tenant_locations(const RestClient& client, std::string database_name,
                                                             std::map<std::string, std::string> query,
                                                             Timings timings) {
  static constexpr std::string_view kInvalidSession = "A empresa de destino não retornou uma sessão válida.";
  // A view into `database_name`, which lives in the coroutine's frame, so it stays valid across
  // the awaits below.
  std::string_view db = shared::text::trim_unicode(database_name);
  if (db.empty()) co_return fail("Escolha a empresa de destino antes de buscar os locais.");

  // A client of its own: the shared client's token is never replaced.
  RestClient scoped(co_await client.base_url());
  // The session request must go out under the user's present token, so it is copied to the scoped
  // client before anything is sent.
  if (auto token = co_await client.get_jwt()) co_await scoped.set_jwt(std::move(token));
  if (auto locale = co_await client.locale()) co_await scoped.set_locale(std::move(locale));

  RequestOptions session;
  session.method = "POST";
  session.path = "/me/session";
  session.body = shared::json::dump(nlohmann::json{{"data_unit_name", std::string(db)}});
  auto answer = co_await execute_api_request(scoped, std::move(session), timings);
  if (!answer) co_return fail(std::move(answer.error()));
  // A refused session goes back to the caller as it came, with its status and body, so a result
  // that holds a value may still have `ok` false.
  if (!answer->ok) co_return std::move(*answer);

  auto doc = shared::json::parse(answer->body);
  if (!doc) co_return fail(std::string(kInvalidSession));
  // The token may sit at the top level or inside "result": both {"access_token":"t"} and
  // {"result":{"access_token":"t"}} are read. `where` points into `doc`, which must outlive it.
  const nlohmann::json* where = &*doc;
  if (doc->is_object() && doc->contains("result")) where = &(*doc)["result"];
  if (!where->is_object() || !where->contains("access_token") || !(*where)["access_token"].is_string())
    co_return fail(std::string(kInvalidSession));
  std::string tenant_token = (*where)["access_token"].get<std::string>();
  if (tenant_token.empty()) co_return fail(std::string(kInvalidSession));
  // From here the scoped client speaks for the chosen company. The locations request reads its
  // token from this client, so the swap has to come before it.
  co_await scoped.set_jwt(std::move(tenant_token));

  RequestOptions locations;
  locations.method = "GET";
  locations.path = "/locations";
  locations.query = std::move(query);
  co_return co_await execute_api_request(scoped, std::move(locations), timings);
}

// ---------------------------------------------------------------- fetches

std::string fetch_target(std::string_view base_url, std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  std::string base = strip_base(base_url);
  if (url.starts_with("/")) return base + std::string(url);
  return base + "/" + std::string(url);
}

namespace {

// Sends the fetch and answers its 2xx response; a failure before the head,
// or another status, as the fetch's error text.
asio::awaitable<Result<http::Response>> open_fetch(const RestClient& client, std::string url, Timings timings) {
  std::string base = strip_base(co_await client.base_url());
  std::string target = fetch_target(base, url);

  http::ClientOptions copts;
  copts.timeout = timings.fetch;
  auto http_client = http::Client::create(copts);
  if (!http_client) co_return fail("Falha ao construir HTTP client: " + http_client.error());

  http::Request req;
  req.method = "GET";
  req.url = target;
  // The target may be an absolute URL to another host, so the token is added only when the origin
  // matches the base.
  if (auto token = co_await client.get_jwt(); token && http::same_origin(base, target))
    req.header("Authorization", "Bearer " + *token);

  diag("fetch_api_bytes", "GET {}", target);
  auto resp = co_await http_client->send(std::move(req));
  if (!resp) {
    diag("fetch_api_bytes", "FAIL {} → {}", target, resp.error());
    co_return fail("Request failed: " + resp.error());
  }
  // The response is handed over with its body unread, which lets one caller collect it whole and
  // the other take it in pieces.
  if (resp->is_success()) co_return std::move(*resp);
  std::string text = co_await resp->error_summary();
  co_return fail(fmt::format("{} — {}", resp->status(), text));
}

// Builds its text from the errno value passed in, so the file steps below all report failures in
// one form.
std::string write_failed(int err) { return "Write failed: " + os_error(err); }

// The folder a download writes into must exist and take new files, and the
// target must not be a folder: checked before anything is fetched.
Status check_target(const std::filesystem::path& target, const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(write_failed(errno));
  if (!S_ISDIR(st.st_mode)) return fail(write_failed(ENOTDIR));
  // Creating a file in a folder needs both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return fail(write_failed(errno));
  // A target that does not exist makes stat fail, which is fine here: the download will create it.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(write_failed(EISDIR));
  return {};
}

// The temporary file of one download, beside its target; removed unless the
// download was committed, also when the task is dropped halfway.
class PartFile {
 public:
  // The file sits in the target's own folder because rename works only within one file system.
  // O_EXCL makes the open fail if the name is already taken, so an existing file is never written
  // to.
  static Result<PartFile> create(const std::filesystem::path& target, const std::filesystem::path& dir) {
    std::filesystem::path tmp = dir / (platform::paths::temp_name(target.filename().string()) + ".part");
    // A file it replaces keeps its permissions; a new one gets the usual
    // mode of a created file.
    struct stat st {};
    bool replaces = ::stat(target.c_str(), &st) == 0;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(write_failed(errno));
    // From this point the object owns both the descriptor and the name, so the failure return
    // below closes and removes the file.
    PartFile part(std::move(tmp), fd);
    // The mask keeps the permission bits and drops the file type: 0100640 becomes 0640. fchmod
    // ignores the umask, so the old mode is restored exactly.
    if (replaces && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(write_failed(errno));
    return part;
  }
  // The source gives up both the descriptor and the path. Were its path left in place, its
  // destructor would delete the file the new owner is still writing.
  PartFile(PartFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) { o.path_.clear(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  PartFile& operator=(PartFile&&) = delete;
  // An empty path means there is nothing to remove: the object was moved from or its file was
  // renamed into place.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // write may take only part of the data, so the loop goes on with the rest: if 4 of 10 bytes are
  // taken, the next call gets the remaining 6. A call interrupted by a signal is repeated with the
  // same bytes. Empty input succeeds at once.
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(write_failed(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushes the file to disk and renames it over `target`, then flushes
  // the folder so that the rename lasts.
  Status commit(const std::filesystem::path& target, const std::filesystem::path& dir) {
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on incomplete content. A failure up to and including the rename leaves the old target
    // as it was.
    if (::fsync(fd_) != 0) return fail(write_failed(errno));
    // The member is cleared before closing, so the destructor does not close the same number
    // again, even when close reports an error.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(write_failed(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(write_failed(errno));
    // The temporary name is gone after the rename, and clearing it tells the destructor that there
    // is nothing left to remove.
    path_.clear();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a folder that cannot be opened or flushed does not turn
    // the download into a failure.
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  PartFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

asio::awaitable<Result<std::string>> fetch_api_bytes(const RestClient& client, std::string url, Timings timings) {
  auto resp = co_await open_fetch(client, std::move(url), timings);
  if (!resp) co_return fail(std::move(resp.error()));
  // Holds the whole body in memory, hence the limit; download_file_to_path writes its pieces to
  // disk and passes no such limit.
  auto bytes = co_await resp->bytes(platform::limits::kPageFile);
  if (!bytes) co_return fail("Read failed: " + bytes.error());
  co_return std::move(*bytes);
}

asio::awaitable<Result<std::uint64_t>> download_file_to_path(const RestClient& client, std::string url,
                                                             std::string path, Timings timings) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // A bare file name has no parent path, so it means the current folder; the later steps need a
  // folder they can open.
  if (dir.empty()) dir = ".";
  if (auto ok = check_target(target, dir); !ok) co_return fail(std::move(ok.error()));

  auto resp = co_await open_fetch(client, std::move(url), timings);
  if (!resp) co_return fail(std::move(resp.error()));
  // Created only after a 2xx answer, so a refused fetch leaves nothing on disk. Every early return
  // below destroys `part`, which removes the unfinished file.
  auto part = PartFile::create(target, dir);
  if (!part) co_return fail(std::move(part.error()));

  // Piece by piece: no more than one piece of the body is held at a time.
  std::uint64_t written = 0;
  for (;;) {
    auto piece = co_await resp->next();
    if (!piece) co_return fail("Read failed: " + piece.error());
    // The end piece is the only way on to the commit; a broken read returns above, so a partial
    // body never replaces the target.
    if (piece->kind == http::Piece::Kind::end) break;
    if (auto ok = part->write(piece->data); !ok) co_return fail(std::move(ok.error()));
    written += piece->data.size();
  }
  if (auto ok = part->commit(target, dir); !ok) co_return fail(std::move(ok.error()));

  diag("download_file_to_path", "wrote {} bytes to {}", written, path);
  co_return written;
}

// ---------------------------------------------------------------- uploads and deletion

namespace {

// The file's bytes as the upload sends them; the argument's copy is released.
std::string take_bytes(FileArgs& file) {
  std::string out(file.bytes.begin(), file.bytes.end());
  // Swapping with an empty vector frees the memory, which clear() need not do, so a large file is
  // not held twice during the upload.
  std::vector<std::uint8_t>().swap(file.bytes);
  return out;
}

}  // namespace

asio::awaitable<Result<CollectionUploadResponse>> upload_collection_file(const RestClient& client,
                                                                         std::string collection, FileArgs file,
                                                                         Timings timings) {
  std::string base = strip_base(co_await client.base_url());
  auto token = co_await client.get_jwt();
  // Copied here because `file` is still used below; without a type the upload helper's default
  // applies.
  std::string content_type = file.content_type ? *file.content_type : std::string(api::upload::kDefaultContentType);

  if (!collection_name(collection)) co_return fail("Coleção inválida para enviar o arquivo.");
  // A header value cannot hold a line break, so a content type with CR or LF is refused before
  // anything is sent.
  if (blank(file.filename) || content_type.find_first_of("\r\n") != std::string::npos)
    co_return fail("Nome ou tipo do arquivo inválido.");

  std::string url = base + "/" + collection + "/gridfs";
  auto text = co_await api::upload::post_file(std::move(url), std::move(token), std::move(file.filename),
                                              std::move(content_type), take_bytes(file),
                                              api::upload::Timings{timings.upload});
  if (!text) co_return fail(std::move(text.error()));
  auto record = api::upload::parse_answer<CollectionUploadResponse>(*text);
  if (!record) co_return fail(std::move(record.error()));
  // This check comes after the server has answered the upload, so an error here does not mean that
  // the file was not stored.
  if (!hex24(record->file_id)) co_return fail("O servidor não retornou um identificador de arquivo válido.");
  co_return std::move(*record);
}

asio::awaitable<Result<EntityUploadResponse>> upload_entity_file(const RestClient& client, std::string collection,
                                                                 std::string doc_id, std::string file_key,
                                                                 FileArgs file, Timings timings) {
  std::string base = co_await client.base_url();
  std::string content_type = file.content_type ? *file.content_type : std::string(api::upload::kDefaultContentType);
  // Logged before the moves below, which empty the names and the byte vector this line reports.
  diag("upload_file_to_entity", "POST /{}/{}/gridfs/{} ({}, {}b)", collection, doc_id, file_key, file.filename,
       file.bytes.size());
  api::upload::EntityUpload up;
  up.base_url = std::move(base);
  up.token = co_await client.get_jwt();
  up.collection = std::move(collection);
  up.doc_id = std::move(doc_id);
  up.file_key = std::move(file_key);
  up.file_name = std::move(file.filename);
  up.content_type = std::move(content_type);
  up.bytes = take_bytes(file);
  auto reply = co_await api::upload::upload_entity(std::move(up), api::upload::Timings{timings.upload});
  if (!reply) {
    diag("upload_file_to_entity", "FAIL → {}", reply.error());
    co_return fail(std::move(reply.error()));
  }
  diag("upload_file_to_entity", "ok key={} file_id={}", reply->key, reply->file_id);
  co_return std::move(*reply);
}

asio::awaitable<Status> delete_file_from_entity(const RestClient& client, std::string collection, std::string doc_id,
                                                std::string file_key, Timings timings) {
  std::string url = api::upload::entity_file_url(co_await client.base_url(), collection, doc_id, file_key);

  http::ClientOptions copts;
  copts.timeout = timings.remove;
  auto http_client = http::Client::create(copts);
  if (!http_client) co_return fail("Falha ao construir HTTP client: " + http_client.error());

  http::Request req;
  req.method = "DELETE";
  req.url = url;
  if (auto token = co_await client.get_jwt()) req.header("Authorization", "Bearer " + *token);

  diag("delete_file_from_entity", "DELETE {}", url);
  auto resp = co_await http_client->send(std::move(req));
  if (!resp) co_return fail("Request failed: " + resp.error());
  // The body is read once, before the status is looked at, because both the diagnostic line and
  // the error text need it.
  std::string body = co_await resp->error_bytes();
  diag("delete_file_from_entity", "response status={} body={}", resp->status(),
       http::decode_text(body, resp->header("Content-Type").value_or("")));
  if (!resp->is_success())
    co_return fail(fmt::format("{} — {}", resp->status(),
                               http::error_body_text(resp->status(), resp->header("Content-Type").value_or(""), body)));
  co_return Status{};
}

// ---- router rows -----------------------------------------------------------

namespace {

// The commands' own forms of the bodies: default timings, the file
// arguments gathered, the fetched bytes as a raw reply.
asio::awaitable<Status> delete_file(const RestClient& client, std::string collection, std::string doc_id,
                                    std::string file_key) {
  // Hands on the inner coroutine's awaitable without being a coroutine itself. The strings move
  // into the inner frame, but `client` is only referenced and must outlive the task.
  return delete_file_from_entity(client, std::move(collection), std::move(doc_id), std::move(file_key));
}
asio::awaitable<Result<CollectionUploadResponse>> upload_to_collection(const RestClient& client, std::string collection,
                                                                       std::string filename,
                                                                       std::optional<std::string> content_type,
                                                                       std::vector<std::uint8_t> bytes) {
  return upload_collection_file(client, std::move(collection),
                                FileArgs{std::move(filename), std::move(content_type), std::move(bytes)});
}
asio::awaitable<Result<EntityUploadResponse>> upload_to_entity(const RestClient& client, std::string collection,
                                                               std::string doc_id, std::string file_key,
                                                               std::string filename,
                                                               std::optional<std::string> content_type,
                                                               std::vector<std::uint8_t> bytes) {
  return upload_entity_file(client, std::move(collection), std::move(doc_id), std::move(file_key),
                            FileArgs{std::move(filename), std::move(content_type), std::move(bytes)});
}
// Has to be a coroutine of its own, unlike its neighbours, because the result must be awaited
// before it can be turned into a reply.
asio::awaitable<rows::Reply> fetch_bytes(const RestClient& client, std::string url) {
  auto bytes = co_await fetch_api_bytes(client, std::move(url));
  if (!bytes) co_return fail(std::move(bytes.error()));
  co_return rows::Body{std::move(*bytes), true};
}
asio::awaitable<Result<std::uint64_t>> download(const RestClient& client, std::string url, std::string path) {
  return download_file_to_path(client, std::move(url), std::move(path));
}
asio::awaitable<Result<ApiResponse>> tenant_locations(const RestClient& client, std::string database_name,
                                                      std::map<std::string, std::string> query) {
  return scoped_tenant_locations(client, std::move(database_name), std::move(query));
}
asio::awaitable<Result<ApiResponse>> api_request(const RestClient& client, RequestOptions options) {
  return execute_api_request(client, std::move(options));
}

// Uploads carry whole files as lists of numbers: their arguments are read
// from the payload text (rows::Read::text).
constexpr rows::Command kRows[] = {
    rows::task<&delete_file>("delete_file_from_entity", "collection", "docId", "fileKey"),
    rows::task<&upload_to_collection, rows::Read::text>("upload_file_to_collection", "collection", "filename",
                                                        "contentType", "bytes"),
    rows::task<&upload_to_entity, rows::Read::text>("upload_file_to_entity", "collection", "docId", "fileKey",
                                                    "filename", "contentType", "bytes"),
    rows::task<&fetch_bytes>("fetch_file_bytes", "url"),
    rows::task<&download>("download_file_to_path", "url", "path"),
    rows::task<&tenant_locations>("tenant_locations", "databaseName", "query"),
    rows::task<&api_request>("api_request", "options"),
};

}  // namespace

// The span points at a table with static storage, so it stays valid for the whole run.
std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::api_explorer
