// The HTTP client on libcurl's multi interface. Each pool owns one multi
// handle; every call into it holds the pool's lock (so calls are serialised,
// on whichever task thread the event arrived). Curl tells us which
// sockets to watch (socket callback) and when to wake it (timer callback); we
// watch them with Asio and hand readiness back with curl_multi_socket_action.
//
// A socket is watched on the task thread of the request using it (each task
// thread has an io_context of its own), so that its events arrive on the
// thread where the waiting task runs and resume it there, without a hand-off.
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/wake.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::platform::http {

namespace {

using shared::text::ascii_iequals;

// Without the optional white space of HTTP (blanks and tabs; the line end
// too at the end).
std::string trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); });
}

long to_ms(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<long long>(ms, 1, LONG_MAX));
}

std::once_flag curl_once;

// Buffered body bytes above which a streamed transfer is paused until read.
constexpr std::size_t pause_threshold = 1 << 20;

// ": no data received for 60 s" (or "… for 250 ms" below a second).
std::string stall_suffix(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return ": no data received for " + std::to_string(ms / 1000) + " s";
  return ": no data received for " + std::to_string(ms) + " ms";
}

}  // namespace

// ---------------------------------------------------------------- free helpers

bool valid_header_value(std::string_view text) {
  for (unsigned char c : text)
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  return true;
}

bool valid_header_name(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  for (unsigned char c : text)
    if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

std::string form_encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += shared::encoding::form_urlencode(name);
    out += '=';
    out += shared::encoding::form_urlencode(value);
  }
  return out;
}

std::string with_query(std::string url, const Pairs& pairs) {
  if (pairs.empty()) return url;
  auto hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  auto q = url.find('?');
  if (q == std::string::npos)
    url += '?';
  else if (q + 1 != url.size() && url.back() != '&')
    url += '&';
  url += form_encode(pairs);
  return url + fragment;
}

std::optional<Duration> retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  constexpr long long kDay = 24 * 3600;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // delay-seconds: any number of digits, so one too long for an integer is
    // still "a long time", not an error.
    long long seconds = kDay;
    if (value.size() < 7) std::from_chars(value.data(), value.data() + value.size(), seconds);
    return std::chrono::seconds(std::min(seconds, kDay));
  }
  // An HTTP date names a weekday first; curl reads the three forms HTTP has had.
  if (!std::isalpha(static_cast<unsigned char>(value.front()))) return std::nullopt;
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(at) - now);
  return std::chrono::seconds(std::clamp<long long>(left.count(), 0, kDay));
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string charset;
  {
    std::string lower(content_type);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto pos = lower.find("charset=");
    if (pos != std::string::npos) {
      auto v = std::string_view(content_type).substr(pos + 8);
      if (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
        v = v.substr(0, v.find('"'));
      } else {
        v = v.substr(0, v.find(';'));
      }
      charset = trim_ows(v);
    }
  }
  auto convert = [&](const char* name) -> std::optional<std::string> {
    icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), name);
    if (u.isBogus()) return std::nullopt;
    std::string out;
    u.toUTF8String(out);
    return out;
  };
  if (!charset.empty() && !ascii_iequals(charset, "utf-8") && !ascii_iequals(charset, "utf8")) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* probe = ucnv_open(charset.c_str(), &status);
    if (U_SUCCESS(status) && probe) {
      ucnv_close(probe);
      if (auto out = convert(charset.c_str())) return *out;
    }
  }
  if (auto out = convert("UTF-8")) return *out;
  return std::string();
}

// ---------------------------------------------------------------- pool

struct Transfer;

struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  struct Socket {
    explicit Socket(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int what = 0;
    bool read_pending = false;
    bool write_pending = false;
    bool removed = false;
  };

  explicit Pool(ClientOptions opts) : options(std::move(opts)) {}
  ~Pool();

  // SSL_CERT_FILE and SSL_CERT_DIR when set: the trust store in place of the
  // built-in one, as OpenSSL's own tools take them.
  std::string ca_file;
  std::string ca_dir;

  // Runs f with the lock held, lets curl run what it asked to run at once,
  // then (lock released) resumes the readers that became ready.
  template <class F>
  void locked(F&& f) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex);
      f();
      while (run_now) {
        run_now = false;
        action(CURL_SOCKET_TIMEOUT, 0);
      }
      ready.swap(deferred);
    }
    for (auto& r : ready) r();
  }

  ClientOptions options;
  std::mutex mutex;  // held only for curl calls, never across a wait
  bool run_now = false;
  std::vector<std::function<void()>> deferred;  // wake-ups collected under the lock
  // Curl's one timer. A wait already set to fire before a later due time is
  // left alone (it fires, finds the time not yet due and waits again), so
  // that moving the due time rarely cancels a wait on another thread.
  std::unique_ptr<asio::steady_timer> timer;
  std::optional<std::chrono::steady_clock::time_point> due;
  std::optional<std::chrono::steady_clock::time_point> timer_set;  // expiry of the pending wait
  std::uint64_t timer_generation = 0;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  // Per origin, the wake mark when a request last went there: a request that
  // finds it moved lets no connection kept from before be reused.
  std::map<std::string, std::uint64_t, std::less<>> marks;

  // with the lock held
  void action(curl_socket_t fd, int mask);
  void drain();
  void arm(const std::shared_ptr<Socket>& s);
  void on_ready(const std::shared_ptr<Socket>& s, int mask, const asio::error_code& ec);
  void add(std::shared_ptr<Transfer> t);
  void remove(const std::shared_ptr<Transfer>& t);
  // Takes a transfer out of the multi handle as ended with `code`.
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code, bool stalled);
  void watch_stall(const std::shared_ptr<Transfer>& t);
  void check_stall(const std::shared_ptr<Transfer>& t);
  void retire(const std::shared_ptr<Socket>& s);
  void wait_timer(std::chrono::steady_clock::time_point at);
  void on_timer(std::uint64_t generation, const asio::error_code& ec);

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int timer_cb(CURLM*, long timeout_ms, void* userp);
};

