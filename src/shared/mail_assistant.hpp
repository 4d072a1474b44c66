/*
 * Declares the value records that carry a mail text to the drafting and card-suggestion assistant,
 * bring its answers back, and tie a message to a board card or request. MailAiSource is the common
 * input: optional in a draft request, a plain member of a card request, which also lists the
 * boards on offer. Each record pairs its members with JSON keys in json_record(), written for
 * shared/codec.hpp, and compares member by member. No record checks its own contents, so ids and
 * texts that belong together must be kept so by the code that fills them.
 */
#pragma once
// Records of the mail assistant (drafts and card suggestions) and the links
// from an e-mail to an ERP card or request.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/codec.hpp"
#include "shared/mail_message.hpp"

namespace vrem::shared::mail {

// A reduced copy of a message: it holds no account, folder or uid, so the mailbox entry cannot be
// found again from this record alone.
struct MailAiSource {
  MailAddress from;
  std::string subject;
  std::string date;
  std::string text;

  bool operator==(const MailAiSource&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailAiSource;
    return record<A>("MailAiSource", field("from", &A::from), field("subject", &A::subject),
                     field("date", &A::date), field("text", &A::text));
  }
};

enum class DraftMode { New, Reply, ReplyAll, Forward };
// The texts stand in the order of the enumerators: ReplyAll has the value 2, and the text at index
// 2 is "reply_all". A new mode needs its text at the same position and a larger array. The
// parameter is unnamed because only its type matters, to select this overload.
constexpr std::array<std::string_view, 4> json_enum_texts(DraftMode) {
  return {"new", "reply", "reply_all", "forward"};
}

struct MailDraftRequest {
  DraftMode mode = DraftMode::New;
  std::string instruction;
  // An absent source differs from a present one with empty fields, also under ==.
  std::optional<MailAiSource> source;
  std::string sender_name;
  std::string current_body;
  std::string locale;

  bool operator==(const MailDraftRequest&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailDraftRequest;
    // The keys are literals, so renaming a member leaves the JSON as it is, while changing a
    // literal changes the format.
    return record<A>("MailDraftRequest", field("mode", &A::mode), field("instruction", &A::instruction),
                     field("source", &A::source), field("sender_name", &A::sender_name),
                     field("current_body", &A::current_body), field("locale", &A::locale));
  }
};

struct MailDraft {
  std::string body;

  bool operator==(const MailDraft&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    return record<MailDraft>("MailDraft", field("body", &MailDraft::body));
  }
};

struct BoardClass {
  std::string value;
  std::string label;

  bool operator==(const BoardClass&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    return record<BoardClass>("BoardClass", field("value", &BoardClass::value), field("label", &BoardClass::label));
  }
};

struct BoardPerson {
  std::string user_id;
  std::string name;

  bool operator==(const BoardPerson&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    return record<BoardPerson>("BoardPerson", field("user_id", &BoardPerson::user_id),
                               field("name", &BoardPerson::name));
  }
};

struct BoardOption {
  std::string id;
  std::string name;
  // BoardClass brings its own json_record(), so a change there also alters the JSON of BoardOption
  // and of CardSuggestRequest.
  std::vector<BoardClass> classes;
  std::vector<std::string> task_types;
  bool can_launch = false;
  std::vector<BoardPerson> supervisors;

  bool operator==(const BoardOption&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = BoardOption;
    // can_launch and supervisors are described with defaulted, the other four with field; they
    // start as false and an empty list.
    return record<A>("BoardOption", field("id", &A::id), field("name", &A::name), field("classes", &A::classes),
                     field("task_types", &A::task_types), defaulted("can_launch", &A::can_launch),
                     defaulted("supervisors", &A::supervisors));
  }
};

struct CardSuggestRequest {
  MailAiSource source;
  std::vector<BoardOption> boards;
  std::optional<std::string> kanban_id;
  std::string locale;

  bool operator==(const CardSuggestRequest&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = CardSuggestRequest;
    return record<A>("CardSuggestRequest", field("source", &A::source), field("boards", &A::boards),
                     field("kanban_id", &A::kanban_id), field("locale", &A::locale));
  }
};

struct CardSuggestion {
  // The types do not tie the answer to the boards of the request: kanban_id, class_ and task_type
  // are free text here and have to be compared with the BoardOption entries before they are used
  // as ids.
  std::optional<std::string> kanban_id;
  std::string title;
  // The underscore is needed because class is a C++ keyword.
  std::optional<std::string> class_;  // JSON key "class"
  std::optional<std::string> task_type;
  std::string acceptance_criteria;

  bool operator==(const CardSuggestion&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = CardSuggestion;
    return record<A>("CardSuggestion", field("kanban_id", &A::kanban_id), field("title", &A::title),
                     field("class", &A::class_), field("task_type", &A::task_type),
                     field("acceptance_criteria", &A::acceptance_criteria));
  }
};

// How the sender of `source` is named to the assistant: "name <email>", or
// the address alone when the name is blank or equals it (ASCII case ignored).
std::string requester_from(const MailAiSource& source);

// The message is named by message_id and account_id, not by the folder, uidvalidity and uid that
// MailSummary also carries, so the link holds nothing that depends on the message's place in a
// folder.
struct MailCardLink {
  std::string message_id;
  std::string account_id;
  std::string kanban_id;
  std::string card_id;
  std::string title;
  std::string created_at;

  bool operator==(const MailCardLink&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailCardLink;
    return record<A>("MailCardLink", field("message_id", &A::message_id), field("account_id", &A::account_id),
                     field("kanban_id", &A::kanban_id), field("card_id", &A::card_id), field("title", &A::title),
                     field("created_at", &A::created_at));
  }
};

// Unlike MailCardLink this has a thread_id and no card_id, and it keeps the board's name beside
// its id, a copy that does not follow a later renaming.
struct MailRequestLink {
  std::string message_id;
  std::string account_id;
  std::string kanban_id;
  std::string kanban_name;
  std::string thread_id;
  // Plain strings, not the BoardPerson records of BoardOption. Their order counts under ==: {"a",
  // "b"} and {"b", "a"} are different.
  std::vector<std::string> supervisors;
  std::string title;
  std::string created_at;

  bool operator==(const MailRequestLink&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailRequestLink;
    return record<A>("MailRequestLink", field("message_id", &A::message_id), field("account_id", &A::account_id),
                     field("kanban_id", &A::kanban_id), field("kanban_name", &A::kanban_name),
                     field("thread_id", &A::thread_id), field("supervisors", &A::supervisors),
                     field("title", &A::title), field("created_at", &A::created_at));
  }
};

}  // namespace vrem::shared::mail
