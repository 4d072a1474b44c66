#include "mail/accounts/dns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrem::mail::dns {
namespace {

// Builds a DNS answer for "example.com." with the given records; names after
// the first are compressed against the question where `compress` says so.
struct Packet {
  std::vector<std::uint8_t> b;
  void u16(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  void name(std::initializer_list<std::string> labels) {
    for (const auto& l : labels) {
      b.push_back(static_cast<std::uint8_t>(l.size()));
      b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
  }
};

std::vector<std::uint8_t> answer_with(bool include_a_record) {
  Packet p;
  p.u16(0x1234);  // id
  p.u16(0x8180);  // response, recursion available
  p.u16(1);       // questions
  p.u16(include_a_record ? 3 : 2);
  p.u16(0);
  p.u16(0);
  p.name({"example", "com"});  // question at offset 12
  p.u16(15);
  p.u16(1);
  // MX 10 aspmx.l.google.com (uncompressed)
  p.u16(0xC00C);
  p.u16(15);
  p.u16(1);
  p.u16(0), p.u16(300);
  Packet rd;
  rd.u16(10);
  rd.name({"aspmx", "l", "google", "com"});
  p.u16(static_cast<unsigned>(rd.b.size()));
  p.b.insert(p.b.end(), rd.b.begin(), rd.b.end());
  if (include_a_record) {
    p.u16(0xC00C);
    p.u16(1);
    p.u16(1);
    p.u16(0), p.u16(300);
    p.u16(4);
    p.b.insert(p.b.end(), {127, 0, 0, 1});
  }
  // MX 20 mx.example.com, the tail compressed to the question's name
  p.u16(0xC00C);
  p.u16(15);
  p.u16(1);
  p.u16(0), p.u16(300);
  p.u16(2 + 3 + 2);
  p.u16(20);
  p.b.push_back(2);
  p.b.push_back('m');
  p.b.push_back('x');
  p.u16(0xC00C);
  return p.b;
}

TEST(DnsMx, ReadsExchangesInAnswerOrderSkippingOtherRecords) {
  for (bool with_a : {false, true}) {
    auto hosts = parse_mx_answer(answer_with(with_a));
    EXPECT_EQ(hosts, (std::vector<std::string>{"aspmx.l.google.com", "mx.example.com"})) << with_a;
  }
}

TEST(DnsMx, MalformedMessagesNeverCrash) {
  auto full = answer_with(true);
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    std::vector<std::uint8_t> part(full.begin(), full.begin() + static_cast<long>(cut));
    auto hosts = parse_mx_answer(part);
    EXPECT_LE(hosts.size(), 2u);
  }
  std::vector<std::uint8_t> loop = full;
  // A compression pointer that points at itself.
  loop[loop.size() - 2] = 0xC0;
  loop[loop.size() - 1] = static_cast<std::uint8_t>(loop.size() - 2);
  EXPECT_LE(parse_mx_answer(loop).size(), 2u);
}

}  // namespace
}  // namespace vrem::mail::dns