// One exchange. The curl callbacks run under the pool's lock; the reader's
// waits touch the shared fields under `mutex` only.
struct Transfer {
  std::shared_ptr<Client::Pool> pool;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string url;  // as given, for errors before curl knew it
  std::string method;
  // A method that may change something on the server: a redirect is
  // followed only when it keeps the method, the body and the origin (see
  // redirect_refusal).
  bool write = false;
  std::string upload;  // a byte body, sent by curl from here (CURLOPT_POSTFIELDS)
  std::vector<std::string> pieces;  // a body in pieces, read by curl from here
  std::size_t piece = 0;            // the piece being read, and where in it
  std::size_t piece_offset = 0;
  asio::io_context* home = nullptr;  // the task thread's context that sent it

  // under the pool's lock
  bool in_multi = false;
  bool redirecting = false;  // the last head asked for a redirect
  bool follow = true;        // redirects are followed (else a 3xx head is the answer)
  int pending_status = 0;
  std::string pending_reason;
  Headers pending_headers;
  // The stall watch: when a byte last moved either way.
  std::optional<Duration> stall;
  std::chrono::steady_clock::time_point last_moved{};
  curl_off_t uploaded = 0;
  curl_off_t body_size = -1;  // the request body's length, when known
  std::unique_ptr<asio::steady_timer> stall_timer;

  std::mutex mutex;
  bool paused = false;
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool redirect_seen = false;
  bool stalled = false;  // ended by the stall watch
  bool reused = false;   // it ran on a connection kept from an earlier request
  std::string refused;   // why a redirect of a write was not followed
  char error_buffer[CURL_ERROR_SIZE] = {};  // curl's own words on a failure
  int status = 0;
  std::string reason;
  Headers headers;
  std::string final_url;
  std::string body;
  std::function<void()> waiter;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (mime) curl_mime_free(mime);
  }

  // With `mutex` held (through lock) and the pool's lock held.
  void notify_locked(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(waiter);
    waiter = nullptr;
    if (w) w();
    lock.unlock();
  }

  std::string effective_url() {
    char* u = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u) return u;
    return url;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp);
  static size_t on_write(char* data, size_t size, size_t n, void* userp);
  static size_t on_read(char* data, size_t size, size_t n, void* userp);
  static int on_seek(void* userp, curl_off_t offset, int origin);
  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
};

namespace {

int ssl_ctx_cb_sink = 0;

// `ref` read against `base`, as a browser reads a Location; `ref` itself
// when either is no URL.
std::string resolve_url(const std::string& base, const std::string& ref) {
  CURLU* h = curl_url();
  if (!h) return ref;
  std::string out = ref;
  char* full = nullptr;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK)
    out = full;
  curl_free(full);
  curl_url_cleanup(h);
  return out;
}

std::string scheme_of(std::string_view url) {
  auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : shared::text::ascii_lower(url.substr(0, colon));
}

// A write (a method that is not safe_method) follows a redirect only when it keeps
// its method and body (301, 302, 307 and 308, with CURL_REDIR_POST_ALL) and
// stays at the origin it was sent to, so that neither the body nor a secret
// in it reaches another server. A 303 asks for a GET of another resource:
// taking that GET's answer for the write's would tell of a write that may
// never have happened. Otherwise: why it is not followed, naming the new
// address.
std::optional<std::string> redirect_refusal(Transfer& t, int status, const std::string& location) {
  std::string from = t.effective_url();
  std::string target = resolve_url(from, location);
  bool keeps = status == 301 || status == 302 || status == 307 || status == 308;
  auto here = origin(t.url);
  auto there = origin(target);
  if (keeps && here && there && *here == *there) return std::nullopt;
  std::string text = fmt::format("o servidor redirecionou o {} para {} ({}) e o pedido não foi reenviado", t.method,
                                 target, status_text(status));
  if (status == 303) {
    text += "; esse redirecionamento não confirma que o pedido foi aceito";
  } else if (scheme_of(t.url) == "http" && scheme_of(target) == "https") {
    text += "; o servidor só atende por https: troque http:// por https:// no endereço configurado";
  }
  return text;
}

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* userp) {
  auto* file = static_cast<const std::string*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!X509_STORE_load_file(store, file->c_str())) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

