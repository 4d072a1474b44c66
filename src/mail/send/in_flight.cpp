/*
 * Keeps the sends under way in a map by number and rewrites a JSON file, under one mutex, whenever
 * that map changes. What an earlier run left in the file is loaded at most once, before the first
 * write could replace it, and is written back with the current sends until tell_left takes it.
 * Removing a send wakes whoever waits in settle. The free functions turn the list into JSON and
 * back, and word the notices shown to the user.
 */
#include "mail/send/in_flight.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/diag.hpp"
#include "platform/paths.hpp"

namespace vrem::mail::in_flight {

namespace {

Result<std::filesystem::path> default_file() {
  auto dir = platform::paths::data_dir();
  if (!dir) return fail(std::move(dir.error()));
  return *dir / "sending.json";
}

std::string recipients(const Send& s) {
  std::string out;
  for (const auto& r : s.to) out += (out.empty() ? "" : ", ") + r;
  return out.empty() ? std::string("(sem destinatário)") : out;
}

}  // namespace

Sends::Sends(FileOf file) : file_(file ? std::move(file) : FileOf(&default_file)) {}

// Numbers start at 1 and only grow, so the map, and with it the file, lists this run's sends in
// the order they began.
std::uint64_t Sends::begin(Send send) {
  std::lock_guard lock(mutex_);
  const auto id = next_++;
  now_.emplace(id, std::move(send));
  save_locked();
  return id;
}

void Sends::delivered(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = now_.find(id);
  if (it == now_.end()) return;
  it->second.delivered = true;
  save_locked();
}

void Sends::end(std::uint64_t id) {
  {
    // The lock ends with this block, before the notification, so a woken settle can take the mutex
    // at once. An unknown or already ended id neither writes nor wakes.
    std::lock_guard lock(mutex_);
    if (now_.erase(id) == 0) return;
    save_locked();
  }
  settled_.notify_all();
}

bool Sends::settle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so end can still run. A send begun meanwhile is waited for too,
  // and on timeout the result is whether the map is empty at that moment.
  return settled_.wait_for(lock, limit, [this] { return now_.empty(); });
}

std::size_t Sends::count() const {
  std::lock_guard lock(mutex_);
  return now_.size();
}

std::vector<Send> Sends::left_over() {
  std::lock_guard lock(mutex_);
  load_locked();
  return told_ ? std::vector<Send>{} : left_;
}

std::vector<Send> Sends::tell_left() {
  // Once the hand-over is done, later calls leave here without waiting for a mutex that may be
  // held during a file write. Two first callers can both pass, so told_ is checked again under the
  // lock.
  if (told_once_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  load_locked();
  if (told_) return {};
  told_ = true;
  told_once_.store(true, std::memory_order_release);
  auto out = std::move(left_);
  left_.clear();
  // Needs told_ set first: save_locked would otherwise add the old entries again.
  if (!out.empty()) save_locked();
  return out;
}

void Sends::load_locked() {
  if (loaded_) return;
  // Set before the read, so a failed read is not tried again.
  loaded_ = true;
  auto file = file_();
  if (!file) return;
  auto text = platform::paths::read_file(*file);
  if (!text) {
    platform::diag("mail", "não consegui ler os envios interrompidos: {}", text.error());
    return;
  }
  if (*text) left_ = from_file(**text);
}

// With the lock held. What an earlier run left stays in the file until the
// start has told it.
void Sends::save_locked() {
  // begin may be the first call on this object; without this load its write would replace the
  // earlier run's entries unread.
  load_locked();
  auto file = file_();
  if (!file) return;
  std::vector<Send> all;
  if (!told_) all = left_;
  for (const auto& [id, s] : now_) all.push_back(s);
  if (all.empty()) {
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    return;
  }
  if (auto w = platform::paths::write_atomic(*file, to_file(all), 0600); !w)
    platform::diag("mail", "não consegui registrar o envio em curso: {}", w.error());
}

std::string to_file(const std::vector<Send>& sends) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : sends)
    list.push_back({{"account_id", s.account_id},
                    {"message_id", s.message_id},
                    {"subject", s.subject},
                    {"to", s.to},
                    {"delivered", s.delivered}});
  return nlohmann::json{{"sending", std::move(list)}}.dump(2) + "\n";
}

std::vector<Send> from_file(std::string_view text) {
  std::vector<Send> out;
  // With exceptions off, broken JSON gives a discarded value, which is no object, so the result is
  // an empty list.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("sending") || !j["sending"].is_array()) return out;
  for (const auto& e : j["sending"]) {
    // Both ids are required: a missing key reads as null and fails the string test. The other
    // fields keep their defaults when absent or of the wrong type.
    if (!e.is_object() || !e.value("account_id", nlohmann::json()).is_string() ||
        !e.value("message_id", nlohmann::json()).is_string())
      continue;
    Send s;
    s.account_id = e["account_id"].get<std::string>();
    s.message_id = e["message_id"].get<std::string>();
    if (auto it = e.find("subject"); it != e.end() && it->is_string()) s.subject = it->get<std::string>();
    if (auto it = e.find("to"); it != e.end() && it->is_array())
      for (const auto& r : *it)
        if (r.is_string()) s.to.push_back(r.get<std::string>());
    if (auto it = e.find("delivered"); it != e.end() && it->is_boolean()) s.delivered = it->get<bool>();
    out.push_back(std::move(s));
  }
  return out;
}

std::string unsent_text(const Send& send) {
  return fmt::format(
      "A mensagem \"{}\" para {} pode não ter sido enviada: o programa foi fechado durante o envio. Confira em "
      "Enviados antes de enviar de novo.",
      send.subject, recipients(send));
}

std::string copy_missing_text(const Send& send) {
  return fmt::format(
      "A mensagem \"{}\" para {} foi enviada, mas a cópia pode não ter sido guardada em Enviados: o programa foi "
      "fechado antes.",
      send.subject, recipients(send));
}

}  // namespace vrem::mail::in_flight
