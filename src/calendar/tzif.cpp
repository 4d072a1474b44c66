#include "calendar/tzif.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "shared/civil.hpp"

namespace vrem::calendar::tzif {
namespace {

namespace civil = shared::civil;

// ---- POSIX TZ strings --------------------------------------------------------

struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  bool eat(char c) {
    if (done() || s[i] != c) return false;
    ++i;
    return true;
  }
  static bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A zone abbreviation: three or more letters, or "<...>" of letters,
  // digits, "+" and "-".
  bool name() {
    std::size_t n = 0;
    if (eat('<')) {
      while (!done() && (alpha(s[i]) || digit(s[i]) || s[i] == '+' || s[i] == '-')) ++i, ++n;
      return n >= 3 && eat('>');
    }
    while (!done() && alpha(s[i])) ++i, ++n;
    return n >= 3;
  }
  std::optional<int> number(int max_digits) {
    int v = 0, n = 0;
    while (!done() && digit(s[i]) && n < max_digits) v = v * 10 + (s[i++] - '0'), ++n;
    if (n == 0) return std::nullopt;
    return v;
  }
  // [+|-]hh[:mm[:ss]], hours at most `max_hours`: seconds.
  std::optional<std::int32_t> hms(int max_hours) {
    int sign = 1;
    if (eat('-')) sign = -1;
    else eat('+');
    auto h = number(3);
    if (!h || *h > max_hours) return std::nullopt;
    int m = 0, sec = 0;
    if (eat(':')) {
      auto mm = number(2);
      if (!mm || *mm > 59) return std::nullopt;
      m = *mm;
      if (eat(':')) {
        auto ss = number(2);
        if (!ss || *ss > 59) return std::nullopt;
        sec = *ss;
      }
    }
    return sign * (*h * 3600 + m * 60 + sec);
  }
  std::optional<PosixRule::Change> change() {
    using Form = PosixRule::Change::Form;
    PosixRule::Change c;
    if (eat('J')) {
      auto n = number(3);
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      c.form = Form::julian_no_leap;
      c.day = *n;
    } else if (eat('M')) {
      auto m = number(2);
      if (!m || *m < 1 || *m > 12 || !eat('.')) return std::nullopt;
      auto w = number(1);
      if (!w || *w < 1 || *w > 5 || !eat('.')) return std::nullopt;
      auto d = number(1);
      if (!d || *d > 6) return std::nullopt;
      c.form = Form::month_week_day;
      c.month = *m;
      c.week = *w;
      c.day = *d;
    } else {
      auto n = number(3);
      if (!n || *n > 365) return std::nullopt;
      c.form = Form::zero_based;
      c.day = *n;
    }
    if (eat('/')) {
      auto t = hms(167);  // RFC 8536 section 3.3.1: -167 to 167 hours
      if (!t) return std::nullopt;
      c.time = *t;
    }
    return c;
  }
};

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The day number on which a change falls in year `y`.
std::int64_t change_day(const PosixRule::Change& c, std::int64_t y) {
  using Form = PosixRule::Change::Form;
  const std::int64_t jan1 = civil::days_from_civil(y, 1, 1);
  switch (c.form) {
    case Form::julian_no_leap: return jan1 + c.day - 1 + (leap(y) && c.day >= 60 ? 1 : 0);
    case Form::zero_based: return jan1 + c.day;
    case Form::month_week_day: break;
  }
  const std::int64_t first = civil::days_from_civil(y, static_cast<unsigned>(c.month), 1);
  const std::int64_t next = c.month == 12 ? civil::days_from_civil(y + 1, 1, 1)
                                          : civil::days_from_civil(y, static_cast<unsigned>(c.month) + 1, 1);
  const std::int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  std::int64_t day = first + (c.day - weekday + 7) % 7 + 7 * (c.week - 1);
  while (day >= next) day -= 7;  // week 5: the last such weekday of the month
  return day;
}

// Whether summer time is in force at UTC instant `u`: the state after the
// last change at or before it, over the changes of the years around it.
bool in_summer(const PosixRule& r, std::int64_t u) {
  const std::int64_t year = civil::civil_from_days(civil::day_of(u)).year;
  std::array<std::pair<std::int64_t, bool>, 6> changes{};
  std::size_t n = 0;
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    changes[n++] = {change_day(r.start, y) * civil::kSecondsPerDay + r.start.time - r.std_offset, true};
    changes[n++] = {change_day(r.end, y) * civil::kSecondsPerDay + r.end.time - r.dst_offset, false};
  }
  // At one instant, a change back and a change into summer time leave summer
  // time in force (a zone in summer time all year, "J365/25").
  std::sort(changes.begin(), changes.end());
  bool summer = !changes.front().second;
  for (const auto& [at, into] : changes) {
    if (at > u) break;
    summer = into;
  }
  return summer;
}

// ---- zone files ----------------------------------------------------------------

struct Tail {
  std::int64_t last_transition = std::numeric_limits<std::int64_t>::min();
  PosixRule rule;
};

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}
std::int64_t be64(std::string_view s, std::size_t at) {
  return static_cast<std::int64_t>((std::uint64_t{be32(s, at)} << 32) | be32(s, at + 4));
}

// Header counts, in file order (RFC 8536 section 3.1).
struct Counts {
  std::uint64_t isut, isstd, leap, time, type, chars;
};
constexpr std::size_t kHeader = 44;