Client::Pool::~Pool() {
  for (auto& [fd, s] : sockets) retire(s);
  sockets.clear();
  for (auto& [easy, t] : active) {
    curl_multi_remove_handle(multi, easy);
    t->in_multi = false;
  }
  active.clear();
  if (multi) curl_multi_cleanup(multi);
  (void)ssl_ctx_cb_sink;
}

void Client::Pool::retire(const std::shared_ptr<Socket>& s) {
  s->removed = true;  // its pending waits end without effect
  asio::error_code ignored;
  s->descriptor.cancel(ignored);
  (void)s->descriptor.release();  // curl closes the descriptor itself
}

int Client::Pool::socket_cb(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* pool = static_cast<Pool*>(userp);
  auto it = pool->sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != pool->sockets.end()) {
      pool->retire(it->second);
      pool->sockets.erase(it);
    }
    return 0;
  }
  // Watched on the thread of the request it serves now: a kept-alive
  // connection taken up by a request of another thread moves there.
  char* priv = nullptr;
  Transfer* t = nullptr;
  if (easy && curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK) t = reinterpret_cast<Transfer*>(priv);
  asio::io_context& home = t && t->home ? *t->home : io();
  if (it != pool->sockets.end() && &it->second->descriptor.get_executor().context() != &home) {
    pool->retire(it->second);
    pool->sockets.erase(it);
    it = pool->sockets.end();
  }
  std::shared_ptr<Socket> s;
  if (it == pool->sockets.end()) {
    s = std::make_shared<Socket>(home, fd);
    pool->sockets.emplace(fd, s);
  } else {
    s = it->second;
  }
  s->what = what;
  pool->arm(s);
  return 0;
}

int Client::Pool::timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* pool = static_cast<Pool*>(userp);
  pool->due.reset();  // a pending wait that fires finds nothing due
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    // Due now: run as soon as the current call returns (see locked()).
    pool->run_now = true;
    return 0;
  }
  auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pool->due = at;
  if (!pool->timer_set || *pool->timer_set > at) pool->wait_timer(at);
  return 0;
}

void Client::Pool::wait_timer(std::chrono::steady_clock::time_point at) {
  asio::io_context& here = io();
  if (!timer || &timer->get_executor().context() != &here) {
    if (timer) timer->cancel();
    timer = std::make_unique<asio::steady_timer>(here);
  }
  timer->expires_at(at);  // cancels a pending wait (its generation is stale)
  timer_set = at;
  std::uint64_t generation = ++timer_generation;
  std::weak_ptr<Pool> weak = weak_from_this();
  timer->async_wait([weak, generation](const asio::error_code& ec) {
    if (auto p = weak.lock()) p->locked([&] { p->on_timer(generation, ec); });
  });
}

void Client::Pool::on_timer(std::uint64_t generation, const asio::error_code& ec) {
  if (generation != timer_generation) return;  // replaced by a later wait
  timer_set.reset();
  if (ec || !due) return;
  if (std::chrono::steady_clock::now() < *due) {
    wait_timer(*due);
    return;
  }
  due.reset();
  action(CURL_SOCKET_TIMEOUT, 0);
}

void Client::Pool::arm(const std::shared_ptr<Socket>& s) {
  std::weak_ptr<Pool> weak = weak_from_this();
  if ((s->what & CURL_POLL_IN) && !s->read_pending) {
    s->read_pending = true;
    s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             [weak, s](const asio::error_code& ec) {
                               auto p = weak.lock();
                               if (!p) return;
                               p->locked([&] {
                                 s->read_pending = false;
                                 p->on_ready(s, CURL_CSELECT_IN, ec);
                               });
                             });
  }
  if ((s->what & CURL_POLL_OUT) && !s->write_pending) {
    s->write_pending = true;
    s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                             [weak, s](const asio::error_code& ec) {
                               auto p = weak.lock();
                               if (!p) return;
                               p->locked([&] {
                                 s->write_pending = false;
                                 p->on_ready(s, CURL_CSELECT_OUT, ec);
                               });
                             });
  }
}

void Client::Pool::on_ready(const std::shared_ptr<Socket>& s, int mask, const asio::error_code& ec) {
  if (s->removed || ec == asio::error::operation_aborted) return;
  int wanted = mask == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(s->what & wanted)) return;
  action(s->fd, ec ? CURL_CSELECT_ERR : mask);
  // Asio's reactor is edge-triggered and curl may leave bytes unread: look
  // again before waiting for the next edge.
  for (int round = 0; round < 64 && !s->removed && (s->what & wanted); ++round) {
    pollfd p{s->fd, static_cast<short>(mask == CURL_CSELECT_IN ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) <= 0) break;
    action(s->fd, mask);
  }
  if (!s->removed) arm(s);
}

