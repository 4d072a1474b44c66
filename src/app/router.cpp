/*
 * Finds a command by its exact name and runs it in one of two ways. route looks the name up in an
 * index built on the first lookup, then gives the row to run_command, which moves the call into a
 * context and answers through it. In both ways a std::exception becomes a failed reply.
 */
#include "app/router.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <vector>

#include "commands/auth.hpp"
#include "platform/runtime.hpp"

namespace vrem::app::router {
namespace {

// Names are at most this long; the index selects the candidates of a name's
// length before whole names are compared.
constexpr std::size_t kMaxName = 40;

struct Index {
  std::array<std::vector<const Command*>, kMaxName + 1> by_length;
  Index() {
    // A longer name is left out here and can then never be found, so kMaxName must cover the
    // longest registered name.
    for (const Command& c : command_table())
      if (c.name.size() <= kMaxName) by_length[c.name.size()].push_back(&c);
  }
};

const Index& index() {
  static const Index idx;
  return idx;
}

// ---- the router's own commands ----------------------------------------------

std::string ping() { return std::string(kPingGreeting); }
Status spike_emit(platform::shell::App& app) { return app.emit("spike_event", kSpikePayload); }
void toggle_devtools(platform::shell::Window*) {}

constexpr Command kRows[] = {
    at_once<&ping>("ping"),
    at_once<&spike_emit>("spike_emit"),
    at_once<&toggle_devtools>("toggle_devtools"),
};

}  // namespace

std::span<const Command> command_rows() { return kRows; }

const Command* find(std::string_view name) {
  // Must come first: the array has slots for lengths 0 to 40 only, so a 41-character name would
  // index past its end.
  if (name.size() > kMaxName) return nullptr;
  for (const Command* c : index().by_length[name.size()])
    if (c->name == name) return c;
  return nullptr;
}

bool route(platform::shell::App& app, platform::shell::Call& call) {
  const Command* cmd = find(call.name);
  if (!cmd) return false;
  run_command(*cmd, app, call);
  return true;
}

void run_command(const Command& command, platform::shell::App& app, platform::shell::Call& call) {
  const Command* cmd = &command;
  if (cmd->runs == Runs::at_once) {
    Ctx ctx(app, std::move(call), cmd->keys());
    Reply r;
    try {
      r = cmd->at_once_fn(ctx);
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    ctx.respond(std::move(r));
    return;
  }
  // The task outlives this function, so the context moves into the closure, which co_spawn keeps
  // until the coroutine ends.
  auto ctx = std::make_unique<Ctx>(app, std::move(call), cmd->keys());
  TaskFn fn = cmd->task_fn;
  asio::co_spawn(
      platform::executor(),
      [ctx = std::move(ctx), fn]() mutable -> asio::awaitable<void> {
        Reply r;
        try {
          // Comes before the task's own work and inside the try, so a throw here is answered like
          // one from the command; at-once commands skip it.
          co_await commands::auth::restore_after_unlock(ctx->app());
          r = co_await fn(*ctx);
        } catch (const std::exception& e) {
          r = fail(e.what());
        }
        ctx->respond(std::move(r));
      },
      asio::detached);
}

}  // namespace vrem::app::router
