// The access authority: permission manifests, compiled label globs and origin patterns, and
// the grant table that decides which window and origin may call which command.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace fw {

// A glob over window labels: "*" matches any run of characters (the empty run too); every
// other character must match exactly, case-sensitively.
class Glob {
 public:
  // Compiling fails (nullopt) only for an empty pattern.
  static std::optional<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // literal runs between the stars
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

// What an origin pattern looks at in an address: the lower-case scheme, the host as the URL
// parser reports it (lower-case ASCII, an IPv6 literal in brackets) and whether the port is
// absent or the scheme's default one.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  bool default_port = true;
};

// Reads `url` with the framework's address reader. nullopt when it is refused or has no host
// (an opaque origin such as "null").
std::optional<UrlOrigin> parse_url_origin(std::string_view url);

// An origin pattern such as "https://app.example.org" or "https://*.example.org", read as a URL
// pattern: the scheme and host are fixed (a "*" in the host matches any run of characters),
// the port must be the scheme's default, and every path, query and fragment matches.
class UrlPattern {
 public:
  static std::optional<UrlPattern> compile(std::string_view pattern);
  // `url` is a full address or an origin ("https://host[:port]").
  bool matches(std::string_view url) const;
  // The same test on an address parsed once by `parse_url_origin`.
  bool matches(const UrlOrigin& origin) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  Glob host_ = *Glob::compile("*");
};

struct AclPermission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct AclPermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct AclManifest {
  std::string key;
  std::optional<AclPermissionSet> default_set;
  std::map<std::string, AclPermission> permissions;  // ordered by identifier bytes
  std::map<std::string, AclPermissionSet> sets;
  bool has_scope_schema = false;
};

struct CommandOrigin {
  bool local = false;
  std::optional<UrlPattern> remote;  // set when not local
};

struct CommandGrant {
  CommandOrigin origin;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::string> scope;
};

// Command name -> grants; ordered by the bytes of the name.
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// Where a call comes from, as the engine reports the calling frame.
struct CallOrigin {
  bool local = false;
  std::string url;  // the frame's origin or address when remote
};

struct AccessAuthority {
  GrantTable grants;
  GrantTable denied;
  bool has_app_manifest = false;

  // The check made before any handler runs: the call is admitted when it is not denied and some
  // grant of `command` matches both the origin and the window (or web-view) label.
  bool admits(std::string_view command, std::string_view window_label,
              std::string_view webview_label, const CallOrigin& origin) const;
};

// The admissions of one authority that no longer changes (an application's grants are fixed
// for the process), remembered so that a repeated call skips the glob and origin matching.
// Only admissions are kept, and at most kLimit of them, so a page making up names or frames
// cannot make it grow. Not thread-safe: the application asks it on its event-loop thread.
class AdmissionCache {
 public:
  bool admits(const AccessAuthority& acl, std::string_view command, std::string_view window_label,
              std::string_view webview_label, const CallOrigin& origin);

  static constexpr size_t kLimit = 256;

 private:
  std::unordered_set<std::string> admitted_;
  std::string key_;  // reused, so a hit allocates nothing
};

// The permission identifier rule: "allow-"/"deny-" + the command with '_' turned into '-'.
std::string permission_id(std::string_view prefix, std::string_view command);

// The refusal text of a call that the access check does not admit.
std::string acl_refusal_text(std::string_view command);

// The manifest key under which an application declares its own commands.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

}  // namespace fw