void Client::Pool::action(curl_socket_t fd, int mask) {
  auto self = shared_from_this();
  int running = 0;
  curl_multi_socket_action(multi, fd, mask, &running);
  drain();
}

void Client::Pool::drain() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    auto t = it->second;
    finish(t, msg->data.result, false);
  }
}

void Client::Pool::finish(const std::shared_ptr<Transfer>& t, CURLcode code, bool stalled) {
  curl_multi_remove_handle(multi, t->easy);
  t->in_multi = false;
  active.erase(t->easy);
  if (t->stall_timer) t->stall_timer->cancel();
  std::unique_lock lock(t->mutex);
  t->done = true;
  t->result = code;
  t->stalled = stalled;
  if (!t->head_done && code == CURLE_OK) {
    // A response with no blank line (curl accepted it anyway): take what came.
    t->head_done = true;
    t->status = t->pending_status;
    t->reason = t->pending_reason;
    t->headers = t->pending_headers;
  }
  t->final_url = t->effective_url();
  long connects = 0;
  t->reused = curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
  t->notify_locked(lock);
}

void Client::Pool::watch_stall(const std::shared_ptr<Transfer>& t) {
  t->stall_timer->expires_at(t->last_moved + *t->stall);
  std::weak_ptr<Pool> weak_pool = weak_from_this();
  std::weak_ptr<Transfer> weak = t;
  t->stall_timer->async_wait([weak_pool, weak](const asio::error_code& ec) {
    if (ec) return;
    auto p = weak_pool.lock();
    auto tr = weak.lock();
    if (p && tr) p->locked([&] { p->check_stall(tr); });
  });
}

void Client::Pool::check_stall(const std::shared_ptr<Transfer>& t) {
  if (!t->in_multi) return;
  auto now = std::chrono::steady_clock::now();
  {
    // A body the reader lets wait is no silence of the server's.
    std::lock_guard lock(t->mutex);
    if (t->paused) t->last_moved = now;
  }
  if (now < t->last_moved + *t->stall) {
    watch_stall(t);
    return;
  }
  finish(t, CURLE_OPERATION_TIMEDOUT, true);
}

void Client::Pool::add(std::shared_ptr<Transfer> t) {
  active.emplace(t->easy, t);
  t->in_multi = true;
  if (t->stall) {
    t->last_moved = std::chrono::steady_clock::now();
    watch_stall(t);
  }
  curl_multi_add_handle(multi, t->easy);
}

void Client::Pool::remove(const std::shared_ptr<Transfer>& t) {
  if (t->stall_timer) t->stall_timer->cancel();
  if (!t->in_multi) return;
  active.erase(t->easy);
  curl_multi_remove_handle(multi, t->easy);  // an unfinished transfer's connection is closed
  t->in_multi = false;
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->stall) t->last_moved = std::chrono::steady_clock::now();
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->pending_headers.clear();
    t->pending_reason.clear();
    t->pending_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      t->pending_status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->pending_reason = trim_ows(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    int st = t->pending_status;
    if (st / 100 == 1) return size * n;
    if (st / 100 == 3 && t->follow && has_header(t->pending_headers, "Location")) {
      std::lock_guard lock(t->mutex);
      t->redirect_seen = true;
      if (t->write) {
        std::string location;
        for (const auto& [name, value] : t->pending_headers)
          if (ascii_iequals(name, "Location")) {
            location = value;
            break;
          }
        if (auto why = redirect_refusal(*t, st, location)) {
          t->refused = std::move(*why);
          return 0;  // ends the transfer before curl follows
        }
      }
      return size * n;
    }
    std::unique_lock lock(t->mutex);
    t->head_done = true;
    t->status = st;
    t->reason = std::move(t->pending_reason);
    t->headers = std::move(t->pending_headers);
    t->final_url = t->effective_url();
    t->notify_locked(lock);
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->pending_headers.empty()) {
    t->pending_headers.back().second += " " + trim_ows(line);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->pending_headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
  return size * n;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->stall) t->last_moved = std::chrono::steady_clock::now();
  std::unique_lock lock(t->mutex);
  if (t->body.size() >= pause_threshold) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->body.append(data, size * n);
  t->notify_locked(lock);
  return size * n;
}

size_t Transfer::on_read(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t room = size * n, done = 0;
  while (done < room && t->piece < t->pieces.size()) {
    const std::string& p = t->pieces[t->piece];
    size_t take = std::min(room - done, p.size() - t->piece_offset);
    std::memcpy(data + done, p.data() + t->piece_offset, take);
    done += take;
    t->piece_offset += take;
    if (t->piece_offset == p.size()) {
      ++t->piece;
      t->piece_offset = 0;
    }
  }
  return done;
}

int Transfer::on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (ulnow > t->uploaded) {
    t->uploaded = ulnow;
    t->last_moved = std::chrono::steady_clock::now();
  }
  return 0;
}

