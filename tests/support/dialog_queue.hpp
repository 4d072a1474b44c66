#pragma once
// Answers for the headless shell's file dialogs, queued ahead by a test (or
// by a step of the IPC driver): each dialog takes the next answer of its
// kind; with none left it answers "cancelled". The dialogs' options are
// kept, so a test can check what the command asked for.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace vrem::test {

class DialogQueue {
 public:
  using OpenAnswer = std::optional<std::vector<std::string>>;
  using SaveAnswer = std::optional<std::string>;

  void answer_open(OpenAnswer paths) {
    std::lock_guard lock(mu_);
    opens_.push_back(std::move(paths));
  }
  void answer_save(SaveAnswer path) {
    std::lock_guard lock(mu_);
    saves_.push_back(std::move(path));
  }

  std::vector<platform::shell::OpenDialog> open_dialogs() const {
    std::lock_guard lock(mu_);
    return open_seen_;
  }
  std::vector<platform::shell::SaveDialog> save_dialogs() const {
    std::lock_guard lock(mu_);
    return save_seen_;
  }

  // Points the hooks' dialog answers at `queue`.
  static void install(const std::shared_ptr<DialogQueue>& queue, platform::shell::Headless::Hooks& hooks) {
    hooks.on_open = [queue](const platform::shell::OpenDialog& o) { return queue->next_open(o); };
    hooks.on_save = [queue](const platform::shell::SaveDialog& o) { return queue->next_save(o); };
  }

 private:
  OpenAnswer next_open(const platform::shell::OpenDialog& options) {
    std::lock_guard lock(mu_);
    open_seen_.push_back(options);
    if (opens_.empty()) return std::nullopt;
    auto a = std::move(opens_.front());
    opens_.pop_front();
    return a;
  }
  SaveAnswer next_save(const platform::shell::SaveDialog& options) {
    std::lock_guard lock(mu_);
    save_seen_.push_back(options);
    if (saves_.empty()) return std::nullopt;
    auto a = std::move(saves_.front());
    saves_.pop_front();
    return a;
  }

  mutable std::mutex mu_;
  std::deque<OpenAnswer> opens_;
  std::deque<SaveAnswer> saves_;
  std::vector<platform::shell::OpenDialog> open_seen_;
  std::vector<platform::shell::SaveDialog> save_seen_;
};

}  // namespace vrem::test
