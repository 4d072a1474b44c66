// The pieces of a chat turn on their own: previews, tool outcomes from the
// fake ERP, the user message in each provider's form, attachment files and
// the formatting protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/rest_client.hpp"
#include "commands/chat.hpp"
#include "fakes/erp.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"

namespace vrem::test {
namespace {

using nlohmann::json;
namespace chat = commands::chat;
using providers::provider::ContentBlock;
using providers::provider::MessageContent;

}  // namespace
}  // namespace vrem::test

namespace vrem::commands::chat {
// GoogleTest finds PrintTo through argument-dependent lookup, so it has to stay in ToolOutcome's
// own namespace; moved into the anonymous test namespace it would go unused and a failed
// comparison would show raw bytes. The order content, ok, preview, full matches the braces of the
// expected values in ChatTools, so a printed mismatch can be compared with its table row field by
// field.
void PrintTo(const ToolOutcome& o, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(o.content) << ", " << o.ok << ", " << ::testing::PrintToString(o.preview)
      << ", " << ::testing::PrintToString(o.full) << "}";
}
}  // namespace vrem::commands::chat

namespace vrem::test {
namespace {

// The limits here count bytes of the compact JSON text, quotes included, and the "..." is added on
// top of the limit instead of being taken out of it.
TEST(ChatPreviews, TruncateSummarizeAndPretty) {
  // Arguments of exactly 120 bytes show whole; 121 are cut, and a cut that
  // falls inside a character moves before it.
  json exact = std::string(118, 'a');  // 120 bytes with its quotes
  EXPECT_EQ(chat::truncate_json(exact, 120), exact.dump());
  // 119 letters and two quotes make 121 bytes. The first 120 are the opening quote and the 119
  // letters, so the cut costs just the closing quote.
  json longer = std::string(119, 'a');
  EXPECT_EQ(chat::truncate_json(longer, 120), longer.dump().substr(0, 120) + "...");
  // The JSON text is 122 bytes: a quote, 118 letters, two bytes of "é" and a quote. Cutting at 120
  // would keep half of "é", so the cut steps back to byte 119.
  json accented = std::string(118, 'a') + "é";  // "é" over bytes 120 and 121
  EXPECT_EQ(chat::truncate_json(accented, 120), "\"" + std::string(118, 'a') + "...");
  // The default nlohmann object keeps its keys sorted, so "a" comes before "z" whatever the order
  // of the input.
  EXPECT_EQ(chat::truncate_json(json::parse(R"({"z":1,"a":[true,null]})"), 120), R"({"a":[true,null],"z":1})");

  struct Case {
    const char* value;
    std::string summary;
  };
  // The order of the checks matters when several could apply: a "docs" array wins over a "data"
  // array, but a "docs" that is not an array is passed over and "data" is counted. Other objects
  // list their first three keys in sorted order, so of z, a, m and b the z is left out. Strings
  // lose their quotes; other scalars show as their JSON text.
  const std::vector<Case> cases = {
      {R"("abc")", "abc"},
      {"[]", "Array com 0 itens"},
      {"[1]", "Array com 1 itens"},
      {R"({"docs":[1,2,3],"data":[1]})", "3 documentos"},
      {R"({"docs":"x","data":[1,2]})", "2 registros"},
      {R"({"z":1,"a":2,"m":3,"b":4})", "{ a, b, m }"},
      {"{}", "{  }"},
      {"42", "42"},
      {"null", "null"},
      {"false", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::summarize_result(json::parse(c.value)), c.summary) << c.value;
  // Here the limit of 80 applies to the bare string, without quotes: 81 letters leave 80 and the
  // dots.
  EXPECT_EQ(chat::summarize_result(json(std::string(81, 'b'))), std::string(80, 'b') + "...");

  // Two spaces per level, and empty arrays and objects stay on one line instead of opening a line
  // for nothing.
  EXPECT_EQ(chat::pretty_result(json::parse(R"({"b":{},"a":[1,[]]})")),
            "{\n  \"a\": [\n    1,\n    []\n  ],\n  \"b\": {}\n}");
  // 1,500 bytes whole; one more is cut and marked.
  json whole = std::string(1498, 'c');
  EXPECT_EQ(chat::pretty_result(whole), whole.dump());
  // 1,499 letters and two quotes make 1,501 bytes, one past the limit. The closing quote is lost
  // and the mark follows on a line of its own, outside the 1,500.
  json over = std::string(1499, 'c');
  EXPECT_EQ(chat::pretty_result(over), over.dump().substr(0, 1500) + "\n... <truncado>");
}

// The tool name selects the fake ERP's answer, so one client covers the whole table. What is
// compared is the content for the model, the success flag, and the short and long forms for
// display.
TEST(ChatTools, OutcomesOfEveryKindOfErpAnswer) {
  FakeErp erp;
  api::RestClient client(erp.url());
  struct Case {
    std::string tool;
    chat::ToolOutcome want;
  };
  // The error quotes an excerpt of the body, here 399 letters closed by an ellipsis. The same long
  // text is expected as the preview too: a failure's preview is not held to the 80 that limits a
  // successful string.
  std::string garbage = "Erro ao executar garbage: Parse failed: expected value at line 1 column 1 — body: " +
                        std::string(399, 'x') + "…";
  // A refusal by the ERP prefixes the content with "Erro: " while preview and full carry the bare
  // reason, which may be empty. A failed request or an unreadable answer puts one identical text,
  // naming the tool, in all three. A success without a result becomes the JSON text null, still
  // with ok set.
  const std::vector<Case> cases = {
      {"ok_result", {R"({"docs":[1,2,3]})", true, "3 documentos", "{\n  \"docs\": [\n    1,\n    2,\n    3\n  ]\n}"}},
      {"ok_no_result", {"null", true, "null", "null"}},
      {"refused", {"Erro: Modulo bloqueado", false, "Modulo bloqueado", "Modulo bloqueado"}},
      {"refused_empty", {"Erro: ", false, "", ""}},
      {"refused_null", {"Erro: Sem permissao", false, "Sem permissao", "Sem permissao"}},
      {"upper_ok", {"Erro: Sem permissao", false, "Sem permissao", "Sem permissao"}},
      {"forbidden",
       {"Erro ao executar forbidden: 403 — forbidden", false, "Erro ao executar forbidden: 403 — forbidden",
        "Erro ao executar forbidden: 403 — forbidden"}},
      {"garbage", {garbage, false, garbage, garbage}},
  };
  for (const auto& c : cases) {
    auto got = platform::block_on(chat::run_tool(client, {"id-1", c.tool, json::object()}));
    EXPECT_EQ(got, c.want) << c.tool;
  }
  // An empty call id is not sent.
  erp.clear();
  (void)platform::block_on(chat::run_tool(client, {"", "ok_result", json::object()}));
  // The records were cleared just before, so at(0) is this request. Comparing the full list of
  // pairs proves that tool_call_id is absent, not sent empty, while empty arguments still go out
  // as "{}".
  EXPECT_EQ(erp.requests_to("/app/execute-tool").at(0).query_pairs(),
            (HeaderList{{"tool_name", "ok_result"}, {"tool_args", "{}"}}));

  // Undecodable answers name the record; a listed key given twice is refused.
  erp.script("/app/execute-tool", Reply::json(R"("ok")"));
  // The body is valid JSON of the wrong type, a bare string. Column 4 in the expected error is the
  // end of the four bytes of "ok" with its quotes, and the body is repeated after the dash.
  auto text = platform::block_on(chat::run_tool(client, {"i", "t", 1}));
  EXPECT_EQ(text.content, R"(Erro ao executar t: Parse failed: invalid type: string "ok", expected struct ExecuteToolResponse at line 1 column 4 — body: "ok")");
  erp.script("/app/execute-tool", Reply::json(R"({"tool_call_id":"i","status":"ok","status":"ok"})"));
  // nlohmann's parser by itself keeps the last of two equal keys without complaint, so this
  // refusal depends on a separate check. It applies even though both values are the same.
  EXPECT_NE(platform::block_on(chat::run_tool(client, {"i", "t", 1})).content.find("duplicate field `status`"),
            std::string::npos);
}

// A provider that only has a name, for the forms of the user message.
class Named final : public chat::LlmProvider {
 public:
  // Both capability flags are false for every Named, so whatever differs between the messages
  // built for two of them comes from name() alone.
  explicit Named(std::string name) : name_(std::move(name)) {}
  // The view points into name_, so it must not outlive the provider.
  std::string_view name() const override { return name_; }
  bool supports_tools() const override { return false; }
  bool supports_streaming() const override { return false; }
  asio::awaitable<Result<providers::provider::LlmResponse>> send_message(
      std::span<const chat::Message>, std::optional<std::string_view>, std::optional<std::span<const chat::ToolDef>>,
      const providers::provider::EventCallback*, std::optional<std::string_view>) const override {
    // Building a user message does not send anything. co_return makes this body a coroutine, and a
    // call would end in an error Result.
    co_return fail("unused");
  }

 private:
  std::string name_;
};

// The parameter order differs from the fields of Attachment, so that mime and size can have
// defaults; swapping two strings here would still compile. The default size is unrelated to the
// length of data and matters just where a note prints it, as in the cases that pass 42.
chat::Attachment att(std::string name, std::string kind, std::string data, std::string mime = "text/plain",
                     std::uint64_t size = 7) {
  return chat::Attachment{std::move(name), std::move(mime), size, std::move(kind), std::move(data)};
}

// One Text block per string, in the order given, to compare with messages made of blocks.
std::vector<ContentBlock> texts(std::initializer_list<std::string> t) {
  std::vector<ContentBlock> out;
  for (const auto& s : t) out.push_back({ContentBlock::Text{s}});
  return out;
}

TEST(ChatUserMessage, FormsByProviderAndKind) {
  Named openai("OpenAI API"), anthropic("Anthropic API"), ollama("Ollama"), claude("Claude Code");
  // No attachments, or an empty list: the text as it is, even empty.
  for (const auto* p : {&openai, &ollama, &claude}) {
    // nullopt and an empty vector take the same path: plain text instead of a list of blocks, even
    // for OpenAI, which gets blocks once there is an attachment.
    auto none = chat::build_user_message("", std::nullopt, *p);
    EXPECT_EQ(none.message.content, MessageContent::text(""));
    auto empty = chat::build_user_message("oi", std::vector<chat::Attachment>{}, *p);
    EXPECT_EQ(empty.message.content, MessageContent::text("oi"));
    EXPECT_TRUE(empty.temp_paths.empty());
  }

  // Kinds are compared exactly, so "Image" with a capital is not an image: z.bin falls to the
  // generic note with its type and size.
  std::vector<chat::Attachment> mixed = {att("a.png", "image", "AAAA", "image/png"), att("r.pdf", "pdf", "AAAA", "application/pdf"),
                                         att("n.txt", "text", "linha"), att("z.bin", "Image", "x", "application/x", 42)};
  // An empty question adds no block after the attachments. In the next check a question is present
  // and comes last.
  EXPECT_EQ(chat::build_user_message("", mixed, anthropic).message.content,
            MessageContent::blocks(texts({"[Imagem anexada: a.png]",
                                          "[PDF anexado: r.pdf — leitura de PDF requer provider Claude Code]",
                                          "Arquivo n.txt (text/plain):\n```\nlinha\n```",
                                          "[Arquivo anexado: z.bin (application/x, 42 bytes)]"})));
  EXPECT_EQ(chat::build_user_message("pergunta", {{att("n.txt", "text", "l")}}, openai).message.content,
            MessageContent::blocks(texts({"Arquivo n.txt (text/plain):\n```\nl\n```", "pergunta"})));
  // Ollama gets a single text in which the same pieces are joined by blank lines, with the
  // question at the end.
  EXPECT_EQ(chat::build_user_message("pergunta", mixed, ollama).message.content,
            MessageContent::text("[Imagem anexada: a.png — este provider nao suporta imagens]\n\n"
                                 "[PDF anexado: r.pdf — leitura de PDF requer provider Claude Code]\n\n"
                                 "Arquivo n.txt (text/plain):\n```\nlinha\n```\n\n"
                                 "[Arquivo anexado: z.bin (application/x, 42 bytes)]\n\npergunta"));

  // Claude Code: text inlined without its type, other kinds noted, bad
  // Base64 (a data-URL prefix) not stored.
  auto cc = chat::build_user_message(
      "fim", {{att("n.txt", "text", "linha"), att("z.bin", "PDF", "x", "a/b", 42),
               att("f.png", "image", "data:image/png;base64,AAAA"), att("f.pdf", "pdf", "%%%")}},
      claude);
  // "PDF" in capitals takes the generic note, here with the size but not the type. The characters
  // ":" and "%" are outside the Base64 alphabet, so both files fail to decode; the failure becomes
  // a note in the message and the turn can go on.
  EXPECT_EQ(cc.message.content, MessageContent::text("Arquivo n.txt:\n```\nlinha\n```\n\n[Arquivo z.bin (42 bytes)]\n\n"
                                                     "[Falha ao salvar imagem f.png em temp]\n\n"
                                                     "[Falha ao salvar PDF f.pdf em temp]\n\nfim"));
  // A file that was not stored must leave no path behind, since these paths are what the model
  // reads from and the guard removes.
  EXPECT_TRUE(cc.temp_paths.empty());
}

TEST(ChatUserMessage, TextLimitsCutOnCharacterBoundaries) {
  Named openai("OpenAI API"), ollama("Ollama"), claude("Claude Code");
  // Returns what stands between the first fence line and the last closing fence; the 4 skips three
  // backticks and the newline. This relies on the attachment text having no fence of its own.
  // Since the truncation mark shows up in the result, it has to be written inside the fence.
  auto inlined = [](const chat::UserMessage& m) {
    std::string all = m.message.content.as_text();
    auto from = all.find("```\n") + 4;
    return all.substr(from, all.rfind("\n```") - from);
  };
  std::string exact(50'000, 'a');
  EXPECT_EQ(inlined(chat::build_user_message("", {{att("t", "text", exact)}}, openai)), exact);
  // Byte 50,001 is dropped and the mark is added after the 50,000 kept, so the inlined text ends
  // up longer than the limit.
  EXPECT_EQ(inlined(chat::build_user_message("", {{att("t", "text", exact + "b")}}, ollama)),
            exact + "...\n[truncado]");
  std::string split(49'999, 'a');
  split += "é";  // bytes 50,000 and 50,001
  // 49,999 letters and a two-byte "é" make 50,001 bytes. A cut at 50,000 would split the
  // character, so the text ends one byte earlier.
  EXPECT_EQ(inlined(chat::build_user_message("", {{att("t", "text", split)}}, openai)),
            std::string(49'999, 'a') + "...\n[truncado]");
  // Claude Code allows 100,000 bytes.
  std::string big(100'000, 'c');
  EXPECT_EQ(inlined(chat::build_user_message("", {{att("t", "text", big)}}, claude)), big);
  EXPECT_EQ(inlined(chat::build_user_message("", {{att("t", "text", big + "d")}}, claude)), big + "...\n[truncado]");
}

TEST(ChatAttachmentFiles, PrivateDistinctAndRemovedWithTheirGuard) {
  Named claude("Claude Code");
  // The hex escape stops at "P", which is not a hex digit, so the string starts with the byte
  // 0x89. The same bytes serve for the PDF below: storing depends on the Base64 decoding, not on
  // the content matching the kind.
  std::string png = shared::encoding::base64_encode("\x89PNG bytes");
  // Two attachments share a name on purpose: the second must not overwrite the first.
  auto built = chat::build_user_message(
      "olha", {{att("relatório 1.png", "image", png), att("relatório 1.png", "image", png), att("a/b.pdf", "pdf", png)}},
      claude);
  ASSERT_EQ(built.temp_paths.size(), 3u);
  std::set<std::string> distinct(built.temp_paths.begin(), built.temp_paths.end());
  EXPECT_EQ(distinct.size(), 3u);
  auto root = platform::paths::temp_root().value();
  for (const auto& p : built.temp_paths) {
    std::filesystem::path path(p);
    // The "/" in "a/b.pdf" must not lead into a subdirectory; every file lies directly in the
    // temporary root.
    EXPECT_EQ(path.parent_path(), root);
    std::string file = path.filename().string();
    EXPECT_TRUE(file.starts_with("vrem-" + std::to_string(::getpid()) + "-")) << file;
    struct stat st{};
    // lstat does not follow symbolic links, so a link in place of the file would fail the
    // regular-file check below instead of being judged by its target.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the nine permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Replacement goes by character, not by byte: the two bytes of "ó" become a single underscore,
  // and the space becomes another.
  EXPECT_TRUE(built.temp_paths[0].ends_with("-relat_rio_1.png"));
  EXPECT_TRUE(built.temp_paths[2].ends_with("-a_b.pdf"));
  // The model learns of the files through these paths in the text, so they must equal temp_paths
  // in value and order.
  EXPECT_EQ(built.message.content.as_text(),
            "Imagem anexada em `" + built.temp_paths[0] + "` — use a tool Read para analisa-la.\n\n" +
                "Imagem anexada em `" + built.temp_paths[1] + "` — use a tool Read para analisa-la.\n\n" +
                "PDF anexado em `" + built.temp_paths[2] + "` — use a tool Read para extrair o conteudo.\n\nolha");
  {
    // The inner block ends the guard's life before the last loop. The files have to last as long
    // as the guard, because the model opens them during the turn, and be gone once it is
    // destroyed.
    chat::TempAttachmentGuard guard(built.temp_paths);
    for (const auto& p : built.temp_paths) EXPECT_TRUE(std::filesystem::exists(p));
  }
  for (const auto& p : built.temp_paths) EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(ChatProtocol, FixedPiecesOfTheFormattingProtocol) {
  std::string_view p = chat::FORMATTING_PROTOCOL;
  EXPECT_TRUE(p.starts_with("# Vrem Assistant — Formatting Protocol\n"));
  EXPECT_TRUE(p.ends_with("Se nao e real, nao renderiza.\n"));
  EXPECT_GT(p.size(), 7000u);
  EXPECT_LT(p.size(), 9000u);
  // Sections in order.
  std::size_t at = 0;
  // Each search starts where the previous heading was found, so a heading that moved ahead of its
  // predecessor is not found and stops the test.
  for (std::string_view heading :
       {"Voce e o assistente AI do Vrem ERP.", "## Escrevendo dados via ferramentas MCP (`create_*`/`update_*`/`patch_*`)",
        "## Quando usar blocos visuais", "## Como emitir um bloco", "REGRAS DURAS:",
        "### Exemplo correto — 1 bloco", "### Exemplo correto — varios KPIs lado a lado",
        "### Exemplo ERRADO (nao faca isso)", "## Catalogo completo", "## Regras",
        "## REGRA HARD-DURA: ZERO DADOS MOCKADOS", "O que NAO fazer:", "O que fazer quando faltam dados reais:",
        "**Resumo:**"}) {
    auto found = p.find(heading, at);
    ASSERT_NE(found, std::string_view::npos) << heading;
    at = found;
  }
  for (std::string_view quoted :
       {"expecting DateTime", "Pare de repetir o mesmo shape.", "Fence errada = bloco vira codigo cru na tela.",
        "UM bloco por fence.", "JSON malformado ou tipo desconhecido sera renderizado como texto",
        "Voce NUNCA deve gerar dados ilustrativos, simulados, mockados", "Numero falso = decisao errada.",
        "Nao tenho ferramenta pra X. Voce pode usar Y na aba Z.", "mcp__vrem-api__*", "```vrem-block\n",
        "Faturamento por mes (R$)", "A queda em marco foi causada por X.", "Resumo do estoque:",
        "Bloco visual e contrato com o usuario de que aquilo e dado real do ERP. Se nao e real, nao renderiza."})
    EXPECT_NE(p.find(quoted), std::string_view::npos) << quoted;
  // Every block type has its catalogue entry with its keys.
  const std::vector<std::pair<std::string, std::vector<std::string>>> catalogue = {
      {"bar_chart", {"labels", "series", "orientation", "vertical|horizontal", "stacked"}},
      {"line_chart", {"smooth"}},
      {"pie_chart", {"items"}},
      {"kpi_card", {"R$ 1.2M", "delta", "up|down|neutral"}},
      {"data_table", {"columns", "col_key", "text|number|currency|date"}},
      {"progress_bar", {"max", "65% da meta"}},
      {"gauge", {"thresholds", "\"at\"", "ok|warn|critical"}},
      {"status_list", {"status"}},
      {"timeline", {"events", "YYYY-MM-DD", "description"}},
      {"funnel", {"stages"}},
      {"heatmap", {"x_labels", "y_labels"}},
      {"comparison_table", {"values"}},
      {"action_card", {"action_label", "info|warn|critical"}},
  };
  for (const auto& [type, keys] : catalogue) {
    // The heading, the json fence and an object with "type" as its first key must follow one
    // another exactly.
    auto entry = p.find("### " + type + "\n```json\n{\"type\": \"" + type + "\"");
    ASSERT_NE(entry, std::string_view::npos) << type;
    // The offset lands on the newline that ends the opening fence line: 4 bytes of "### ", the
    // type, a newline and 7 bytes of "```json". For "gauge" that is 5 + 12 = 17. The body then
    // stops before the closing fence, so a key from the next entry cannot satisfy this one.
    auto end = p.find("```\n", entry + type.size() + 12);
    std::string_view body = p.substr(entry, end - entry);
    for (const auto& k : keys) EXPECT_NE(body.find(k), std::string_view::npos) << type << " " << k;
  }
  // The only characters outside ASCII.
  std::set<std::string> others;
  // Walks the text by UTF-8 character, taking the length from the lead byte: "º" starts with 0xC2
  // and has 2 bytes, "—" with 0xE2 and has 3. This needs valid UTF-8, since a stray continuation
  // byte would be taken for a lead.
  for (std::size_t i = 0; i < p.size();) {
    auto c = static_cast<unsigned char>(p[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n > 1) others.insert(std::string(p.substr(i, n)));
    i += n;
  }
  // Equality works both ways: an accented letter added to the Portuguese text fails here, and so
  // does removing the last use of one of these five.
  EXPECT_EQ(others, (std::set<std::string>{"—", "→", "º", "❌", "✓"}));
}

}  // namespace
}  // namespace vrem::test