int Transfer::on_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<std::size_t>(offset);
  t->piece = 0;
  while (t->piece < t->pieces.size() && left >= t->pieces[t->piece].size()) left -= t->pieces[t->piece++].size();
  if (t->piece == t->pieces.size() && left > 0) return CURL_SEEKFUNC_FAIL;
  t->piece_offset = left;
  return CURL_SEEKFUNC_OK;
}

// ---------------------------------------------------------------- waiting

namespace {

enum class Woke { ready, idle, cancelled };

// Waits until ready() holds (checked under the transfer's mutex), `idle`
// passes, or the waiting task is cancelled.
bool has_head(Transfer& t) { return t.head_done || t.done; }
bool has_body(Transfer& t) { return !t.body.empty() || t.done; }

asio::awaitable<Woke> wait_for(std::shared_ptr<Transfer> t, bool (*ready)(Transfer&), std::optional<Duration> idle) {
  auto initiation = [t, ready, idle](auto handler) {
    using H = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, executor());
    auto holder = std::make_shared<std::optional<H>>(std::move(handler));
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto timer = idle ? std::make_shared<asio::steady_timer>(io()) : nullptr;
    // A ready reader is resumed inline when its executor allows (the pool's
    // lock is released by then): a request loop runs without thread hand-offs.
    // Idle and cancellation resume it through its executor's queue.
    auto complete = [holder, fired, ex](Woke w) {
      if (fired->exchange(true)) return;
      auto resume = [holder, w] {
        H h = std::move(**holder);
        holder->reset();
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(w);
      };
      if (w == Woke::ready)
        asio::dispatch(ex, std::move(resume));
      else
        asio::post(ex, std::move(resume));
    };
    std::unique_lock lock(t->mutex);
    if (ready(*t)) {
      lock.unlock();
      complete(Woke::ready);
      return;
    }
    if (timer) {
      timer->expires_after(*idle);
      timer->async_wait([t, complete](const asio::error_code& ec) {
        if (ec) return;
        {
          std::lock_guard lock(t->mutex);
          t->waiter = nullptr;
        }
        complete(Woke::idle);
      });
    }
    // Called by the pool with the lock of `t` held and the pool's lock held.
    t->waiter = [t, complete, timer] {
      if (timer) timer->cancel();
      t->pool->deferred.push_back([complete] { complete(Woke::ready); });
    };
    lock.unlock();
    if (slot.is_connected()) {
      slot.assign([t, complete, timer](asio::cancellation_type) {
        {
          std::lock_guard lock(t->mutex);
          t->waiter = nullptr;
          if (timer) timer->cancel();
        }
        complete(Woke::cancelled);
      });
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Woke)>(initiation, asio::use_awaitable);
}

// The failures of a server certificate that the trust store does not
// vouch for (or of the trust store itself).
bool certificate_failure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

std::string untrusted_certificate(const char* detail) {
  std::string text =
      "o certificado do servidor não é de confiança (a cadeia não leva a uma autoridade certificadora confiável)";
  if (detail && *detail) text += fmt::format(" [{}]", shared::text::trim(detail));
  text += "; se a empresa tem uma autoridade certificadora própria, aponte SSL_CERT_FILE ou SSL_CERT_DIR para ela";
  return text;
}

std::string with_url(std::string_view what, const std::string& url) {
  std::string out(what);
  if (!url.empty()) out += " for url (" + url + ")";
  return out;
}

// The description of a failure before the response head.
std::string send_error(Transfer& t) {
  std::string url = t.final_url.empty() ? t.url : t.final_url;
  if (!t.refused.empty()) return with_url("error following redirect", url) + ": " + t.refused;
  bool redirect = t.result == CURLE_TOO_MANY_REDIRECTS ||
                  (t.redirect_seen && (t.result == CURLE_UNSUPPORTED_PROTOCOL || t.result == CURLE_URL_MALFORMAT));
  std::string text = with_url(redirect ? "error following redirect" : "error sending request", url);
  if (certificate_failure(t.result)) text += ": " + untrusted_certificate(t.error_buffer);
  if (t.stalled) text += stall_suffix(*t.stall);
  return text;
}

std::string too_large(std::string_view what, std::size_t limit, const std::string& url) {
  return with_url(std::string(what) + " too large (more than " + std::to_string(limit) + " bytes)", url);
}

}  // namespace

// ---------------------------------------------------------------- response

struct Response::Impl {
  std::shared_ptr<Transfer> t;
  int status = 0;
  std::string reason;
  Headers headers;
  std::string url;
  std::string lines;  // bytes read by line() but not yet handed out
  bool ended = false;
  bool too_large = false;  // the last whole read passed its bound

