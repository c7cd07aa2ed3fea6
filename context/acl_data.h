// The application's access data: the manifest of its page commands, the manifest table with
// the framework's core manifests, and the grant table resolved from its one capability.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "framework/acl.h"

namespace vetmo {

// The native commands that pages may call, in byte order of their names.
inline constexpr std::array<std::string_view, 20> kPageCommands = {
    "tts_available",
    "tts_speak",
    "tts_stop",
    "ulvo_devtools",
    "ulvo_private_window",
    "ulvo_set_options",
    "vetmo_app_ready",
    "vetmo_gate_open",
    "vetmo_gate_show",
    "vetmo_open_app_window",
    "vetmo_open_window",
    "vetmo_signin_forget",
    "vetmo_signin_forget_here",
    "vetmo_signin_mint",
    "vetmo_signin_share",
    "vetmo_signin_state",
    "vetmo_update_begin",
    "vetmo_update_chunk",
    "vetmo_update_install",
    "vetmo_window_ctl",
};

// The window labels the capability admits. A window opened under any other label (the extra
// windows' default "vetmo-game" among them) may call no command at all.
inline constexpr std::array<std::string_view, 3> kCapabilityWindows = {"main", "vetmo-battle-*",
                                                                       "private-*"};

// The capability's remote origins, in grant order: the web-app origin, the named sub-host,
// any sub-host of the platform's domain.
std::array<std::string, 3> capability_origins();

// Key fw::kAppManifestKey; an allow and a deny permission per page command, no sets.
fw::AclManifest build_page_command_manifest();

// The page-command manifest and the ten core manifests, keyed and ordered by key.
std::map<std::string, fw::AclManifest> build_manifest_table();

// The 112 granted commands (the page commands and the core commands of the default sets, by
// their full names), each with four grants: local, then the three remote origins, every grant
// with window patterns of its own. Fixed data: a pattern that does not compile is a fault of
// the program and throws std::logic_error, which ends the context build.
fw::GrantTable build_grant_table();

}  // namespace vetmo
