#pragma once
// The shell's own services as the page calls them: one command layer beside
// the router, taken only from window "main" showing the packed page (origin
// "vrem://localhost"). Any other window, frame or origin is answered with
// kRefusedText, and a name of neither table with the router's
// "Command {} not found".
//
// This header is the page's contract. Arguments are the keys of one JSON
// object, as for the router's commands ("?" marks an optional key); answers
// are JSON values; a failure is the router's error text. Texts in double
// quotes are the exact answers.
//
// core
//   app:info                                       {"name","version","identifier"}
//   path:app_data | path:temp | path:home          the folder, a text
//   window:title                                   text
//   window:size                                    {"width","height"} (logical pixels)
//   window:position                                {"x","y"}
//   window:scale                                   number
//   window:maximized | window:focused | window:visible    boolean
//   event:emit       event, payload?               null; the page's listeners receive
//                                                  it. Fails "invalid event name \"{}\""
//                                                  (letters, digits, "-", "/", ":", "_").
//   Listening is the bridge's own: vrem.listen(event, handler) yields the
//   function that stops it (unlisten); no call crosses for either.
// process
//   process:exit     code?  (default 0)            null; the application ends.
//                                                  Fails kExitCodeText outside 0 to 255
//   process:restart                                the installed program (the file the
//                                                  updater wrote) starts again in place
//                                                  of this process, with its arguments
//                                                  and environment. Fails when it cannot
//                                                  ("cannot restart {}: {}", the program
//                                                  and the system's reason); the
//                                                  application goes on
// notification
//   notification:permission                        "granted"
//   notification:request_permission               "granted"
//   notification:send  title, body?                null; through the back end's notifier
// dialog (a dialog closed or cancelled answers null)
//   dialog:message   message, title?, kind? ("info" | "warning" | "error"),
//                    buttons? ("ok" | "ok_cancel" | "yes_no")
//                                                  "ok" | "cancel" | "yes" | "no" | null
//   dialog:open      title?, filters? [{"name","extensions"}], multiple?, directory?
//                                                  a path, or a list of paths when
//                                                  multiple; null
//   dialog:save      title?, default_name?, filters?   a path | null
// opener
//   opener:open_url  url                           null; only http, https, mailto, tel:
//                                                  "Not allowed to open URL: {}"
//   opener:reveal    path                          null; "Not allowed to reveal {}: not an
//                                                  absolute path", "Cannot reveal {}: no
//                                                  such file or folder"
// store (files of the application data folder, shared with the back end's
//   stores: the same in-memory store per file, its atomic save and its file
//   lock; changes stay in memory until store:save)
//   store:get        store, key                    the value | null
//   store:set        store, key, value             null
//   store:has        store, key                    boolean
//   store:delete     store, key                    boolean: whether the key was there
//   store:keys | store:values | store:entries      [key] | [value] | [[key, value]]
//   store:length     store                         number of keys
//   store:clear | store:reset   store              null; every key removed (the stores
//                                                  have no defaults, so reset clears)
//   store:save       store                         null | the store's save error
//   store:reload     store                         null | the store's read error; keys
//                                                  changed since the last save keep their
//                                                  in-memory state
//   A store name is a plain file name ending in ".json"; anything else
//   ("..", a "/", an absolute path, the mail cache) fails with the store's
//   "invalid store name \"{}\"". Secrets live in the keychain, never in a
//   store file, and no command reaches the keychain.
// updater (the self-updater of install_app_update: same endpoint, same
//   public key, the signature verified before anything is kept)
//   updater:check                                  null | {"version","current_version",
//                                                  "notes","pub_date"}; the release is kept
//   updater:download                               null; the checked release downloaded
//                                                  and verified, kept for updater:install.
//                                                  Events: "updater:progress"
//                                                  {"chunk","downloaded"} per received
//                                                  piece, then "updater:downloaded" null.
//                                                  Fails kNoUpdateText before a check
//                                                  that offered a release
//   updater:install                                null; fails kNotDownloadedText
//   updater:download_and_install                   null; both steps
//   Other failures are the updater's own descriptions.
//
// Not offered: menus and tray (the shell has neither), images and
// resources (the page has its packed assets).
#include <span>
#include <string_view>

#include "commands/rows.hpp"
#include "platform/shell.hpp"

namespace vrem::app::services {

inline constexpr std::string_view kRefusedText =
    "Command {} not allowed: only window \"main\" of the packed page may call it";
inline constexpr std::string_view kNoUpdateText = "No update to download: updater:check offered none";
inline constexpr std::string_view kNotDownloadedText = "No downloaded update to install";
inline constexpr std::string_view kExitCodeText = "invalid exit code {}: an exit code is 0 to 255";

// Every service command, one row each.
std::span<const commands::rows::Command> command_table();

// Whether a call comes from window "main" showing the packed page.
bool from_main_page(const platform::shell::Call& call);

// Handles the call when its name is a service command: refused unless it
// comes from the packed page of window "main", run as its row says otherwise.
bool route(platform::shell::App& app, platform::shell::Call& call);

}  // namespace vrem::app::services
