#include "mail/assistant/ai.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/text.hpp"

namespace vrem::mail::ai {

namespace text = shared::text;

namespace {

// Byte length of the first `n` characters of `s`, or npos when `s` has at
// most `n` characters.
std::size_t prefix_of_chars(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string_view::npos;  // never more characters than bytes
  std::size_t i = 0, count = 0;
  while (i < s.size()) {
    if (count == n) return i;
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII and well-formed sequences by their lead byte; anything else as
    // the decoder counts it.
    std::size_t step = c < 0x80 ? 1 : text::decode_utf8(s, i).size;
    i += step;
    ++count;
  }
  return std::string_view::npos;
}

// The pieces of `s` between runs of white space, joined with single blanks.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = text::decode_utf8(s, i);
    if (c.valid && text::is_white_space(c.cp)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(s.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool matches_folded(std::string_view text_at, std::string_view tag) {
  if (text_at.size() < tag.size()) return false;
  for (std::size_t k = 0; k < tag.size(); ++k)
    if (text::ascii_lower(text_at[k]) != tag[k]) return false;
  return true;
}

// The plain form of escape_tag: search an ASCII-lowered copy left to right
// and neutralise the "<" (or "</") before each occurrence.
std::string escape_tag_by_search(std::string_view s, std::string_view tag) {
  std::string folded = text::ascii_lower(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t copied = 0;
  for (std::size_t p = folded.find(tag); p != std::string::npos; p = folded.find(tag, p + tag.size())) {
    std::size_t lt = std::string::npos;
    if (p >= 2 && s[p - 2] == '<' && s[p - 1] == '/') lt = p - 2;
    else if (p >= 1 && s[p - 1] == '<') lt = p - 1;
    if (lt == std::string::npos || lt < copied) continue;
    out.append(s.substr(copied, lt - copied));
    out += "&lt;";
    copied = lt + 1;
  }
  out.append(s.substr(copied));
  return out;
}

std::string_view draft_kind(shared::mail::DraftMode mode) {
  using M = shared::mail::DraftMode;
  switch (mode) {
    case M::New: return "mensagem nova";
    case M::Reply: return "resposta ao remetente";
    case M::ReplyAll: return "resposta a todos";
    case M::Forward: return "encaminhamento (escreva a nota que vai acima da mensagem encaminhada)";
  }
  return "mensagem nova";
}

// Candidate objects. The candidate that opens at a "{" is what a walk from
// it takes: braces counted outside JSON texts (a double quote opens one, a
// backslash in one passes over the next byte, a double quote closes it),
// ending at the "}" that brings the count back to 0. Walks from two braces
// may disagree on what is inside a text, so each "{" has a walk of its own;
// all of them are resolved in one pass from the end of the answer:
//   text_end[i]: where a text whose content starts at i closes (npos: never);
//   a walk outside texts steps from i to i + 1, or past the text that a
//   double quote at i opens (to the end when it never closes);
//   rise[i]: the first position after i at which a walk from i has seen one
//   more "}" than "{" (npos: never). A "{" at q then ends at rise[q + 1] - 1.
class Candidates {
 public:
  // Positions are held in 32 bits (an answer is searched in its first 4 GiB
  // less two bytes) and the tables are not cleared first: on a long answer
  // the memory itself is the cost.
  static constexpr std::uint32_t none = UINT32_MAX;
  static constexpr std::size_t limit = UINT32_MAX - 2;

  explicit Candidates(std::string_view s)
      : s_(s), text_end_(new std::uint32_t[s.size() + 2]), rise_(new std::uint32_t[s.size() + 1]) {
    const std::size_t n = s.size();
    text_end_[n] = text_end_[n + 1] = none;
    for (std::size_t i = n; i-- > 0;) {
      char c = s[i];
      if (c == '"') text_end_[i] = static_cast<std::uint32_t>(i);
      else if (c == '\\') text_end_[i] = text_end_[i + 2];
      else text_end_[i] = text_end_[i + 1];
    }
    rise_[n] = none;
    for (std::size_t i = n; i-- > 0;) {
      char c = s[i];
      std::size_t next = step(i);
      if (c == '}') rise_[i] = static_cast<std::uint32_t>(next);
      else if (c == '{') rise_[i] = rise_[next] == none ? none : rise_[rise_[next]];
      else rise_[i] = rise_[next];
    }
  }

  // The "}" that ends the candidate opening at s[open] ("{"), or npos.
  std::size_t end(std::size_t open) const {
    std::uint32_t r = rise_[open + 1];
    return r == none ? npos : std::size_t{r} - 1;
  }

  // Where a walk outside texts goes from i (< size).
  std::size_t step(std::size_t i) const {
    if (s_[i] != '"') return i + 1;
    std::uint32_t close = text_end_[i + 1];
    return close == none ? s_.size() : std::size_t{close} + 1;
  }

  static constexpr std::size_t npos = std::string_view::npos;

 private:
  std::string_view s_;
  std::unique_ptr<std::uint32_t[]> text_end_;
  std::unique_ptr<std::uint32_t[]> rise_;
};

// Checks a JSON text without building it; on failure, how many bytes were
// read when the parser gave up.
struct Checker : nlohmann::json_sax<nlohmann::json> {
  std::size_t failed_at = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    failed_at = position;
    return false;
  }
};

// The first candidate, in the order of the "{" that open them, that is a
// JSON object. Each candidate is parsed at most once, and most not at all:
// when one fails, the parser read valid JSON up to the byte where it gave
// up, so every "{" that opens an object inside that stretch (not inside one
// of its texts) opens a valid object when that object closes before that
// byte, and fails at the same byte otherwise.
std::optional<nlohmann::json> find_object(std::string_view answer) {
  enum : unsigned char { unknown, fails, valid };
  // Nothing before the first "{" takes part in any candidate.
  std::size_t first = answer.find('{');
  if (first == std::string_view::npos) return std::nullopt;
  answer.remove_prefix(first);
  answer = answer.substr(0, std::min(answer.size(), Candidates::limit));
  Candidates candidates(answer);
  std::vector<unsigned char> known(answer.size(), unknown);
  for (std::size_t open = answer.find('{'); open != std::string_view::npos; open = answer.find('{', open + 1)) {
    if (known[open] == fails) continue;
    std::size_t end = candidates.end(open);
    if (end == std::string_view::npos) continue;
    std::string_view candidate = answer.substr(open, end - open + 1);
    if (known[open] != valid) {
      Checker check;
      if (!nlohmann::json::sax_parse(candidate.begin(), candidate.end(), &check)) {
        std::size_t gave_up = open + (check.failed_at > 0 ? check.failed_at - 1 : 0);
        for (std::size_t i = open + 1; i < gave_up; i = candidates.step(i)) {
          if (answer[i] != '{') continue;
          std::size_t inner = candidates.end(i);
          known[i] = inner != std::string_view::npos && inner < gave_up ? valid : fails;
        }
        continue;
      }
    }
    auto v = nlohmann::json::parse(candidate, nullptr, false);
    if (!v.is_discarded() && v.is_object()) return v;
  }
  return std::nullopt;
}

// The member `key` when it is a JSON text, trimmed and not empty.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string v = trimmed(it->get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  return v;
}

const shared::mail::BoardOption* board_by_id(const CardSuggestRequest& request, std::string_view id) {
  for (const auto& b : request.boards)
    if (b.id == id) return &b;
  return nullptr;
}

std::optional<std::string> pick_class(const shared::mail::BoardOption& board, std::string_view wanted) {
  for (const auto& c : board.classes)
    if (c.value == wanted) return c.value;
  for (const auto& c : board.classes)
    if (text::ascii_iequals(c.value, wanted) || text::ascii_iequals(text::trim(c.label), wanted)) return c.value;
  return std::nullopt;
}

std::optional<std::string> pick_task_type(const shared::mail::BoardOption& board, std::string_view wanted) {
  for (const auto& t : board.task_types)
    if (t == wanted) return t;
  for (const auto& t : board.task_types)
    if (text::ascii_iequals(t, wanted)) return t;
  return std::nullopt;
}

}  // namespace

// ---- framing

std::string system_text(std::string_view prompt) {
  std::string out;
  out.reserve(prompt.size() + 2 + UNTRUSTED_EMAIL_GUARD.size());
  out.append(prompt);
  out += "\n\n";
  out.append(UNTRUSTED_EMAIL_GUARD);
  return out;
}

std::string truncate_chars(std::string_view s) {
  std::size_t cut = prefix_of_chars(s, kBodyLimit);
  if (cut == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, cut));
  out.append(kCutMarker);
  return out;
}

namespace {

// Appends escape_tag(s, tag) to `out`.
void escape_tag_into(std::string& out, std::string_view s, std::string_view tag) {
  if (tag.empty()) {
    out.append(s);
    return;
  }
  // A tag holding "<" or "/" could overlap the bytes before another copy of
  // itself; only then is the plain search needed.
  if (tag.find_first_of("</") != std::string_view::npos) {
    out += escape_tag_by_search(s, tag);
    return;
  }
  // Otherwise an occurrence matters only right after "<" or "</", and no two
  // such occurrences can overlap: looking at each "<" finds the same ones.
  std::size_t copied = 0;
  const char* base = s.data();
  std::size_t i = 0;
  while (i < s.size()) {
    const void* hit = std::memchr(base + i, '<', s.size() - i);
    if (!hit) break;
    std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    std::string_view after = s.substr(lt + 1);
    bool opens = matches_folded(after, tag) || (!after.empty() && after[0] == '/' && matches_folded(after.substr(1), tag));
    if (opens) {
      out.append(s.substr(copied, lt - copied));
      out += "&lt;";
      copied = lt + 1;
    }
    i = lt + 1;
  }
  out.append(s.substr(copied));
}

}  // namespace

std::string escape_tag(std::string_view s, std::string_view tag) {
  std::string out;
  out.reserve(s.size() + 16);
  escape_tag_into(out, s, tag);
  return out;
}

std::string delimited_source(const MailAiSource& source) {
  std::string inner = "De: ";
  inner += shared::mail::requester_from(source);
  inner += "\nData: ";
  inner += text::trim(source.date);
  inner += "\nAssunto: ";
  inner += text::trim(source.subject);
  inner += "\n\n";
  std::string_view body = text::trim(source.text);
  std::size_t cut = prefix_of_chars(body, kBodyLimit);
  inner += body.substr(0, cut);
  if (cut != std::string_view::npos) inner += kCutMarker;

  std::string out;
  out.reserve(inner.size() + 64);
  out += "<email_nao_confiavel>\n";
  escape_tag_into(out, inner, kEmailTag);
  out += "\n</email_nao_confiavel>";
  return out;
}

// ---- e-mail draft

std::string draft_user_prompt(const MailDraftRequest& request) {
  std::string out = "Tipo: ";
  out += draft_kind(request.mode);
  out += "\nIdioma da interface: ";
  out += text::trim(request.locale);
  out += "\nQuem escreve: ";
  out += text::trim(request.sender_name);
  out += "\nInstrução do usuário: ";
  out += text::trim(request.instruction);
  out += "\n";
  if (auto draft = text::trim(request.current_body); !draft.empty()) {
    std::string body = escape_tag(escape_tag(truncate_chars(draft), kDraftTag), kEmailTag);
    out += "\nRascunho atual (reescreva seguindo a instrução):\n<rascunho_atual>\n";
    out += body;
    out += "\n</rascunho_atual>\n";
  }
  if (request.source) {
    out += "\nE-mail original:\n";
    out += delimited_source(*request.source);
    out += "\n";
  } else {
    out += "\nNão há e-mail original: é uma mensagem nova.\n";
  }
  return out;
}

std::string clean_draft(std::string_view answer) {
  std::string_view s = text::trim(answer);
  if (s.starts_with("```")) {
    auto nl = s.find('\n');
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    s = text::trim(s);  // the end as the rule has it; the start is trimmed next anyway
    if (s.ends_with("```")) s.remove_suffix(3);
  }
  s = text::trim(s);

  std::string_view first = s.substr(0, s.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::string lowered = text::to_lower(text::trim(first));
  if (!lowered.starts_with("assunto:") && !lowered.starts_with("subject:") && !lowered.starts_with("asunto:"))
    return std::string(s);

  // The remaining lines, each without its own line ending, joined with "\n".
  std::size_t nl = s.find('\n');
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  std::string joined;
  joined.reserve(rest.size());
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    joined.append(line);
    if (end == std::string_view::npos) break;
    joined += '\n';
    rest.remove_prefix(end + 1);
  }
  return trimmed(joined);
}

// ---- card suggestion

std::string card_user_prompt(const CardSuggestRequest& request) {
  nlohmann::json options = nlohmann::json::array();
  for (const auto& b : request.boards) {
    if (request.kanban_id && b.id != *request.kanban_id) continue;
    nlohmann::json classes = nlohmann::json::array();
    for (const auto& c : b.classes) classes.push_back({{"label", c.label}, {"value", c.value}});
    options.push_back({{"classes", std::move(classes)}, {"id", b.id}, {"name", b.name}, {"task_types", b.task_types}});
  }
  std::string options_text;
  try {
    options_text = options.dump(2);
  } catch (const nlohmann::json::exception&) {
    options_text = "[]";
  }

  std::string out = "Idioma da interface: ";
  out += text::trim(request.locale);
  out += "\n";
  if (request.kanban_id) {
    out += "O usuário já escolheu o quadro ";
    out += *request.kanban_id;
    out += ": use este kanban_id.\n";
  }
  out += "Opções (quadros, classes e tipos permitidos):\n";
  out += options_text;
  out += "\n\nE-mail:\n";
  out += delimited_source(request.source);
  out += "\n";
  return out;
}

Result<CardSuggestion> parse_suggestion(std::string_view answer, const CardSuggestRequest& request) {
  auto object = find_object(answer);
  if (!object) return fail(std::string(kNoSuggestion));

  CardSuggestion out;
  if (request.kanban_id) {
    out.kanban_id = request.kanban_id;
  } else if (auto wanted = text_member(*object, "kanban_id")) {
    for (const auto& b : request.boards)
      if (b.id == *wanted || text::ascii_iequals(b.name, *wanted)) {
        out.kanban_id = b.id;
        break;
      }
  }

  if (out.kanban_id) {
    if (const auto* board = board_by_id(request, *out.kanban_id)) {
      if (auto c = text_member(*object, "class")) out.class_ = pick_class(*board, *c);
      if (auto t = text_member(*object, "task_type")) out.task_type = pick_task_type(*board, *t);
    }
  }

  if (auto title = text_member(*object, "title")) out.title = clip_title(*title);
  if (out.title.empty()) out.title = clip_title(request.source.subject);

  if (auto it = object->find("acceptance_criteria"); it != object->end() && it->is_string())
    out.acceptance_criteria = trimmed(it->get_ref<const std::string&>());
  return out;
}

std::string clip_title(std::string_view s) {
  std::string joined = collapse_white_space(s);
  std::size_t cut = prefix_of_chars(joined, kTitleLimit);
  if (cut == std::string_view::npos) return joined;
  joined.resize(cut);
  return trimmed(joined);
}

}  // namespace vrem::mail::ai
