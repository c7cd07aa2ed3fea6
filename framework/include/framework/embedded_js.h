// The framework's own scripts, embedded at build time from framework/js/, and the script world
// the bridge script lives in.
#pragma once

#include <string_view>

namespace fw::js {

// The global script object: injected into every frame's main world before the page's scripts.
extern const std::string_view kShellApi;
// The bridge script: injected into every frame's isolated world, which page scripts cannot reach.
extern const std::string_view kBridgeWorld;

// The isolated world of the bridge script; the bridge's message handler is registered only there.
inline constexpr const char* kBridgeWorldName = "shell-bridge";

}  // namespace fw::js
