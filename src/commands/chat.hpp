#pragma once
// The assistant chat.
namespace vrem::commands::chat {

// The Claude Code session id of each conversation (memory only).
class ClaudeSessionRegistry {
 public:
  ClaudeSessionRegistry() = default;
};

}  // namespace vrem::commands::chat