  ~Impl() { abort(); }
  void abort() {
    if (!t) return;
    bool finished;
    {
      std::lock_guard lock(t->mutex);
      finished = t->done;  // already out of the multi handle
    }
    if (finished) {
      t = nullptr;
      return;
    }
    auto pool = t->pool;
    auto held = std::move(t);
    t = nullptr;
    pool->locked([&] { pool->remove(held); });
  }
  // Not with the lock of `t` held (the pool's lock comes first).
  void resume_if_paused() {
    auto pool = t->pool;
    pool->locked([&] {
      {
        std::lock_guard lock(t->mutex);
        if (!t->paused) return;
        t->paused = false;
      }
      if (t->in_multi) {
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        pool->drain();
      }
    });
  }
  std::string body_error() const { return with_url("request or response body error", url); }
  // Past the bound: the transfer ends at once and its buffers go.
  std::string refuse(std::string_view what, std::size_t limit) {
    abort();
    too_large = true;
    lines.clear();
    lines.shrink_to_fit();
    return http::too_large(what, limit, url);
  }
};

Response::Response() = default;
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int Response::status() const { return impl_ ? impl_->status : 0; }
const std::string& Response::reason() const {
  static const std::string empty;
  return impl_ ? impl_->reason : empty;
}
const Headers& Response::headers() const {
  static const Headers empty;
  return impl_ ? impl_->headers : empty;
}
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers())
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}
std::optional<Duration> Response::retry_after() const {
  auto v = header("Retry-After");
  if (!v) return std::nullopt;
  return http::retry_after(*v, std::chrono::system_clock::now());
}
const std::string& Response::url() const {
  static const std::string empty;
  return impl_ ? impl_->url : empty;
}

void Response::abort() {
  if (impl_) impl_->abort();
}

bool Response::body_too_large() const { return impl_ && impl_->too_large; }

asio::awaitable<Result<Piece>> Response::next(std::optional<Duration> idle) {
  if (!impl_ || !impl_->t) co_return fail(impl_ ? impl_->body_error() : "request or response body error");
  auto t = impl_->t;
  for (;;) {
    std::optional<Piece> got;
    bool paused = false;
    {
      std::lock_guard lock(t->mutex);
      if (!t->body.empty()) {
        got = Piece{Piece::Kind::data, std::move(t->body)};
        t->body.clear();
        paused = t->paused;
      }
    }
    if (got) {
      if (paused) impl_->resume_if_paused();
      co_return std::move(*got);
    }
    {
      std::lock_guard lock(t->mutex);
      if (t->done) {
        if (t->result == CURLE_BAD_CONTENT_ENCODING) co_return fail(with_url("error decoding response body", impl_->url));
        if (t->result != CURLE_OK)
          co_return fail(impl_->body_error() + (t->stalled ? stall_suffix(*t->stall) : std::string()));
        co_return Piece{Piece::Kind::end, {}};
      }
    }
    auto woke = co_await wait_for(t, &has_body, idle);
    if (woke == Woke::idle) co_return Piece{Piece::Kind::idle, {}};
    if (woke == Woke::cancelled) {
      impl_->abort();
      co_return fail(impl_->body_error());
    }
  }
}

asio::awaitable<Result<std::string>> Response::bytes(std::size_t limit) {
  if (!impl_) co_return fail("request or response body error");
  impl_->too_large = false;
  // An announced length past the bound is refused before anything is read.
  if (auto announced = header("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), n);
    if (ec == std::errc() && end == announced->data() + announced->size() && n > limit)
      co_return fail(impl_->refuse("response body", limit));
  }
  std::string out = std::move(impl_->lines);
  impl_->lines.clear();
  for (;;) {
    if (out.size() > limit) co_return fail(impl_->refuse("response body", limit));
    auto p = co_await next();
    if (!p) co_return fail(p.error());
    if (p->kind == Piece::Kind::end) co_return out;
    if (p->data.size() > limit - out.size()) co_return fail(impl_->refuse("response body", limit));
    out += p->data;
  }
}

asio::awaitable<Result<std::string>> Response::text(std::size_t limit) {
  auto raw = co_await bytes(limit);
  if (!raw) co_return raw;
  co_return decode_text(*raw, header("Content-Type").value_or(""));
}

asio::awaitable<std::string> Response::error_text() {
  auto body = co_await text(limits::kErrorBody);
  if (body) co_return std::move(*body);
  if (impl_ && impl_->too_large) co_return std::move(body.error());
  co_return std::string();
}

asio::awaitable<std::string> Response::error_bytes() {
  auto body = co_await bytes(limits::kErrorBody);
  if (body) co_return std::move(*body);
  if (impl_ && impl_->too_large) co_return std::move(body.error());
  co_return std::string();
}

asio::awaitable<std::string> Response::error_summary() {
  std::string body = co_await error_bytes();
  co_return error_body_text(status(), header("Content-Type").value_or(""), body);
}

asio::awaitable<Result<std::optional<std::string>>> Response::line(std::optional<Duration> idle, std::size_t limit) {
  if (!impl_) co_return fail("request or response body error");
  for (;;) {
    if (impl_->lines.find('\n') == std::string::npos && impl_->lines.size() > limit)
      co_return fail(impl_->refuse("line", limit));
    auto lf = impl_->lines.find('\n');
    if (lf != std::string::npos) {
      std::string l = impl_->lines.substr(0, lf);
      impl_->lines.erase(0, lf + 1);
      co_return std::optional<std::string>(std::move(l));
    }
    if (impl_->ended) {
      if (impl_->lines.empty()) co_return std::optional<std::string>();
      std::string l = std::move(impl_->lines);
      impl_->lines.clear();
      co_return std::optional<std::string>(std::move(l));
    }
    auto p = co_await next(idle);
    if (!p) co_return fail(p.error());
    if (p->kind == Piece::Kind::idle) co_return fail("idle");
    if (p->kind == Piece::Kind::end)
      impl_->ended = true;
    else
      impl_->lines += p->data;
  }
}

// ---------------------------------------------------------------- client

Client::Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<Client> Client::create(ClientOptions options) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!options.extra_ca_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return fail("builder error");
    bool ok = X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), options.extra_ca_file.c_str()) == 1;
    SSL_CTX_free(ctx);
    if (!ok) return fail("builder error");
  }
  auto pool = std::make_shared<Pool>(std::move(options));
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) pool->ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) pool->ca_dir = dir;
  pool->multi = curl_multi_init();
  if (!pool->multi) return fail("builder error");
  curl_multi_setopt(pool->multi, CURLMOPT_SOCKETFUNCTION, &Pool::socket_cb);
  curl_multi_setopt(pool->multi, CURLMOPT_SOCKETDATA, pool.get());
  curl_multi_setopt(pool->multi, CURLMOPT_TIMERFUNCTION, &Pool::timer_cb);
  curl_multi_setopt(pool->multi, CURLMOPT_TIMERDATA, pool.get());
  return Client(std::move(pool));
}

