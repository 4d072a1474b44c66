/*
 * Turns failures of a mail session into Portuguese messages for the user, each with a kind that
 * callers can act on and, for some refused logins, a second sentence of advice. Engine errors
 * enter through MailError::from, which words them by kind and then flags sessions that should not
 * be used further. TLS, connect and login failures have their own builders, and the login one
 * first cuts the server's reply down to a short reason and then picks advice from the account's
 * method, preset and hosts. Errors from several sides can finally be joined into one text.
 */
#include "mail/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "mail/imap/connection.hpp"
#include "shared/text.hpp"

namespace vrem::mail {

namespace {

namespace text = shared::text;

// Public mail domains the hints look at.
constexpr std::string_view microsoft365_domain = "office365.com";
constexpr std::string_view microsoft_consumer_domain = "outlook.com";
constexpr std::string_view gmail_domain = "gmail.com";
constexpr std::string_view icloud_suffix = "mail.me.com";
constexpr std::string_view yahoo_domain = "yahoo.com";

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The operating system's error number, whichever category carries it.
bool is_os_error(const std::error_code& ec, int number) {
  // The number alone is not enough: the same value in another category, such as a resolver's,
  // means something else. The category is matched by name, so asio's own system category counts
  // beside the standard ones.
  if (ec.value() != number) return false;
  std::string_view cat = ec.category().name();
  return cat == "system" || cat == "generic" || cat == "asio.system";
}

// One to five digits after an optional plus sign, so "65535" passes while "65536", "+" and
// "000001" do not. The length limit also keeps the sum at 99999 at most, so it cannot overflow.
bool is_u16_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || part.size() > 5) return false;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Exactly two dots must be present, which guarantees that both searches below succeed. "5.7.8"
// splits into 5, 7 and 8; "5.7" fails on the count and "5..8" on its empty middle part.
bool is_enhanced_status(std::string_view word) {
  if (std::count(word.begin(), word.end(), '.') != 2) return false;
  auto a = word.find('.');
  auto b = word.find('.', a + 1);
  return is_u16_number(word.substr(0, a)) && is_u16_number(word.substr(a + 1, b - a - 1)) &&
         is_u16_number(word.substr(b + 1));
}

// The engine's failure in the user's words, with the kind that tells the
// runner what to do with the session.
MailError from_engine_error(const imap::ImapError& error) {
  auto label = side_label(MailSide::Imap);
  using K = imap::ImapError::Kind;
  switch (error.kind) {
    case K::Io:
      return {fmt::format("{}: a conexão caiu ({}).", label, error.text), std::nullopt, MailErrorKind::Connection};
    case K::Closed:
      return {fmt::format("{}: a conexão caiu.", label), std::nullopt, MailErrorKind::Connection};
    case K::Bad:
      return {fmt::format("{}: o servidor não aceitou o comando ({}).", label, text::trim_unicode(error.text)), std::nullopt,
              MailErrorKind::Final};
    case K::No:
      return {fmt::format("{}: o servidor recusou ({}).", label, text::trim_unicode(error.text)), std::nullopt,
              MailErrorKind::Final};
    // Kinds without a case of their own end up here, worded by the error's own description instead
    // of its raw text.
    default:
      return {fmt::format("{}: resposta inesperada do servidor ({}).", label, error.description()), std::nullopt,
              MailErrorKind::Protocol};
  }
}

}  // namespace

std::string_view side_label(MailSide side) { return side == MailSide::Imap ? "IMAP (entrada)" : "SMTP (saída)"; }

MailError MailError::final_(std::string_view text) { return MailError{std::string(text), std::nullopt, MailErrorKind::Final}; }

// The broken-session flag is set apart from the kind: a refused command stays Final for the user
// even when its text shows that the session must go.
MailError MailError::from(const imap::ImapError& error) {
  MailError out = from_engine_error(error);
  using K = imap::ImapError::Kind;
  // The server broke one of its own rules on this connection, or answers
  // from a view of a mailbox that only this connection still holds (a
  // Dovecot process whose index no longer matches the files answers so
  // until the connection ends): see imap::breaks_session.
  if ((error.kind == K::No || error.kind == K::Bad) && imap::breaks_session(error.text)) out.session_broken = true;
  // A lost connection sets the flag only when the error carries bye; a plain drop is told by its
  // Connection kind alone.
  if ((error.kind == K::Io || error.kind == K::Closed) && error.bye) out.session_broken = true;
  return out;
}

