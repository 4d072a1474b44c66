/*
 * Makes up a reproducible mail folder and stores it on an IMAP server. Each message is computed
 * from its number and the folder's size alone, through salted Draws streams, so a reply can work
 * out its ancestors' ids and its thread's subject without those messages being kept. message
 * builds headers first, then the text, then wraps it in an alternative part and a mixed part where
 * the draws say so. Its draws share one stream, so adding, removing or reordering one changes what
 * follows in that message. fill calls it for each number and sends the results in batches.
 */
#include "corpus.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "../raw_imap.hpp"
#include "shared/encoding.hpp"

namespace vrem::bench::corpus {

namespace {

// splitmix64: the stream of draws of one message, from its number and a salt.
struct Draws {
  std::uint64_t state;
  Draws(std::uint32_t n, std::uint64_t salt) : state(n * 0x9E3779B97F4A7C15ull ^ salt) {}
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool percent(unsigned p) { return below(100) < p; }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& from) {
    return from[below(N)];
  }
};

constexpr std::array<std::string_view, 24> kFirst{
    "Ana",    "Bruno",   "Carla",  "Débora", "Eduardo", "Fábio",  "Gustavo", "Helena",
    "Íris",   "João",    "Karina", "Lúcia",  "Márcio",  "Natália", "Otávio", "Patrícia",
    "Renato", "Sérgio",  "Tânia",  "Ubiratã", "Vânia",  "Wagner", "Yara",    "Zé"};
constexpr std::array<std::string_view, 16> kLast{"Souza",    "Conceição", "Araújo",  "Gonçalves",
                                                 "Lima",     "Magalhães", "Pereira", "Simões",
                                                 "Brandão",  "Figueiredo", "Guimarães", "Ribeiro",
                                                 "Assunção", "Nogueira",  "Müller",  "Castro"};
constexpr std::array<std::string_view, 8> kDomains{"empresa.com.br", "cliente.com.br", "fornecedor.net",
                                                   "gmail.com",      "outlook.com",    "prefeitura.sp.gov.br",
                                                   "escritorio.adv.br", "example.org"};
constexpr std::array<std::string_view, 20> kTopics{
    "Relatório semanal",   "Proposta comercial",   "Reunião de alinhamento", "Pedido de compra",
    "Nota fiscal",         "Orçamento revisado",   "Contrato de prestação",  "Cronograma do projeto",
    "Atualização do ERP",  "Férias da equipe",     "Inventário do estoque",  "Fechamento do mês",
    "Convite: treinamento", "Ajuste de preços",    "Entrega atrasada",       "Auditoria interna",
    "Folha de pagamento",  "Migração de servidor", "Reclamação de cliente",  "Boletim informativo"};
constexpr std::array<std::string_view, 12> kQualifiers{"— versão final", "(urgente)", "de março", "para aprovação",
                                                       "2º trimestre",   "revisão",   "nº 4471",  "— dúvidas",
                                                       "pendências",     "São Paulo", "filial sul", "ação necessária"};
constexpr std::array<std::string_view, 40> kWords{
    "segue",     "anexo",    "conforme",  "combinado", "pedido",     "cliente",    "prazo",   "entrega",
    "reunião",   "relatório", "valores",  "período",   "aprovação",  "estoque",    "produto", "serviço",
    "contrato",  "número",   "fornecedor", "pagamento", "orçamento", "equipe",     "semana",  "projeto",
    "atualização", "sistema", "cadastro", "ajuste",     "fatura",     "documento",  "informação", "análise",
    "próximo",   "passo",    "revisão",   "dúvida",     "obrigado",   "atenciosamente", "até", "amanhã"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct Attachment {
  std::string_view type;
  std::string_view name;  // {} takes the message number
  bool international;     // the name goes out as RFC 2231 UTF-8
};
constexpr std::array<Attachment, 5> kAttachments{{
    {"application/pdf", "relatorio-{}.pdf", false},
    {"image/png", "foto {}.png", false},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Ata da reunião {}.docx", true},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "planilha-orçamento-{}.xlsx", true},
    {"image/jpeg", "IMG_{}.jpg", false},
}};

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A header value in encoded words of at most 30 bytes each (never splitting a
// character), folded between words.
std::string b_words(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Thirty bytes make 40 base64 characters and a 52-character word, within the 75 that an
    // encoded word may take. If the cut falls inside a character, `end` steps back to its lead
    // byte: a two-byte letter at offset 29 moves whole to the next word.
    std::size_t end = std::min(text.size(), at + 30);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Decoders drop the white space between adjacent encoded words, so folding here adds nothing
    // to the text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + shared::encoding::base64_encode(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

// A display name as a Q-encoded word where it is not plain ASCII.
std::string q_word(std::string_view text) {
  if (ascii(text)) return "\"" + std::string(text) + "\"";
  std::string out = "=?UTF-8?Q?";
  for (unsigned char c : text) {
    // In Q encoding "_" stands for a space, so a real underscore is escaped below. "João Souza"
    // gives =?UTF-8?Q?Jo=C3=A3o_Souza?=.
    if (c == ' ')
      out += '_';
    else if (c >= 0x80 || c == '=' || c == '?' || c == '_' || c == '"')
      out += fmt::format("={:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out + "?=";
}

// Expects CRLF line ends. A space right before CRLF is not escaped, so callers must not end a line
// with one; paragraphs never does.
std::string quoted_printable(std::string_view text) {
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      column = 0;
      continue;
    }
    std::string piece = (c >= 0x80 || c == '=') ? fmt::format("={:02X}", c) : std::string(1, static_cast<char>(c));
    // The limit is 75 because the soft break's "=" takes column 76. An escape is placed whole: at
    // column 73, "=C3" would reach 76, so the break comes first.
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

std::string wrapped_base64(std::string_view bytes) {
  std::string b64 = shared::encoding::base64_encode(bytes), out;
  out.reserve(b64.size() + b64.size() / 38 + 2);
  for (std::size_t i = 0; i < b64.size(); i += 76) out.append(b64, i, 76).append("\r\n");
  return out;
}

struct Person {
  std::string name, address;
};

Person person(std::size_t index) {
  auto first = kFirst[index % kFirst.size()];
  auto last = kLast[(index / kFirst.size()) % kLast.size()];
  auto domain = kDomains[(index * 7) % kDomains.size()];
  // The address's local part spells the name in ASCII, as people choose it.
  static constexpr std::array<std::pair<std::string_view, char>, 14> kPlain{{{"á", 'a'}, {"â", 'a'}, {"ã", 'a'},
                                                                             {"é", 'e'}, {"ê", 'e'}, {"í", 'i'},
                                                                             {"Í", 'i'}, {"ó", 'o'}, {"ô", 'o'},
                                                                             {"õ", 'o'}, {"ú", 'u'}, {"ü", 'u'},
                                                                             {"ç", 'c'}, {"É", 'e'}}};
  std::string local;
  const std::string full = fmt::format("{}.{}", first, last);
  for (std::size_t i = 0; i < full.size();) {
    unsigned char u = static_cast<unsigned char>(full[i]);
    if (u < 0x80) {
      local += static_cast<char>(std::tolower(u));
      ++i;
      continue;
    }
    auto plain = std::find_if(kPlain.begin(), kPlain.end(),
                              [&](const auto& p) { return std::string_view(full).substr(i).starts_with(p.first); });
    // A character missing from kPlain is left out of the address, so a new accented name needs its
    // letters added there. The loop below then skips the character's remaining bytes.
    if (plain != kPlain.end()) local += plain->second;
    for (++i; i < full.size() && (static_cast<unsigned char>(full[i]) & 0xC0) == 0x80;) ++i;
  }
  return {fmt::format("{} {}", first, last), fmt::format("{}{}@{}", local, index % 3, domain)};
}

std::string mailbox(const Person& p) { return q_word(p.name) + " <" + p.address + ">"; }

// The message this one answers (0: it starts a thread): two in five are
// replies to one of the 40 before them.
std::uint32_t parent_of(std::uint32_t n) {
  Draws d(n, 0x7468726561ull);
  if (n < 2 || !d.percent(40)) return 0;
  // The result lies between 1 and n - 1, so following parents always ends: n = 2 gives 1, and n =
  // 100 gives 60 to 99.
  return n - 1 - static_cast<std::uint32_t>(d.below(std::min<std::uint32_t>(n - 1, 40)));
}

std::string subject_of_thread(std::uint32_t root) {
  // Seeded by the thread's root alone, so the messages of a thread arrive at the same subject
  // without shared state.
  Draws d(root, 0x7375626a656374ull);
  return fmt::format("{} {}", d.pick(kTopics), d.pick(kQualifiers));
}

std::string paragraphs(Draws& d, std::size_t bytes) {
  std::string out;
  std::string line;
  while (out.size() < bytes) {
    std::string_view word = d.pick(kWords);
    if (line.size() + word.size() + 1 > 70) {
      out += line + "\r\n";
      line.clear();
      if (d.percent(15)) out += "\r\n";
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  return out + line + "\r\n";
}

std::string date_header(time_t t) {
  // Shifting by three hours and formatting as UTC gives the -0300 clock whatever the machine's
  // time zone: 1672628400 becomes Mon, 2 Jan 2023 00:00:00.
  time_t local = t - 3 * 3600;
  tm parts{};
  gmtime_r(&local, &parts);
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} -0300", kDays[static_cast<std::size_t>(parts.tm_wday)],
                     parts.tm_mday, kMonths[static_cast<std::size_t>(parts.tm_mon)], parts.tm_year + 1900,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string internal_date(time_t t) {
  time_t local = t - 3 * 3600;
  tm parts{};
  gmtime_r(&local, &parts);
  return fmt::format("{:02}-{}-{} {:02}:{:02}:{:02} -0300", parts.tm_mday,
                     kMonths[static_cast<std::size_t>(parts.tm_mon)], parts.tm_year + 1900, parts.tm_hour,
                     parts.tm_min, parts.tm_sec);
}

// The product wraps at 32 bits, and `n` itself keeps the ids distinct. Replies name their
// ancestors through this function, so the ids match without being stored.
std::string message_id(std::uint32_t n) { return fmt::format("<{}.{:x}@mail.empresa.com.br>", n, n * 2654435761u); }

}  // namespace

Message message(std::uint32_t n, std::uint32_t total) {
  Draws d(n, 0x6d657373616765ull);
  // Two years of mail, newest last; a message lands within its own step.
  const time_t start = 1672628400;  // 2 Jan 2023 00:00 -0300
  // At 20,000 messages a step is 63,072,000 / 20,000 = 3,153 s. Above 1,051,200 messages the 60 s
  // floor applies and the span grows past two years.
  const time_t step = std::max<time_t>(60, 2 * 365 * 24 * 3600 / std::max<std::uint32_t>(total, 1));
  // The draw is below one step, so message n + 1 is always later than n, and a reply later than
  // its parent.
  const time_t sent = start + static_cast<time_t>(n) * step + static_cast<time_t>(d.below(static_cast<std::size_t>(step)));

  std::vector<std::uint32_t> chain;  // parent first, up to the thread's root
  // Parents are recomputed, not looked up. Past 200 ancestors the walk stops and the last one
  // reached serves as the root.
  for (std::uint32_t p = parent_of(n); p != 0 && chain.size() < 200; p = parent_of(p)) chain.push_back(p);
  const std::uint32_t root = chain.empty() ? n : chain.back();
  const std::string topic = subject_of_thread(root);
  std::string subject = ascii(topic) ? topic : b_words(topic);
  if (!chain.empty()) subject = (d.percent(85) ? "Re: " : "RES: ") + subject;

  const Person from = person(d.below(300));
  std::string to = mailbox({"Ana Souza", "ana.souza@empresa.com.br"});
  for (std::size_t extra = d.below(4); extra > 0; --extra) to += ",\r\n " + mailbox(person(d.below(300)));

  std::string headers = fmt::format("Return-Path: <{0}>\r\nDate: {1}\r\nFrom: {2}\r\nTo: {3}\r\n",
                                    from.address, date_header(sent), mailbox(from), to);
  if (d.percent(25)) headers += "Cc: " + mailbox(person(d.below(300))) + "\r\n";
  headers += fmt::format("Subject: {}\r\nMessage-ID: {}\r\n", subject, message_id(n));
  if (!chain.empty()) {
    headers += "In-Reply-To: " + message_id(chain.front()) + "\r\nReferences:";
    const std::size_t shown = std::min<std::size_t>(chain.size(), 10);
    // Oldest first, with the parent last. A chain of 12 prints chain[9] down to chain[0], which
    // leaves out its two oldest, the root among them.
    for (std::size_t i = shown; i-- > 0;) headers += " " + message_id(chain[i]);
    headers += "\r\n";
  }
  headers += "MIME-Version: 1.0\r\nX-Mailer: Correio Interno 4.2\r\n";

  const std::string text = paragraphs(d, 400 + d.below(3200));
  const std::string plain_part = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                 quoted_printable(text);
  std::string body_part = plain_part;
  if (d.percent(35)) {
    std::string html = "<html><body><p>";
    // The CR goes and the LF becomes a break tag, so the HTML is one long line that
    // quoted_printable then folds. The words hold no markup characters, so nothing needs escaping.
    for (char c : text) {
      if (c == '\n') html += "<br>";
      if (c != '\r' && c != '\n') html += c;
    }
    html += "</p><p style=\"color:#555\">-- <br>Enviado pelo Correio Interno</p></body></html>\r\n";
    // "alt-" here and "mix-" below keep the nested boundaries apart, so an inner delimiter never
    // closes the outer part.
    const std::string b = fmt::format("alt-{:08x}", n * 40503u);
    body_part = fmt::format(
        "Content-Type: multipart/alternative; boundary=\"{0}\"\r\n\r\n--{0}\r\n{1}\r\n--{0}\r\n"
        "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n{2}\r\n--{0}--\r\n",
        b, plain_part, quoted_printable(html));
  }

  std::string whole;
  if (d.percent(17)) {
    const Attachment& a = d.pick(kAttachments);
    const std::string name = fmt::vformat(a.name, fmt::make_format_args(n));
    std::string bytes(2048 + d.below(46 * 1024), '\0');
    for (auto& c : bytes) c = static_cast<char>(d.next() >> 56);
    std::string disposition;
    if (a.international) {
      std::string encoded;
      // Bytes are escaped, not characters: "ã" becomes %C3%A3 and a space %20.
      for (unsigned char c : name)
        encoded += std::isalnum(c) || c == '.' || c == '-' ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
      disposition = fmt::format("attachment;\r\n filename*=UTF-8''{}", encoded);
    } else {
      disposition = fmt::format("attachment; filename=\"{}\"", name);
    }
    const std::string b = fmt::format("mix-{:08x}", n * 69069u);
    // The attachment's data is followed directly by the closing delimiter because wrapped_base64
    // already ends in CRLF; the body part gets a CRLF of its own.
    whole = headers + fmt::format(
                          "Content-Type: multipart/mixed; boundary=\"{0}\"\r\n\r\nThis is a multi-part message in MIME format.\r\n"
                          "--{0}\r\n{1}\r\n--{0}\r\nContent-Type: {2}\r\nContent-Disposition: {3}\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n{4}--{0}--\r\n",
                          b, body_part, a.type, disposition, wrapped_base64(bytes));
  } else {
    whole = headers + body_part;
  }

  std::vector<std::string> flags;
  // The newest 200 of the folder: with 20,000, `n` from 19,801. The 200 is added to `n` because
  // `total` is unsigned and a subtraction would wrap in a folder of fewer than 200.
  const bool recent = n + 200 > total;
  if (!recent ? d.percent(97) : d.percent(20)) flags.push_back("\\Seen");
  // Seen is the one flag that can be present here, so an unread message is never marked answered.
  if (!flags.empty() && d.percent(8)) flags.push_back("\\Answered");
  if (d.percent(2)) flags.push_back("\\Flagged");
  return {std::move(whole), fmt::format("({})", fmt::join(flags, " ")), internal_date(sent)};
}

std::uint32_t folder_size(std::uint32_t fallback) {
  const char* set = std::getenv("VREM_BENCH_FOLDER_MESSAGES");
  if (!set) return fallback;
  std::uint32_t n = 0;
  std::string_view text(set);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole value has to be a number that fits 32 bits: "20k", "-1", "0" and "5000000000" give
  // the fallback.
  return ec == std::errc{} && end == text.data() + text.size() && n > 0 ? n : fallback;
}

// `s` must outlive the coroutine, while `mailbox` is a copy held in its frame. The name goes
// between quotes as it is, so it must hold no quote or backslash. Batches stored before a failure
// stay in the folder.
asio::awaitable<Result<void>> fill(mail::imap::Session& s, std::string mailbox, std::uint32_t total) {
  if (!s.offers("MULTIAPPEND") || !s.offers("LITERAL+"))
    co_return fail("the server offers no MULTIAPPEND with LITERAL+");
  constexpr std::uint32_t kPerCommand = 250;
  for (std::uint32_t first = 1, k = 1; first <= total; first += kPerCommand, ++k) {
    const std::string tag = fmt::format("M{}", k);
    std::string command = fmt::format("{} APPEND \"{}\"", tag, mailbox);
    for (std::uint32_t n = first; n < first + kPerCommand && n <= total; ++n) {
      auto m = message(n, total);
      // The "+" in the literal's size tells the server that no go-ahead is awaited, so a batch can
      // be sent in one piece. The size must be the text's exact byte count, or the server would
      // take the next message's start from the wrong place.
      command += fmt::format(" {} \"{}\" {{{}+}}\r\n", m.flags, m.internal_date, m.text.size());
      command += m.text;
    }
    command += "\r\n";
    std::string tagged;
    if (co_await raw_written(s, tag, command, &tagged) < 0) co_return fail("APPEND: the connection failed");
    if (!tagged.starts_with("OK")) co_return fail("APPEND refused: " + tagged);
  }
  co_return Result<void>{};
}

}  // namespace vrem::bench::corpus
