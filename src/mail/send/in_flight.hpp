#pragma once
// The sends in flight, from the moment a mail goes to its server until it
// was delivered and its Sent copy filed, or it was refused. A quit waits for
// them (`settle`). What a quit that could not wait longer, or a crash, cut
// short stays written in "sending.json" of the data folder, so that the
// next start can tell which mail may not have left, or left without its
// Sent copy: nothing is left half told.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/result.hpp"

namespace vrem::mail::in_flight {

struct Send {
  std::string account_id;
  std::string message_id;  // "<uuid@domain>"
  std::string subject;
  std::vector<std::string> to;  // the recipients' addresses
  // The server took the mail; its Sent copy was being filed.
  bool delivered = false;
};

// The file of the sends in flight; none when the data folder cannot be had.
using FileOf = std::function<Result<std::filesystem::path>()>;

class Sends {
 public:
  // Empty: "sending.json" in the application data folder.
  explicit Sends(FileOf file = {});
  Sends(const Sends&) = delete;
  Sends& operator=(const Sends&) = delete;

  // Records a send that starts (written to disk before it returns; a write
  // that fails is logged and the send goes on). Yields its number.
  std::uint64_t begin(Send send);
  // The server took the mail; what is left is its Sent copy.
  void delivered(std::uint64_t id);
  // The send ended: delivered and filed, refused, or told to the user.
  void end(std::uint64_t id);

  // Waits until no send is in flight, at most `limit`; true when none is.
  bool settle(std::chrono::steady_clock::duration limit);
  std::size_t count() const;

  // What an earlier run left in flight (read from the file once), until
  // tell_left hands it over once: the file then holds only this run's sends.
  std::vector<Send> left_over();
  std::vector<Send> tell_left();

 private:
  void load_locked();
  void save_locked();

  FileOf file_;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::map<std::uint64_t, Send> now_;
  std::uint64_t next_ = 1;
  bool loaded_ = false;        // the file of an earlier run was read
  bool told_ = false;          // and what it held was handed to the start
  std::vector<Send> left_;
  std::atomic<bool> told_once_{false};  // told_, read without the lock
};

// The JSON text of the file and its reading (an unreadable entry is skipped).
std::string to_file(const std::vector<Send>& sends);
std::vector<Send> from_file(std::string_view text);

// The user's texts for what a previous run left: a mail that may not have
// been sent, and one sent whose Sent copy may be missing.
std::string unsent_text(const Send& send);
std::string copy_missing_text(const Send& send);

}  // namespace vrem::mail::in_flight