std::string MailError::text() const { return detail ? message + " " + *detail : message; }

// Moves the message out instead of copying it, so the error must not be read for its message
// afterwards.
std::string MailError::into_text() && {
  if (!detail) return std::move(message);
  return std::move(message) + " " + *detail;
}

namespace error {

MailError tls_error(MailSide side, std::string_view host, std::string_view failure) {
  return {fmt::format("{}: falha na conexão segura (TLS) com {} ({}). Confira a porta e o tipo de segurança.",
                      side_label(side), host, failure),
          std::nullopt, MailErrorKind::Final};
}

MailError connect_error(MailSide side, std::string_view host, std::uint16_t port, std::error_code failure,
                        std::string_view failure_text) {
  // The caller's text wins over the code's own message. It is searched for resolver wording below
  // and shown only in the last, general message.
  std::string text = failure_text.empty() ? failure.message() : std::string(failure_text);
  auto label = side_label(side);
  std::string message;
  if (is_os_error(failure, ECONNREFUSED)) {
    message = fmt::format("{}: o servidor {}:{} recusou a conexão (porta certa?).", label, host, port);
  } else if (is_os_error(failure, ETIMEDOUT)) {
    message = fmt::format("{}: o servidor {} não respondeu.", label, host);
  } else {
    // The words searched for are in lower case, so the text must be too: "Name or service not
    // known" is found through "name or service".
    auto lower = shared::text::ascii_lower(text);
    bool unknown = false;
    for (std::string_view w : {"lookup", "resolve", "nodename", "name or service", "no such host"})
      if (lower.find(w) != std::string::npos) unknown = true;
    if (unknown)
      message = fmt::format("{}: não encontrei o servidor {} (endereço certo? há internet?).", label, host);
    else
      message = fmt::format("{}: não consegui conectar em {}:{} ({}).", label, host, port, text);
  }
  return {std::move(message), std::nullopt, MailErrorKind::Final};
}

// Each step shortens the text left by the one before, so their order matters. "permanent error
// (535): 5.7.8 Bad login. See help." loses the wrapper, then the code, then the second sentence,
// and comes back as "Bad login".
std::string auth_reason(std::string_view server_text) {
  std::string_view s = text::trim_unicode(server_text);
  // 2. A Rust-style debug wrapper: info: Some("...").
  constexpr std::string_view info = "info: Some(\"";
  if (auto at = s.find(info); at != std::string_view::npos) {
    s = s.substr(at + info.size());
    // Without the closing quote and bracket, everything after the opening is kept.
    if (auto end = s.find("\")"); end != std::string_view::npos) s = s.substr(0, end);
  }
  // 3., 4. The SMTP client's wording in front of the reply.
  for (std::string_view prefix : {"permanent error", "transient error"}) {
    if (text::ascii_istarts_with(s, prefix)) {
      if (auto at = s.find("): "); at != std::string_view::npos) s = s.substr(at + 3);
    }
  }
  // 5. An enhanced status code as the first word.
  {
    auto t = text::trim_unicode_start(s);
    auto word = t.substr(0, text::find_white_space(t));
    // A reply that is nothing but a code becomes empty here, and auth_error then shows no reason.
    if (!word.empty() && is_enhanced_status(word)) s = text::trim_unicode_start(t.substr(word.size()));
  }
  // 6. An IMAP response code.
  if (s.starts_with('[')) {
    if (auto at = s.find(']'); at != std::string_view::npos) s = text::trim_unicode_start(s.substr(at + 1));
  }
  // 7. The first sentence.
  if (auto at = s.find(". "); at != std::string_view::npos) s = s.substr(0, at + 1);
  // Trimming comes before the dots are removed, since trailing white space would hide them from
  // the loop.
  s = text::trim_unicode(s);
  while (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

// A preset decides alone, whether it names a provider or rules one out; hosts are looked at only
// for accounts without one.
std::optional<std::string> app_password_provider(const AuthAccount& account) {
  if (account.preset_label) {
    if (account.preset_requires_app_password) return *account.preset_label;
    return std::nullopt;
  }
  auto imap = text::ascii_lower(account.imap_host);
  auto smtp = text::ascii_lower(account.smtp_host);
  const std::pair<std::string_view, std::string_view> table[] = {
      {gmail_domain, "Gmail"}, {icloud_suffix, "iCloud"}, {yahoo_domain, "Yahoo"}};
  for (const auto& [suffix, name] : table) {
    // Either host is enough, and the first table entry that matches gives the name.
    if (ends_with(imap, suffix) || ends_with(smtp, suffix)) return std::string(name);
  }
  return std::nullopt;
}

// Google shows app passwords in groups, so for Gmail "abcd efgh" becomes "abcdefgh". For other
// accounts white space may belong to the password, which is returned unchanged.
std::string normalize_password(const AuthAccount& account, std::string_view password) {
  if (app_password_provider(account) != std::optional<std::string>("Gmail")) return std::string(password);
  std::string out;
  for (std::size_t i = 0; i < password.size();) {
    auto c = text::decode_utf8(password, i);
    // Bytes that are not valid UTF-8 are copied as they are. The loop moves on by the decoded
    // size, which must therefore be at least one for them too.
    if (!c.valid || !text::is_white_space(c.cp)) out.append(password.substr(i, c.size));
    i += c.size;
  }
  return out;
}

MailError auth_error(MailSide side, const AuthAccount& account, std::string_view server_text) {
  auto reason = auth_reason(server_text);
  // The leading space belongs to the suffix, so an empty reason leaves neither a gap nor empty
  // brackets in the message.
  std::string suffix = reason.empty() ? std::string() : fmt::format(" ({})", reason);
  auto label = side_label(side);
  MailError e{{}, std::nullopt, MailErrorKind::Auth};
  // Filled in through fmt::runtime, so a mistake in the placeholder shows up only when the message
  // is built.
  constexpr std::string_view reconnect = "Edite a conta e clique em “Reconectar com {}”.";
  switch (account.auth) {
    case AuthMethod::OauthGoogle:
      e.message = fmt::format("{}: {} recusou o acesso{}.", label, "o Google", suffix);
      e.detail = fmt::format(fmt::runtime(reconnect), "Google");
      break;
    case AuthMethod::OauthMicrosoft:
      e.message = fmt::format("{}: {} recusou o acesso{}.", label, "a Microsoft", suffix);
      // Only the incoming side can fail because IMAP is switched off for the mailbox, so SMTP gets
      // the plain reconnect advice.
      if (side == MailSide::Smtp)
        e.detail = fmt::format(fmt::runtime(reconnect), "Microsoft");
      else
        e.detail =
            "Se a conta acabou de ser conectada, o IMAP desta caixa pode estar desligado: o TI liga no Centro de "
            "administração do Microsoft 365 › Usuários › Email › Gerenciar aplicativos de email. Senão, edite a "
            "conta e clique em “Reconectar com Microsoft”.";
      break;
    case AuthMethod::Password: {
      e.message = fmt::format("{}: usuário ou senha recusados{}.", label, suffix);
      auto imap = text::ascii_lower(account.imap_host);
      auto smtp = text::ascii_lower(account.smtp_host);
      auto microsoft = [](const std::string& h) {
        return ends_with(h, microsoft365_domain) || ends_with(h, microsoft_consumer_domain);
      };
      // Tested before the app-password providers, because here the advice is to change the sign-in
      // method. An account that matches neither gets no detail.
      if (account.preset_label == std::optional<std::string>("Outlook.com") || microsoft(imap) || microsoft(smtp)) {
        e.detail = "A Microsoft não aceita mais senha em outros apps: edite a conta e use “Entrar com Microsoft”.";
      } else if (auto provider = app_password_provider(account)) {
        if (*provider == "Gmail")
          e.detail =
              "O Google não aceita a senha normal da conta em outros apps: use “Entrar com Google” ou uma senha de "
              "app (exige a verificação em 2 etapas).";
        else
          e.detail = fmt::format(
              "O {} exige uma senha de app (com verificação em 2 etapas ativa); a senha normal da conta não funciona "
              "aqui.",
              *provider);
      }
      break;
    }
  }
  return e;
}

// All messages come first, then the details. Two Gmail refusals, incoming and outgoing, give two
// message lines and one shared line of advice.
std::string join_errors(std::vector<MailError> errors) {
  std::vector<std::string> lines;
  for (auto& e : errors) lines.push_back(std::move(e.message));
  std::optional<std::string> last;
  for (auto& e : errors) {
    if (!e.detail) continue;
    // Only the previous detail is compared, so a repeat with a different one in between is listed
    // again.
    if (last && *last == *e.detail) continue;
    last = *e.detail;
    lines.push_back(*e.detail);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace error
}  // namespace vrem::mail
