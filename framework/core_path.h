// Path functions of the core `path` commands: plain string work with POSIX rules ("/" is the
// only separator, a path is absolute when it starts with "/"), no file system access except
// where a function says so. Any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace fw::path {

bool is_absolute(std::string_view p);

// Collapses repeated separators, "." and ".." segments. ".." above the root of an absolute path
// is dropped; in a relative path it is kept. A trailing separator is kept; "" gives ".".
std::string normalize(std::string_view p);

// The non-empty parts joined with "/" and normalised; "." when every part is empty.
std::string join(std::span<const std::string> parts);

// Resolves the parts right to left until one is absolute, then in front of `cwd` when none was;
// normalised, with no trailing separator (except for "/" itself).
std::string resolve(std::span<const std::string> parts, std::string_view cwd);

// POSIX dirname: trailing separators do not count; "." when there is no separator, "/" at the
// root.
std::string dirname(std::string_view p);

// POSIX basename: the last segment, trailing separators ignored, "/" for the root and "" for "".
// `suffix` is cut when the segment ends with it and is longer than it.
std::string basename(std::string_view p, std::string_view suffix = {});

// The extension of the last segment from its last "." on (".html"; "." for "a."); "" when it has
// none. Leading dots mark a hidden file, not an extension: ".profile" has none.
std::string extname(std::string_view p);

// `below` under `base`: `below` must be relative and must stay inside `base` once normalised.
Result<std::string> below_base(std::string_view base, std::string_view below);

// The directory that a base-directory name stands for on this machine, read through GLib's XDG
// lookups, or nullopt for an unknown name or a directory that is not set here. Names: home, temp,
// cache, config, data, localData, runtime, desktop, document, download, music, picture, public,
// template, video; appData, appLocalData, appConfig, appCache (the base directory followed by
// `identifier`) and appLog (appData + "/logs"). `known` tells the two nullopt cases apart.
std::optional<std::string> base_directory(std::string_view name, std::string_view identifier,
                                          bool* known = nullptr);

}  // namespace fw::path
