// Record readers and writers: one table of inputs and exact results, round
// trips of the records that are cached or stored, and the record rules.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "shared/json.hpp"
#include "shared/mail.hpp"
#include "shared/provider.hpp"
#include "shared/user.hpp"

using namespace vrem::shared;
using namespace vrem::shared::mail;

namespace {

// Reads `text` as the named record (from text, so errors carry positions) and
// gives "ok " + its text written back, or the error.
template <class T>
std::string via_text(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? "ok " + to_json_text(*r) : r.error();
}
// The same from a parsed value (no positions).
template <class T>
std::string via_value(std::string_view text) {
  // The text is parsed on its own first, so that the record reader sees a finished value and has
  // no text position left to report.
  auto v = json::parse(text);
  // A syntax error gets its own prefix, so a mistyped input in the table cannot pass for an error
  // of the record reader.
  if (!v) return "unparsable " + v.error();
  auto r = from_json_value<T>(*v);
  return r ? "ok " + to_json_text(*r) : r.error();
}

// Maps the reader name in a table row to the function that runs it. A record goes through via_text
// where its errors should carry positions and through via_value otherwise. MailRequestLink is
// entered twice, and the "/text" entry takes the text path. A new record type needs an entry here
// before a row can name it.
const std::map<std::string, std::function<std::string(std::string_view)>>& readers() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and the loop over the rows does not rebuild the map.
  static const std::map<std::string, std::function<std::string(std::string_view)>> m{
      {"MailServer", via_value<MailServer>},
      {"MailAccount", via_value<MailAccount>},
      {"accounts", via_value<std::vector<MailAccount>>},
      {"MailAccountInput", via_value<MailAccountInput>},
      {"TenantSummary", via_value<TenantSummary>},
      {"tenants", via_value<std::vector<TenantSummary>>},
      {"RequestOptions", via_value<RequestOptions>},
      {"folders", via_text<std::vector<MailFolder>>},
      {"MailSummary", via_text<MailSummary>},
      {"MailMessage", via_text<MailMessage>},
      {"attachments", via_value<std::vector<MailAttachment>>},
      {"OutgoingMail", via_value<OutgoingMail>},
      {"MailDraftRequest", via_value<MailDraftRequest>},
      {"BoardOption", via_value<BoardOption>},
      {"CardSuggestRequest", via_value<CardSuggestRequest>},
      {"MailCardLink", via_value<MailCardLink>},
      {"MailRequestLink", via_value<MailRequestLink>},
      {"MailRequestLink/text", via_text<MailRequestLink>},
  };
  return m;
}

struct Case {
  const char* reader;
  const char* input;
  const char* expected;
};

// Written without spaces and in field order (host, port, security), so the same text serves as
// input and as the expected output. It is also spliced into the account texts below, where a
// change would alter those results too.
const char* const kServer = R"({"host":"h","port":993,"security":"tls"})";

