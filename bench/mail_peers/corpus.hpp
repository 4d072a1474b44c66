#pragma once
// A mail folder as people's mail comes, made up the same way on every run:
// senders from a few hundred people, names and subjects in Portuguese with
// accents (as RFC 2047 encoded words), threads of replies with In-Reply-To
// and References, plain and alternative bodies of one to a few KB, and about
// one message in six with an attachment of a few to some tens of KB; dates a
// few hours apart, older messages read, some flagged or answered.
#include <cstdint>
#include <string>

#include "mail/imap/connection.hpp"
#include "shared/result.hpp"

namespace vrem::bench::corpus {

struct Message {
  std::string text;           // RFC 5322, CRLF
  std::string flags;          // "(\Seen \Flagged)", or "()"
  std::string internal_date;  // "06-May-2024 10:00:00 -0300"
};

// Message `n` (1-based) of a folder of `total`: the same bytes for the same pair.
Message message(std::uint32_t n, std::uint32_t total);

// The folder's size: VREM_BENCH_FOLDER_MESSAGES when it holds a number of 1
// or more, else `fallback`.
std::uint32_t folder_size(std::uint32_t fallback);

// Stores messages 1..total in `mailbox` through MULTIAPPEND with LITERAL+,
// a few hundred messages a command, each command written whole before its
// answer is read. Fails when the server offers neither, or refuses a command.
asio::awaitable<Result<void>> fill(mail::imap::Session& s, std::string mailbox, std::uint32_t total);

}  // namespace vrem::bench::corpus