namespace {

// A method that only reads (RFC 9110's safe methods and WebDAV's queries):
// its redirects are followed wherever they lead, as a GET's.
bool safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PROPFIND" || method == "REPORT";
}

// Parses and checks the URL: http or https with a host. Empty on failure.
std::optional<std::string> normalise_url(const std::string& url, bool& parsed) {
  parsed = false;
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    parsed = true;
    char* scheme = nullptr;
    char* full = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
        curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK)
      out = full;
    curl_free(scheme);
    curl_free(full);
  }
  curl_url_cleanup(h);
  return out;
}

}  // namespace

namespace {

// A failure that a connection gone while it lay idle gives: nothing came
// back in time, or the peer's end went unseen until the request was sent.
bool lost_connection(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// One exchange of `request`. `fresh`: on a new connection whatever the pool
// keeps. `lost_idle`, when given, is set when the request failed before the
// response head on a connection the pool had kept (it may have died while
// idle, in a sleep or on a network that changed).
asio::awaitable<Result<Response>> send_once(std::shared_ptr<Client::Pool> pool_, Request request, bool fresh,
                                            bool* lost_idle) {
  bool parsed = false;
  auto url = normalise_url(request.url, parsed);
  if (!url) {
    if (!parsed) co_return fail("builder error");
    co_return fail(with_url("builder error", request.url));
  }
  // Header names and values are checked before anything is built.
  for (const auto& [name, value] : request.headers)
    if (!valid_header_name(name) || !valid_header_value(value)) co_return fail(with_url("builder error", *url));
  if (request.basic_auth && (!valid_header_value(request.basic_auth->user) ||
                             request.basic_auth->user.find(':') != std::string::npos))
    co_return fail(with_url("builder error", *url));

  auto t = std::make_shared<Transfer>();
  t->pool = pool_;
  t->url = *url;
  t->home = &io();
  t->easy = curl_easy_init();
  if (!t->easy) co_return fail(with_url("builder error", *url));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url->c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  t->follow = pool_->options.follow_redirects;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, pool_->options.max_redirects);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  t->method = request.method;
  t->write = !safe_method(request.method);
  // 301 and 302 keep a body and its method; redirect_refusal decides which
  // redirects of a write are followed.
  if (request.method != "GET" && request.method != "HEAD")
    curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // Asks for every encoding this libcurl decodes, and decodes what comes
  // (also when the request names its own Accept-Encoding, as the one below).
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (request.identity_encoding && !has_header(request.headers, "Accept-Encoding"))
    request.headers.emplace_back("Accept-Encoding", "identity");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  // Verification stays on; the trust store is the system's, or the one the
  // standard variables name, as the system's own tools read them.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!pool_->ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, pool_->ca_file.c_str());
  if (!pool_->ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, pool_->ca_dir.c_str());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  // Kept connections are probed while idle, so that one a network dropped
  // silently is found dead and closed rather than reused.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 10L);
  {
    // After a wake, the connections kept for this origin from before are
    // suspect: curl drops every idle one (of any age of a second or more)
    // instead of reusing it.
    const std::uint64_t mark = platform::wake_mark();
    bool suspect = fresh;
    if (auto o = origin(*url)) {
      std::lock_guard lock(pool_->mutex);
      auto [it, added] = pool_->marks.try_emplace(*o, mark);
      if (!added && it->second != mark) {
        suspect = true;
        it->second = mark;
      }
    }
    if (suspect) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 0L);
    if (fresh) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  auto total = request.timeout ? request.timeout : pool_->options.timeout;
  auto connect = request.connect_timeout ? request.connect_timeout : pool_->options.connect_timeout;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total ? to_ms(*total) : 0L);
  // curl's own default connect limit is 300 s; "none" means none.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect ? to_ms(*connect) : static_cast<long>(INT_MAX));
  t->stall = request.stall ? request.stall : pool_->options.stall;
  if (t->stall) {
    t->stall_timer = std::make_unique<asio::steady_timer>(io());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  }
  if (!pool_->options.extra_ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &pool_->options.extra_ca_file);
  }
  if (request.basic_auth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, request.basic_auth->user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }

  Headers headers = request.headers;
  const std::string& method = request.method;
  bool has_body = !std::holds_alternative<std::monostate>(request.body.value);
  std::string content_type;
  if (auto* b = std::get_if<Body::Bytes>(&request.body.value)) {
    content_type = b->content_type;
    // Sent from the transfer's own copy of the bytes, which it keeps until it
    // ends: a large body is not held a second time by curl.
    t->upload = std::move(b->data);
    t->body_size = static_cast<curl_off_t>(t->upload.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->upload.data());
  } else if (auto* j = std::get_if<Body::Json>(&request.body.value)) {
    content_type = "application/json";
    t->body_size = static_cast<curl_off_t>(j->text.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(j->text.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, j->text.c_str());
  } else if (auto* f = std::get_if<Body::Form>(&request.body.value)) {
    content_type = "application/x-www-form-urlencoded";
    std::string encoded = form_encode(f->pairs);
    t->body_size = static_cast<curl_off_t>(encoded.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(encoded.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, encoded.c_str());
  } else if (auto* pc = std::get_if<Body::Pieces>(&request.body.value)) {
    content_type = pc->content_type;
    t->pieces = std::move(pc->texts);
    curl_off_t total = 0;
    for (const auto& piece : t->pieces) total += static_cast<curl_off_t>(piece.size());
    t->body_size = total;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, total);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
  } else if (auto* m = std::get_if<Body::Multipart>(&request.body.value)) {
    t->mime = curl_mime_init(e);
    for (const auto& part : m->parts) {
      curl_mimepart* p = curl_mime_addpart(t->mime);
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
  }
  if (has_body) {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  auto append = [&](const std::string& line) { t->header_list = curl_slist_append(t->header_list, line.c_str()); };
  if (!has_header(headers, "Accept")) append("Accept: */*");
  for (const auto& [name, value] : headers)
    append(value.empty() ? name + ";" : name + ": " + value);
  if (!has_header(headers, "Content-Type") && !std::holds_alternative<Body::Multipart>(request.body.value)) {
    // curl would label every POST body as a form otherwise.
    if (!content_type.empty())
      append("Content-Type: " + content_type);
    else if (has_body || method == "POST")
      append("Content-Type:");
  }
  append("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  auto pool = pool_;
  pool->locked([&] { pool->add(t); });

  auto woke = co_await wait_for(t, &has_head, std::nullopt);
  if (woke == Woke::cancelled) {
    pool->locked([&] { pool->remove(t); });
    co_return fail(with_url("error sending request", *url));
  }
  auto impl = std::make_unique<Response::Impl>();
  {
    std::lock_guard lock(t->mutex);
    if (!t->head_done) {
      if (request.body_sent) {
        curl_off_t sent = 0;
        long head = 0;
        *request.body_sent = t->body_size >= 0 && t->easy &&
                             curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &head) == CURLE_OK && head > 0 &&
                             curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
                             sent >= t->body_size;
      }
      if (lost_idle && t->reused && t->refused.empty() && lost_connection(t->result)) *lost_idle = true;
      std::string text = send_error(*t);
      co_return fail(text);
    }
    impl->status = t->status;
    impl->reason = t->reason;
    impl->headers = t->headers;
    impl->url = t->final_url;
  }
  impl->t = t;
  co_return Response(std::move(impl));
}

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request request) const {
  // A request that only reads and carries no body is sent once more, on a
  // new connection, when the kept one it went out on turned out dead.
  std::optional<Request> again;
  if (safe_method(request.method) && std::holds_alternative<std::monostate>(request.body.value)) again = request;
  bool lost_idle = false;
  auto first = co_await send_once(pool_, std::move(request), false, again ? &lost_idle : nullptr);
  if (first || !lost_idle) co_return first;
  co_return co_await send_once(pool_, std::move(*again), true, nullptr);
}


namespace {

// Scheme, host and effective port of a URL as this client will read it.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<Origin> out;
  std::string text(url);
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = Origin{shared::text::ascii_lower(scheme), shared::text::ascii_lower(host), port};
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

}  // namespace

bool same_origin(std::string_view base_url, std::string_view url) {
  auto a = origin_of(base_url);
  auto b = origin_of(url);
  return a && b && *a == *b;
}

std::optional<std::string> origin(std::string_view url) {
  auto o = origin_of(url);
  if (!o) return std::nullopt;
  return o->scheme + "://" + o->host + ":" + o->port;
}

}  // namespace vrem::platform::http
