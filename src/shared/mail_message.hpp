/*
 * Declares the records in which mail travels between the parts of the program: what was received,
 * as list lines, whole messages, pages and merged lists, and what is to be sent. MailSummary is
 * the building block of the received side; it names its own account and folder, so lines of
 * several accounts can share one list. Failures travel as data beside the messages, either as
 * MailAccountError entries or in the offline members. Each record gives its JSON keys in
 * json_record() and compares member by member. MailMessage is the one whose comparison covers more
 * than its JSON.
 */
#pragma once
// Message records of the mail area (lists, whole messages, pages, the merged
// INBOX, new-mail results) and the records of an outgoing e-mail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/codec.hpp"

namespace vrem::shared::mail {

struct MailAddress {
  std::string name;
  std::string email;

  bool operator==(const MailAddress&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    return record<MailAddress>("MailAddress", field("name", &MailAddress::name),
                               field("email", &MailAddress::email));
  }
};

// One message as a line of a list; account_id, folder, uidvalidity and uid
// name the message.
struct MailSummary {
  std::string account_id;
  std::string folder;
  // In IMAP a uid is good only together with the folder's UIDVALIDITY. When the server changes
  // that value, an old uid may stand for another message, so a stored uid must be compared along
  // with this number.
  std::uint32_t uidvalidity = 0;
  std::uint32_t uid = 0;
  MailAddress from;
  std::string subject;
  std::string date;  // RFC 3339 UTC with whole seconds and "Z", or empty
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool has_attachments = false;
  std::string message_id;

  bool operator==(const MailSummary&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailSummary;
    // message_id is described with defaulted, the other keys with field; its initial value is an
    // empty string.
    return record<A>("MailSummary", field("account_id", &A::account_id), field("folder", &A::folder),
                     field("uidvalidity", &A::uidvalidity), field("uid", &A::uid), field("from", &A::from),
                     field("subject", &A::subject), field("date", &A::date), field("seen", &A::seen),
                     field("flagged", &A::flagged), field("answered", &A::answered),
                     field("has_attachments", &A::has_attachments), defaulted("message_id", &A::message_id));
  }
};

// Describes an attachment without its content. size has 64 bits, so it is not bound to the 4 GiB
// limit of a 32-bit count.
struct MailAttachment {
  std::uint32_t index = 0;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;

  bool operator==(const MailAttachment&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailAttachment;
    return record<A>("MailAttachment", field("index", &A::index), field("filename", &A::filename),
                     field("mime", &A::mime), field("size", &A::size));
  }
};

struct MailMessage {
  // Carries the identity and the flags of the message; the members below add what a list line
  // leaves out.
  MailSummary summary;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::vector<MailAddress> reply_to;
  // Kept beside summary.message_id under a key of its own. Comparison covers both, so code that
  // changes one has to consider the other.
  std::string message_id;
  std::vector<std::string> references;
  std::string text;
  // Absent means that there is no HTML part to give, which is not the same as an empty string.
  std::optional<std::string> html;
  bool remote_images_blocked = false;
  std::vector<MailAttachment> attachments;
  std::optional<std::string> offline;  // the failure after which the cache answered
  // Not part of the record: this rendering lost the message's HTML to the
  // HTML parser's worker. It is shown, but never stored as the message's copy.
  bool html_lost = false;

  // Compares html_lost as well, which json_record() does not list. A message with html_lost set
  // therefore differs from the same message written to JSON and read into a fresh record, where
  // the flag is false.
  bool operator==(const MailMessage&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailMessage;
    return record<A>("MailMessage", field("summary", &A::summary), field("to", &A::to), field("cc", &A::cc),
                     field("reply_to", &A::reply_to), field("message_id", &A::message_id),
                     field("references", &A::references), field("text", &A::text), field("html", &A::html),
                     field("remote_images_blocked", &A::remote_images_blocked),
                     field("attachments", &A::attachments), field("offline", &A::offline));
  }
};

// Pairs a failure with its account, so that UnifiedInbox and MailNews can report one account's
// error and still carry the messages of others.
struct MailAccountError {
  std::string account_id;
  std::string message;

  bool operator==(const MailAccountError&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailAccountError;
    return record<A>("MailAccountError", field("account_id", &A::account_id), field("message", &A::message));
  }
};

struct MailPage {
  // Only the lines of this page; total and offset are stored separately and are not derived from
  // the size of this list.
  std::vector<MailSummary> messages;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  // A single optional text, whereas UnifiedInbox::offline is a list with room for several
  // accounts.
  std::optional<std::string> offline;

  bool operator==(const MailPage&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailPage;
    return record<A>("MailPage", field("messages", &A::messages), field("total", &A::total),
                     field("offset", &A::offset), field("offline", &A::offline));
  }
};

struct UnifiedInbox {
  // The account of each line is found in its account_id; the position in the list does not tell
  // it.
  std::vector<MailSummary> messages;
  std::vector<MailAccountError> errors;
  std::vector<std::string> offline;  // failed accounts whose INBOX came from the cache, in account order

  bool operator==(const UnifiedInbox&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = UnifiedInbox;
    return record<A>("UnifiedInbox", field("messages", &A::messages), field("errors", &A::errors),
                     field("offline", &A::offline));
  }
};

struct MailNews {
  std::vector<MailSummary> messages;
  std::vector<MailAccountError> errors;

  bool operator==(const MailNews&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailNews;
    return record<A>("MailNews", field("messages", &A::messages), field("errors", &A::errors));
  }
};

struct OutgoingMail {
  std::string account_id;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  // Kept apart from to and cc, so code that builds the message can treat these recipients
  // differently.
  std::vector<MailAddress> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  // Only ids travel here, not names or content, so an id is of use only as long as its staged
  // attachment can still be looked up.
  std::vector<std::string> attachments;  // ids of staged OutgoingAttachment

  bool operator==(const OutgoingMail&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = OutgoingMail;
    // attachments is described with defaulted, unlike the other keys, and starts as an empty list.
    return record<A>("OutgoingMail", field("account_id", &A::account_id), field("to", &A::to),
                     field("cc", &A::cc), field("bcc", &A::bcc), field("subject", &A::subject),
                     field("body", &A::body), field("in_reply_to", &A::in_reply_to),
                     field("references", &A::references), defaulted("attachments", &A::attachments));
  }
};

// Has an id of its own where MailAttachment has an index, because it is referred to from
// OutgoingMail and not by its place in a received message.
struct OutgoingAttachment {
  std::string id;  // random UUID v4, hyphenated lower case
  std::string filename;
  std::uint64_t size = 0;

  bool operator==(const OutgoingAttachment&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = OutgoingAttachment;
    return record<A>("OutgoingAttachment", field("id", &A::id), field("filename", &A::filename),
                     field("size", &A::size));
  }
};

}  // namespace vrem::shared::mail