TEST(Records, ReaderTable) {
  // Left without its closing brace so that a row can add more keys before closing it. It holds the
  // seven keys an account must have; signature, auth and notify are absent.
  const std::string acc = std::string(R"({"id":"a","label":"L","display_name":"D","email":"e@x","username":"u","imap":)") +
                          kServer + R"(,"smtp":)" + kServer;
  // The smallest account that reads: the required keys and nothing else.
  const std::string acc_min = acc + "}";
  // What acc_min becomes when written back. The three absent keys appear with their defaults: an
  // empty signature, auth "password" and notify true. The array form with seven elements gives
  // this same text.
  const std::string acc_min_written =
      R"({"id":"a","label":"L","display_name":"D","email":"e@x","username":"u","imap":{"host":"h","port":993,"security":"tls"},"smtp":{"host":"h","port":993,"security":"tls"},"signature":"","auth":"password","notify":true})";
  // Also left open. Its length matters, because error columns are counted from it: it is 205
  // characters long, and adding ,"message_id":null (18 more) puts the end of the null at column
  // 223, the place the null row expects. Changing a value here moves that column and the one in
  // the MailMessage row.
  const std::string sum =
      R"({"account_id":"a","folder":"INBOX","uidvalidity":7,"uid":42,"from":{"name":"N","email":"n@x"},"subject":"S","date":"2024-01-02T03:04:05Z","seen":true,"flagged":false,"answered":false,"has_attachments":true)";
  // A summary without message_id reads as an empty one and is written with the key. An explicit
  // null is refused instead. That is why the MailMessage row, whose summary lacks the key as well,
  // fails for the outer message_id: the error stands at column 321, the closing brace of the whole
  // message.
  const std::string sum_written = sum + R"(,"message_id":""})";
  // A complete source for the CardSuggestRequest rows, so that their errors come from the boards
  // and not from here. The date "d" shows that the reader takes date text as it is, without
  // checking its form.
  const std::string src = R"({"from":{"name":"N","email":"e"},"subject":"s","date":"d","text":"t"})";
  // A valid first element for the list row. The second element there is bad, and its error becomes
  // the result of the whole list, with no partial list returned.
  const std::string tenant_ok = R"({"id":"1","name":"N","database_name":"db","role":"owner"})";

  // Each row is reader name, input, exact result. A record may also come as an array in field
  // order: ["h",25] fails as length 2 of 3, while a BoardOption with 4 of its 6 elements reads,
  // because the last two have defaults. Columns count from 1 and end at the last character read:
  // in the "Inbox" row 31 characters precede the value, which takes 7 with its quotes, hence 38. A
  // repeated key is reported at the end of its second name, and a missing one at the closing
  // brace.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      // MailServer and its enumeration
      {"MailServer", kServer, std::string("ok ") + kServer},
      {"MailServer", R"({"host":"h","port":0,"security":"start_tls"})", R"(ok {"host":"h","port":0,"security":"start_tls"})"},
      {"MailServer", R"({"host":"h","port":993.0,"security":"tls"})", "invalid type: floating point `993.0`, expected u16"},
      {"MailServer", R"({"host":"h","port":-1,"security":"tls"})", "invalid value: integer `-1`, expected u16"},
      {"MailServer", R"({"host":"h","port":65536,"security":"tls"})", "invalid value: integer `65536`, expected u16"},
      {"MailServer", R"({"host":"h","port":"993","security":"tls"})", "invalid type: string \"993\", expected u16"},
      {"MailServer", R"({"host":"h","port":1,"security":"starttls"})",
       "unknown variant `starttls`, expected one of `tls`, `start_tls`, `plain`"},
      {"MailServer", R"({"host":"h","port":1,"security":{"plain":null}})", R"(ok {"host":"h","port":1,"security":"plain"})"},
      {"MailServer", R"({"host":"h","port":1,"security":{"plain":1}})", "invalid type: integer `1`, expected unit variant"},
      {"MailServer", R"({"host":"h","port":1,"security":{}})", "invalid value: map, expected map with a single key"},
      {"MailServer", R"({"host":"h","port":1,"security":{"tls":null,"plain":null}})",
       "invalid value: map, expected map with a single key"},
      {"MailServer", R"({"host":"h","port":1,"security":3})", "invalid type: integer `3`, expected string or map"},
      {"MailServer", R"({"host":null,"port":1,"security":"tls"})", "invalid type: null, expected a string"},
      {"MailServer", R"(["h",25,"plain"])", R"(ok {"host":"h","port":25,"security":"plain"})"},
      {"MailServer", R"(["h",25])", "invalid length 2, expected struct MailServer with 3 elements"},
      {"MailServer", R"(["h",25,"tls",1])", "invalid length 4, expected fewer elements in array"},
      {"MailServer", R"("h")", "invalid type: string \"h\", expected struct MailServer"},
      {"MailServer", "null", "invalid type: null, expected struct MailServer"},
      // MailAccount: defaults only for missing keys
      {"MailAccount", acc_min, "ok " + acc_min_written},
      {"MailAccount", acc + R"(,"color":"red","signature":"sig","auth":"oauth_google","notify":false})",
       R"(ok {"id":"a","label":"L","display_name":"D","email":"e@x","username":"u","imap":{"host":"h","port":993,"security":"tls"},"smtp":{"host":"h","port":993,"security":"tls"},"signature":"sig","auth":"oauth_google","notify":false})"},
      {"MailAccount", acc + R"(,"signature":null})", "invalid type: null, expected a string"},
      {"MailAccount", acc + R"(,"auth":"OAUTH_GOOGLE"})",
       "unknown variant `OAUTH_GOOGLE`, expected one of `password`, `oauth_google`, `oauth_microsoft`"},
      {"MailAccount", R"({"id":"a"})", "missing field `label`"},
      {"MailAccount", R"(["a","L","D","e@x","u",)" + std::string(kServer) + "," + kServer + "]", "ok " + acc_min_written},
      {"MailAccount", R"(["a","L","D","e@x","u",)" + std::string(kServer) + "]",
       "invalid length 6, expected struct MailAccount with 10 elements"},
      {"accounts", "[" + acc_min + R"(,{"id":"b","label":"L","display_name":"D","email":"e","username":"u","imap":)" +
                       kServer + "}]",
       "missing field `smtp`"},
      {"accounts", "{}", "invalid type: map, expected a sequence"},
      {"MailAccountInput", R"({"account":)" + acc_min + R"(,"password":null})", "ok"},
      {"MailAccountInput", R"({"account":)" + acc_min + R"(,"password":5})", "invalid type: integer `5`, expected a string"},
      {"MailAccountInput", "[1]", "invalid type: integer `1`, expected struct MailAccount"},
      {"MailAccountInput", "[]", "invalid length 0, expected struct MailAccountInput with 3 elements"},
      // TenantSummary: flags read null as false
      {"TenantSummary", R"({"id":"1","name":"N","database_name":"db","role":"owner","suspended":null,"color":1})",
       R"(ok {"id":"1","name":"N","database_name":"db","role":"owner","suspended":false,"blocked":false,"archived":false})"},
      {"TenantSummary", R"({"id":"1","name":"N","database_name":"db","role":"r","blocked":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"TenantSummary", R"({"id":"1","name":"N","role":"r"})", "missing field `database_name`"},
      {"TenantSummary", R"(["1","N","db","r",true])",
       R"(ok {"id":"1","name":"N","database_name":"db","role":"r","suspended":true,"blocked":false,"archived":false})"},
      {"TenantSummary", R"(["1","N","db"])", "invalid length 3, expected struct TenantSummary with 7 elements"},
      {"TenantSummary", R"(["1","N","db","r",false,false,false,1])", "invalid length 8, expected fewer elements in array"},
      {"TenantSummary", "7", "invalid type: integer `7`, expected struct TenantSummary"},
      {"tenants", "[" + tenant_ok + R"(,{"id":"2","name":"N","database_name":"db","role":"r","blocked":"yes"}])",
       "invalid type: string \"yes\", expected a boolean"},
      {"tenants", "{}", "invalid type: map, expected a sequence"},
      // RequestOptions
      {"RequestOptions", R"({"method":"GET","path":"/x","timeout":5})",
       R"(ok {"method":"GET","path":"/x","query":{},"headers":{},"body":null})"},
      {"RequestOptions", R"({"method":"GET","path":"/x","query":null})", "invalid type: null, expected a map"},
      {"RequestOptions", R"({"method":"GET","path":"/x","query":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {"RequestOptions", R"({"method":"GET"})", "missing field `path`"},
      {"RequestOptions", R"({"path":"/x"})", "missing field `method`"},
      {"RequestOptions", R"({"method":1,"path":"/x"})", "invalid type: integer `1`, expected a string"},
      {"RequestOptions", R"({"method":"GET","path":"/x","body":false})", "invalid type: boolean `false`, expected a string"},
      {"RequestOptions", R"(["POST","/p",{"b":"2","a":"1"}])",
       R"(ok {"method":"POST","path":"/p","query":{"a":"1","b":"2"},"headers":{},"body":null})"},
      {"RequestOptions", R"(["POST"])", "invalid length 1, expected struct RequestOptions with 5 elements"},
      {"RequestOptions", "true", "invalid type: boolean `true`, expected struct RequestOptions"},
      // Folder lists from the cache's text, with positions
      {"folders", "[]", "ok []"},
      {"folders", "[{\"path\":\"INBOX\",\"name\":\"INBOX\",\"role\":\"inbox\",\"selectable\":true,\"unread\":3,\"old\":[1]}]\n",
       R"(ok [{"path":"INBOX","name":"INBOX","role":"inbox","selectable":true,"unread":3}])"},
      {"folders", R"([{"path":"I","name":"I","role":"Inbox","selectable":true,"unread":0}])",
       "unknown variant `Inbox`, expected one of `inbox`, `sent`, `drafts`, `trash`, `junk`, `archive`, `other` at line 1 column 38"},
      {"folders", R"([{"path":"I","name":"I","role":"inbox","selectable":true}])", "missing field `unread` at line 1 column 57"},
      {"folders", R"([{"path":"I","path":"J"}])", "duplicate field `path` at line 1 column 19"},
      {"folders", R"([{"path":"I","name":"I","role":"inbox","selectable":true,"unread":4294967296}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 76"},
      {"folders", "[] []", "trailing characters at line 1 column 4"},
      {"folders", R"([["I","I",{"trash":null},false,0]])", R"(ok [{"path":"I","name":"I","role":"trash","selectable":false,"unread":0}])"},
      {"folders", R"([["I","I","trash",false]])", "invalid length 4, expected struct MailFolder with 6 elements at line 1 column 24"},
      {"folders", R"(["x"])", "invalid type: string \"x\", expected struct MailFolder at line 1 column 4"},
      // Summaries and messages from the cache's text
      {"MailSummary", sum + "}", "ok " + sum_written},
      {"MailSummary", sum + R"(,"message_id":null})", "invalid type: null, expected a string at line 1 column 223"},
      {"MailSummary", sum + R"(,"extra":{"deep":[1,2,{"x":null}]}})", "ok " + sum_written},
      {"MailSummary", R"(["a","f",1,2,{"name":"","email":""},"","",false,false,false,false])",
       R"(ok {"account_id":"a","folder":"f","uidvalidity":1,"uid":2,"from":{"name":"","email":""},"subject":"","date":"","seen":false,"flagged":false,"answered":false,"has_attachments":false,"message_id":""})"},
      {"MailSummary", R"(["a","f",1,2,["n","e"],"","",false,false,false])",
       "invalid length 10, expected struct MailSummary with 12 elements at line 1 column 47"},
      {"MailSummary", R"({"account_id":"a","folder":"f","uidvalidity":1,"uid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 55"},
      {"MailSummary", R"({"uid":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 10"},
      {"MailSummary", R"({"from":"n@x"})", "invalid type: string \"n@x\", expected struct MailAddress at line 1 column 13"},
      {"MailSummary", "", "EOF while parsing a value at line 1 column 0"},
      {"MailSummary", "[", "EOF while parsing a list at line 1 column 1"},
      {"MailMessage", R"({"summary":)" + sum + R"(},"to":[],"cc":[],"reply_to":[],"references":[],"text":"","remote_images_blocked":false,"attachments":[]})",
       "missing field `message_id` at line 1 column 321"},
      // Attachments from an argument value
      {"attachments", R"([{"index":0,"filename":"a.pdf","mime":"application/pdf","size":18446744073709551615}])",
       R"(ok [{"index":0,"filename":"a.pdf","mime":"application/pdf","size":18446744073709551615}])"},
      {"attachments", R"([{"index":0,"filename":"a.pdf","mime":"application/pdf"}])", "missing field `size`"},
      {"attachments", R"([[0,"a","m"]])", "invalid length 3, expected struct MailAttachment with 4 elements"},
      // Outgoing mail
      {"OutgoingMail", R"({"account_id":"a","to":[{"name":"","email":"t@x"}],"cc":[],"bcc":[],"subject":"s","body":"b","in_reply_to":null,"references":[]})",
       R"(ok {"account_id":"a","to":[{"name":"","email":"t@x"}],"cc":[],"bcc":[],"subject":"s","body":"b","in_reply_to":null,"references":[],"attachments":[]})"},
      {"OutgoingMail", R"({"account_id":"a","to":[],"cc":[],"bcc":[],"subject":"s","body":"b"})", "missing field `references`"},
      {"OutgoingMail", R"({"account_id":"a","to":["t@x"],"cc":[],"bcc":[],"subject":"s","body":"b","references":[]})",
       "invalid type: string \"t@x\", expected struct MailAddress"},
      {"OutgoingMail", R"({"account_id":"a","to":"t@x"})", "invalid type: string \"t@x\", expected a sequence"},
      {"OutgoingMail", R"(["a",[],[],[],"s","b",null,[]])",
       R"(ok {"account_id":"a","to":[],"cc":[],"bcc":[],"subject":"s","body":"b","in_reply_to":null,"references":[],"attachments":[]})"},
      {"OutgoingMail", R"(["a",[],[],[],"s","b",null])", "invalid length 7, expected struct OutgoingMail with 9 elements"},
      {"OutgoingMail", "\"x\"", "invalid type: string \"x\", expected struct OutgoingMail"},
      // Assistant requests
      {"MailDraftRequest", R"({"mode":{"reply_all":null},"instruction":"","sender_name":"S","current_body":"","locale":"pt-BR","source":null})",
       R"(ok {"mode":"reply_all","instruction":"","source":null,"sender_name":"S","current_body":"","locale":"pt-BR"})"},
      {"MailDraftRequest", R"({"mode":"Reply","instruction":"","sender_name":"S","current_body":"","locale":"l"})",
       "unknown variant `Reply`, expected one of `new`, `reply`, `reply_all`, `forward`"},
      {"MailDraftRequest", R"({"instruction":"","sender_name":"S","current_body":""})", "missing field `mode`"},
      {"MailDraftRequest", R"({"mode":"new","instruction":"","sender_name":"S","current_body":""})", "missing field `locale`"},
      {"MailDraftRequest", R"({"mode":["new"]})", "invalid type: sequence, expected string or map"},
      {"MailDraftRequest", R"(["new","i","S","c","l"])", "invalid type: string \"S\", expected struct MailAiSource"},
      {"MailDraftRequest", R"(["new","i",null,"S","c"])", "invalid length 5, expected struct MailDraftRequest with 6 elements"},
      {"BoardOption", R"({"id":"k","name":"K","classes":[{"value":"v","label":"l"}],"task_types":["t"],"mine":1})",
       R"(ok {"id":"k","name":"K","classes":[{"value":"v","label":"l"}],"task_types":["t"],"can_launch":false,"supervisors":[]})"},
      {"BoardOption", R"({"id":"k","name":"K","classes":[],"task_types":[],"can_launch":null})", "invalid type: null, expected a boolean"},
      {"BoardOption", R"(["k","K",[],[]])",
       R"(ok {"id":"k","name":"K","classes":[],"task_types":[],"can_launch":false,"supervisors":[]})"},
      {"BoardOption", R"(["k","K",[]])", "invalid length 3, expected struct BoardOption with 6 elements"},
      {"BoardOption", R"({"id":"k","name":"K","classes":[["v"]],"task_types":[]})", "invalid length 1, expected struct BoardClass with 2 elements"},
      {"CardSuggestRequest", R"({"source":)" + src + R"(,"boards":[{"id":"k","name":"K","classes":[]}],"locale":"l"})",
       "missing field `task_types`"},
      {"CardSuggestRequest", R"({"source":)" + src + R"(,"boards":[],"kanban_id":"","locale":"l"})",
       R"(ok {"source":{"from":{"name":"N","email":"e"},"subject":"s","date":"d","text":"t"},"boards":[],"kanban_id":"","locale":"l"})"},
      {"CardSuggestRequest", R"({"source":{"from":{"name":"N","email":"e"},"subject":"s","date":"d"}})", "missing field `text`"},
      // Link records
      {"MailCardLink", R"({"message_id":"","account_id":"","kanban_id":"","card_id":"","title":"","created_at":""})",
       R"(ok {"message_id":"","account_id":"","kanban_id":"","card_id":"","title":"","created_at":""})"},
      {"MailCardLink", R"({"message_id":"m","account_id":"a","kanban_id":"k","card_id":"c","title":"t"})", "missing field `created_at`"},
      {"MailCardLink", R"(["m","a","k","c","t"])", "invalid length 5, expected struct MailCardLink with 6 elements"},
      {"MailCardLink", R"(["m","a","k","c","t","d","x"])", "invalid length 7, expected fewer elements in array"},
      {"MailRequestLink", R"({"message_id":"m","account_id":"a","kanban_id":"k","kanban_name":"K","supervisors":[],"created_at":"d"})",
       "missing field `thread_id`"},
      {"MailRequestLink", R"({"message_id":"m","account_id":"a","kanban_id":"k","kanban_name":"K","thread_id":"t","supervisors":null,"title":"x","created_at":"d"})",
       "invalid type: null, expected a sequence"},
      {"MailRequestLink", R"({"message_id":"m","account_id":"a","kanban_id":"k","kanban_name":"K","thread_id":"t","supervisors":[1],"title":"x","created_at":"d"})",
       "invalid type: integer `1`, expected a string"},
      {"MailRequestLink", "5", "invalid type: integer `5`, expected struct MailRequestLink"},
      {"MailRequestLink/text", R"({"message_id":"m","message_id":"n"})", "duplicate field `message_id` at line 1 column 30"},
      {"MailRequestLink/text", R"(["m","a","k","K","t",[],"T","d"] x)", "trailing characters at line 1 column 34"},
      {"MailRequestLink/text", R"({"message_id":"m"} x)", "missing field `account_id` at line 1 column 18"},
  };
  // Failures are reported with EXPECT, so one wrong row does not hide the rows after it. The
  // reader and the input are printed to tell which row it was.
  for (const auto& [reader, input, expected] : cases) {
    // at() throws for a name that readers() does not hold, so a misspelt reader fails the test and
    // does not skip the row.
    auto got = readers().at(reader)(input);
    // A bare "ok" asks only that the read succeeds and leaves the written text open; the
    // MailAccountInput row with a null password uses it. Any other expectation must match to the
    // last character.
    if (expected == "ok") EXPECT_EQ(got.substr(0, 3), "ok ") << reader << " " << input << "\n" << got;
    else EXPECT_EQ(got, expected) << reader << " " << input;
  }
}

// Here the exact text is the contract: keys follow the field order, an absent optional is written
// as null, and empty strings, empty lists, zeros and false flags are written as well. The values
// are built by position, so swapping two members of a record shows up here or fails to compile.
TEST(Records, WritersKeepEveryKeyInFieldOrder) {
  // The two absent members are user_id and ui_theme, and the empty braces are the tenant list.
  UserInfo u{"ana", "db1", std::nullopt, std::nullopt, {}, "member"};
  EXPECT_EQ(to_json_text(u),
            R"({"username":"ana","database":"db1","user_id":null,"ui_theme":null,"accessible_tenants":[],"role":"member"})");
  // An absent record as a whole is the word null, not an object full of nulls.
  EXPECT_EQ(to_json_text(std::optional<UserInfo>{}), "null");
  ApiResponse r{204, true, "", "", 12, std::nullopt};
  EXPECT_EQ(to_json_text(r),
            R"({"status":204,"ok":true,"body":"","content_type":"","duration_ms":12,"storage_warning":null})");
  // The braces value-initialise the record, so this also pins that each of its flags starts as
  // false.
  EXPECT_EQ(to_json_text(IdentityStatus{}), R"({"has_secondary":false,"secondary_active":false,"impersonated":false})");
  // fail() takes just a kind and a message. It leaves ok false and the hint absent, so the hint is
  // written as null until it is set below.
  auto check = ProviderCheck::fail(ProviderCheckKind::NotInstalled, "Falta");
  EXPECT_EQ(to_json_text(check), R"({"ok":false,"kind":"not_installed","message":"Falta","hint":null})");
  // The same check with a hint, whose keys are not uniform: docsUrl and docsLabel are in camel
  // case, unlike the snake case keys of the other records here. The absent command still gets its
  // key.
  check.hint = InstallHint{"Terminal", std::nullopt, "https://d", "settings.provider.open_docs", "settings.provider.note_paste_key"};
  EXPECT_EQ(to_json_text(check),
            R"({"ok":false,"kind":"not_installed","message":"Falta","hint":{"shell":"Terminal","command":null,"docsUrl":"https://d","docsLabel":"settings.provider.open_docs","note":"settings.provider.note_paste_key"}})");
  // An enumeration on its own is written as a quoted string, so the result is a complete JSON text
  // and includes the quotes.
  EXPECT_EQ(to_json_text(ProviderCheckKind::ExecFailed), "\"exec_failed\"");
  EXPECT_EQ(to_json_text(UsageEvent{"r", 0, 0}), R"({"request_id":"r","input_tokens":0,"output_tokens":0})");
  EXPECT_EQ(to_json_text(ToolResultEvent{"r", "t", 3, true, "p", "f"}),
            R"({"request_id":"r","name":"t","index":3,"ok":true,"preview":"p","full":"f"})");
  // An optional enumeration follows the same two rules: null when absent, the quoted name when
  // present.
  EXPECT_EQ(to_json_text(std::optional<MailProvider>{}), "null");
  EXPECT_EQ(to_json_text(std::optional<MailProvider>{MailProvider::Google}), "\"google\"");
  EXPECT_EQ(to_json_text(GoogleOAuthInfo{"none", ""}), R"({"source":"none","client_id":""})");
  // The third member is written under the key "class", a reserved word in C++ that could not be
  // the member's own name.
  EXPECT_EQ(to_json_text(CardSuggestion{std::nullopt, "T", std::nullopt, std::nullopt, "A"}),
            R"({"kanban_id":null,"title":"T","class":null,"task_type":null,"acceptance_criteria":"A"})");
  EXPECT_EQ(to_json_text(MailDraft{"Olá"}), "{\"body\":\"Olá\"}");
  // In this record offline is a list. In MailPage, checked next, it is an optional text, so the
  // two must not be read alike.
  EXPECT_EQ(to_json_text(UnifiedInbox{}), R"({"messages":[],"errors":[],"offline":[]})");
  EXPECT_EQ(to_json_text(MailPage{{}, 0, 0, "falhou"}), R"({"messages":[],"total":0,"offset":0,"offline":"falhou"})");
  EXPECT_EQ(to_json_text(std::vector<OutgoingAttachment>{{"i1", "a.txt", 3}, {"i2", "b", 0}}),
            R"([{"id":"i1","filename":"a.txt","size":3},{"id":"i2","filename":"b","size":0}])");
}

// The same record has two key orders. Direct text follows the fields, while a nlohmann::json
// object sorts its keys, so text dumped from a stored value begins with account_id and not
// message_id. Code that compares stored text has to allow for this.
TEST(Records, StoredValuesAreKeyedInByteOrder) {
  MailCardLink link{"<m@x>", "acc", "k", "c", "T", "2024-01-01T00:00:00Z"};
  EXPECT_EQ(to_json_text(std::vector<MailCardLink>{link}),
            R"([{"message_id":"<m@x>","account_id":"acc","kanban_id":"k","card_id":"c","title":"T","created_at":"2024-01-01T00:00:00Z"}])");
  // Takes the value path, which is the one that sorts the keys.
  nlohmann::json stored = to_json_value(std::vector<MailCardLink>{link});
  EXPECT_EQ(json::dump(stored),
            R"([{"account_id":"acc","card_id":"c","created_at":"2024-01-01T00:00:00Z","kanban_id":"k","message_id":"<m@x>","title":"T"}])");
  // The reader finds keys by name, so the sorted order does not disturb it and the list comes back
  // equal.
  EXPECT_EQ(from_json_value<std::vector<MailCardLink>>(stored).value(), std::vector<MailCardLink>{link});
  std::vector<BoardClass> classes{{"v", "l"}};
  // Sorting applies inside a list as well: label comes before value, although the record is built
  // with the value first.
  EXPECT_EQ(json::dump(to_json_value(classes)), R"([{"label":"l","value":"v"}])");
  // Only the id is set, so the check below also shows that members left at their defaults are
  // stored and not dropped.
  MailAccount a;
  a.id = "x";
  std::string keys;
  // The value needs a name of its own: items() refers to the object it is called on, and a
  // temporary could be gone before the loop runs.
  nlohmann::json value = to_json_value(a);
  // Joins the keys in the order the object gives them. Each is followed by a space, so the
  // expected text ends in one.
  for (const auto& [k, v] : value.items()) keys += k + " ";
  EXPECT_EQ(keys, "auth display_name email id imap label notify signature smtp username ");
}

// Every kind of member a stored record holds; the ones without a direct
// value (enumeration, map, number with a fraction, free value) go through text.
struct StoredMix {
  std::string text;
  // The sign decides the kind of value. Parsing text gives an unsigned number for 7 and a signed
  // one for -42, and the direct conversion has to make the same choice for this signed member.
  std::int64_t signed_number = 0;
  std::uint32_t unsigned_number = 0;
  bool flag = false;
  // Written as null when absent, unlike left_out below, which has the same type.
  std::optional<std::string> absent;
  // Marked omit_when_absent in json_record, so the key itself disappears when there is no value.
  // Object sizes then differ between samples, and expect_same_value would notice if just one of
  // the two paths dropped it.
  std::optional<std::string> left_out;
  std::vector<MailAddress> people;
  // Has three states to tell apart: absent, present but empty, and filled. The three samples in
  // the test below cover one each.
  std::optional<std::vector<std::int64_t>> numbers;
  FolderRole role = FolderRole::Other;
  std::map<std::string, int> counts;
  double ratio = 0;
  // Any JSON at all; when it is not set it is null, which is the case in the plain sample.
  nlohmann::json free;
  // Describes the record to the codec: each member's key, where it lives and how it behaves. A
  // member added to the struct but not listed here would go untested, because neither conversion
  // would know of it.
  static constexpr auto json_record() {
    using namespace vrem::shared::codec;
    using A = StoredMix;
    // The order of this list is the order of the keys in written text. Only left_out carries
    // omit_when_absent.
    return record<A>("StoredMix", field("text", &A::text), field("signed_number", &A::signed_number),
                     field("unsigned_number", &A::unsigned_number), field("flag", &A::flag),
                     field("absent", &A::absent), field("left_out", &A::left_out).omit_when_absent(),
                     field("people", &A::people), field("numbers", &A::numbers), field("role", &A::role),
                     field("counts", &A::counts), field("ratio", &A::ratio), field("free", &A::free));
  }
};

// Equal, with the same kind of value everywhere (an unsigned 5 is not a
// signed 5 here, though nlohmann compares them equal).
void expect_same_value(const nlohmann::json& got, const nlohmann::json& want, const std::string& at = "$") {
  // The kind is checked before anything else, because the equality at the leaves would accept an
  // unsigned 5 for a signed 5. ASSERT returns from this call alone, so neighbouring values are
  // still compared by the caller.
  ASSERT_EQ(got.type(), want.type()) << at;
  if (got.is_object()) {
    // The two iterators below advance together and only one is tested against its end, so the
    // sizes must be equal first.
    ASSERT_EQ(got.size(), want.size()) << at;
    // Objects keep their keys sorted, so equal objects give the same key at each step.
    for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
      ASSERT_EQ(g.key(), w.key()) << at;
      // The path grows on the way down, so a failure names its place, for example
      // $.people[0].name.
      expect_same_value(*g, *w, at + "." + g.key());
    }
  } else if (got.is_array()) {
    // Checked before the loop, which indexes both arrays by the length of the first.
    ASSERT_EQ(got.size(), want.size()) << at;
    for (std::size_t i = 0; i < got.size(); ++i) expect_same_value(got[i], want[i], at + "[" + std::to_string(i) + "]");
  } else {
    // By now both are leaves of the same kind, so what is left to compare is the value. Fractions
    // are compared exactly, with no tolerance.
    EXPECT_EQ(got, want) << at;
  }
}

// to_json_value may build a value directly, without going through text. This test holds it to the
// result of the long way: write the text, parse it, and compare both trees by kind and value, for
// three samples and for lists of them.
TEST(Records, StoredValueIsTheWrittenTextReadBack) {
  // Nearly everything stays at its default: absent optionals, empty containers, a ratio of zero
  // and a null free value. The zero matters, since both paths must agree on whether it is an
  // integer or a fraction.
  StoredMix plain;
  plain.text = "Olá";
  StoredMix odd;
  // Ill-formed UTF-8: a cut sequence, a stray byte, an encoded surrogate;
  // then control characters and escapes.
  odd.text = "a\xE2\x9C b\xFF c\xED\xA0\x80 \x01\t\"\\/";
  // Negative, so it stays a signed number after parsing; the third sample takes the positive case.
  odd.signed_number = -42;
  // The largest 32-bit unsigned value, which a signed 32-bit step on the way would turn negative.
  odd.unsigned_number = 4294967295u;
  odd.flag = true;
  // A lone lead byte with nothing after it. Setting the member also makes its key appear, which
  // the plain sample leaves out.
  odd.left_out = "\xC3";
  // The first name ends in the first two bytes of a four-byte sequence, so ill-formed text is also
  // met inside a record inside a list.
  odd.people = {{"Zé \xF0\x9F", "z@x"}, {"", ""}};
  // Mixes kinds in one list: 0 and the largest 64-bit signed value are read back as unsigned, -1
  // as signed.
  odd.numbers = std::vector<std::int64_t>{0, -1, 9223372036854775807};
  odd.role = FolderRole::Inbox;
  // Puts the stray byte in a key, since keys and values could be treated differently.
  odd.counts = {{"b\xFF", 2}, {"a", -1}};
  // Has no exact binary form, so the written digits must lead back to the very same double.
  odd.ratio = 0.1;
  odd.free = nlohmann::json::parse(R"({"z":[1,-2,3.5,null],"a":{"k":"v"}})");
  // Keeps the odd texts and changes two things: the signed member becomes positive, and numbers
  // becomes an empty list, which must be stored as [] and not as null.
  StoredMix positive = odd;
  positive.signed_number = 7;
  positive.numbers = std::vector<std::int64_t>{};
  for (const auto* v : {&plain, &odd, &positive}) {
    // Adds the sample's text to any failure message below, since the loop variable alone would not
    // tell which sample failed.
    SCOPED_TRACE(to_json_text(*v));
    expect_same_value(to_json_value(*v), json::parse(to_json_text(*v)).value());
    // Repeats the comparison through a list with the record twice, because lists of records are
    // what gets stored and they have a conversion of their own.
    expect_same_value(to_json_value(std::vector<StoredMix>{*v, *v}), json::parse(to_json_text(std::vector<StoredMix>{*v, *v})).value());
  }
}

// A summary chosen to be hard to carry: the largest 32-bit uidvalidity, quotes and a tab that need
// escaping, and characters of two, three and four bytes. Of the flags, flagged alone is false, so
// mixing it up with another one shows.
MailSummary sample_summary() {
  return MailSummary{"acc-1", "Caixa/Entrada \xE2\x9C\x93", 4294967295u, 1, {"Zé \"Q\"", "ze@x.com"},
                     "Re: \xF0\x9F\x98\x80 tab\there", "2024-05-06T07:08:09Z", true, false, true, true, "<id@x>"};
}

// Takes a record through text and back, then through a JSON value and back, and wants the original
// each time. T needs an equality operator that covers its members, or a lost field would go
// unnoticed.
template <class T>
void expect_round_trip(const T& v) {
  auto text = to_json_text(v);
  auto back = from_json_text<T>(text);
  // Must stop here on failure, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error() << "\n" << text;
  EXPECT_EQ(*back, v) << text;
  // The second way skips the text and hands over sorted keys, so it also checks that reading does
  // not depend on field order.
  auto via_value = from_json_value<T>(to_json_value(v));
  ASSERT_TRUE(via_value) << via_value.error();
  EXPECT_EQ(*via_value, v);
}

TEST(Records, RoundTripsOfCachedAndStoredRecords) {
  expect_round_trip(sample_summary());
  // Fills every optional and leaves cc empty. The attachment size is the largest 64-bit unsigned
  // value: it does not fit a signed number, and a double would round it up by one.
  MailMessage m{sample_summary(),
                {{"A", "a@x"}},
                {},
                {{"", "r@x"}},
                "<id@x>",
                {"<p@x>", "<q@x>"},
                "line1\nline2",
                "<p>hi</p>",
                true,
                {{0, "a.pdf", "application/pdf", 18446744073709551615ull}},
                "IMAP indisponível"};
  expect_round_trip(m);
  // The same message again without its two optional texts, which must come back absent and not as
  // empty strings.
  m.html.reset();
  m.offline.reset();
  expect_round_trip(m);
  std::vector<MailFolder> folders{{"INBOX", "INBOX", FolderRole::Inbox, true, 3}, {"[Gmail]", "[Gmail]", FolderRole::Other, false, 0}};
  expect_round_trip(folders);
  // Signature, auth and notify all differ from their defaults. If writing lost one of them,
  // reading would fill in the default and the comparison would fail.
  MailAccount acc{"id", "Work", "Ana", "ana@x", "ana", {"imap.x", 993, MailSecurity::Tls},
                  {"smtp.x", 587, MailSecurity::StartTls}, "--\nAna", MailAuth::OauthMicrosoft, false};
  expect_round_trip(std::vector<MailAccount>{acc});
  expect_round_trip(std::vector<TenantSummary>{{"1", "N", "db", "owner", true, false, true}});
  expect_round_trip(std::vector<MailRequestLink>{{"<m>", "a", "k", "K", "t", {"s1", "s2"}, "T", "2024-01-01T00:00:00Z"}});
  // The empty created_at has to survive as an empty string.
  expect_round_trip(std::vector<MailCardLink>{{"<m>", "a", "k", "c", "T", ""}});
}

}  // namespace