std::optional<Counts> header(std::string_view f, std::size_t at) {
  if (f.size() < at + kHeader || f.substr(at, 4) != "TZif") return std::nullopt;
  return Counts{be32(f, at + 20), be32(f, at + 24), be32(f, at + 28), be32(f, at + 32), be32(f, at + 36),
                be32(f, at + 40)};
}

// The last listed transition and the footer's rule of a version 2+ file.
std::optional<Tail> read_tail(std::string_view f) {
  auto v1 = header(f, 0);
  if (!v1 || f.size() <= 4 || f[4] < '2') return std::nullopt;
  const std::uint64_t v1_size = v1->time * 5 + v1->type * 6 + v1->chars + v1->leap * 8 + v1->isstd + v1->isut;
  if (v1_size > f.size()) return std::nullopt;
  const std::size_t second = kHeader + static_cast<std::size_t>(v1_size);
  auto v2 = header(f, second);
  if (!v2) return std::nullopt;
  const std::uint64_t v2_size = v2->time * 9 + v2->type * 6 + v2->chars + v2->leap * 12 + v2->isstd + v2->isut;
  if (v2_size > f.size() - second - kHeader) return std::nullopt;
  const std::size_t data = second + kHeader;
  const std::size_t footer = data + static_cast<std::size_t>(v2_size);
  if (footer >= f.size() || f[footer] != '\n') return std::nullopt;
  const std::size_t close = f.find('\n', footer + 1);
  if (close == std::string_view::npos) return std::nullopt;
  auto rule = parse_posix(f.substr(footer + 1, close - footer - 1));
  if (!rule) return std::nullopt;
  Tail t;
  t.rule = *rule;
  for (std::uint64_t k = 0; k < v2->time; ++k)
    t.last_transition = std::max(t.last_transition, be64(f, data + static_cast<std::size_t>(k) * 8));
  return t;
}

// A zone name as a relative path: letters, digits, "_", "-", "+" and "/",
// no empty, "." or ".." part.
bool plain_zone_name(std::string_view zone) {
  if (zone.empty() || zone.size() > 255) return false;
  std::size_t part = 0;
  for (std::size_t i = 0; i <= zone.size(); ++i) {
    if (i == zone.size() || zone[i] == '/') {
      std::string_view p = zone.substr(part, i - part);
      if (p.empty() || p == "." || p == "..") return false;
      part = i + 1;
      continue;
    }
    char c = zone[i];
    if (!(Reader::alpha(c) || Reader::digit(c) || c == '_' || c == '-' || c == '+' || c == '.')) return false;
  }
  return true;
}

std::optional<Tail> load(std::string_view zone) {
  if (!plain_zone_name(zone)) return std::nullopt;
  std::ifstream in("/usr/share/zoneinfo/" + std::string(zone), std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::size_t kMaxFile = 1 << 20;
  std::string f(kMaxFile, '\0');
  in.read(f.data(), static_cast<std::streamsize>(f.size()));
  f.resize(static_cast<std::size_t>(in.gcount()));
  return read_tail(f);
}

const std::optional<Tail>& tail_of(std::string_view zone) {
  static std::mutex mu;
  static std::map<std::string, std::optional<Tail>, std::less<>> tails;
  std::lock_guard lock(mu);
  if (auto it = tails.find(zone); it != tails.end()) return it->second;
  return tails.emplace(std::string(zone), load(zone)).first->second;
}

}  // namespace

std::optional<PosixRule> parse_posix(std::string_view tz) {
  Reader r{tz};
  PosixRule rule;
  if (!r.name()) return std::nullopt;
  auto std_off = r.hms(24);
  if (!std_off) return std::nullopt;
  rule.std_offset = -*std_off;  // POSIX offsets count west of UTC
  if (r.done()) return rule;
  if (!r.name()) return std::nullopt;
  rule.has_dst = true;
  rule.dst_offset = rule.std_offset + 3600;
  if (!r.done() && r.s[r.i] != ',') {
    auto dst_off = r.hms(24);
    if (!dst_off) return std::nullopt;
    rule.dst_offset = -*dst_off;
  }
  if (!r.eat(',')) return std::nullopt;  // summer time without its rule
  auto start = r.change();
  if (!start || !r.eat(',')) return std::nullopt;
  auto end = r.change();
  if (!end || !r.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

Local local_offset(const PosixRule& rule, std::int64_t wall) {
  if (!rule.has_dst) return Local{true, rule.std_offset};
  const bool as_std = !in_summer(rule, wall - rule.std_offset);
  const bool as_dst = in_summer(rule, wall - rule.dst_offset);
  if (as_std && as_dst) return Local{true, std::max(rule.std_offset, rule.dst_offset)};
  if (as_std) return Local{true, rule.std_offset};
  if (as_dst) return Local{true, rule.dst_offset};
  // Skipped: the gap opens where the offset grows, so the smaller one was in force before it.
  return Local{false, std::min(rule.std_offset, rule.dst_offset)};
}

std::optional<Local> beyond_listed(std::string_view zone, std::int64_t wall) {
  // No zone is more than 26 hours off UTC: past this margin every reading of
  // the wall-clock time lies after the last listed transition.
  constexpr std::int64_t kMargin = 26 * 3600;
  const std::optional<Tail>& tail = tail_of(zone);
  if (!tail || wall - kMargin <= tail->last_transition) return std::nullopt;
  return local_offset(tail->rule, wall);
}

}  // namespace vrem::calendar::tzif
