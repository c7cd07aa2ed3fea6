#include "core_path.h"

#include <glib.h>

#include <vector>

#include "core_internal.h"

namespace fw::path {
namespace {

// The segments of `p` with "." and empty ones dropped and ".." applied; `keep_above` keeps the
// ".." that would climb above the start (relative paths), else they are dropped (absolute).
std::vector<std::string_view> segments(std::string_view p, bool keep_above) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(at, end - at);
    at = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (keep_above) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& segs) {
  std::string out;
  for (std::string_view s : segs) {
    if (!out.empty()) out += '/';
    out.append(s);
  }
  return out;
}

std::string_view without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string normalize(std::string_view p) {
  if (p.empty()) return ".";
  const bool absolute = is_absolute(p);
  const bool trailing = p.back() == '/';
  std::string body = joined(segments(p, !absolute));
  if (body.empty()) {
    if (absolute) return "/";
    return trailing ? "./" : ".";
  }
  if (trailing) body += '/';
  return absolute ? "/" + body : body;
}

std::string join(std::span<const std::string> parts) {
  std::string all;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!all.empty()) all += '/';
    all += part;
  }
  return all.empty() ? "." : normalize(all);
}

std::string resolve(std::span<const std::string> parts, std::string_view cwd) {
  std::string all;
  bool absolute = false;
  for (size_t i = parts.size(); i-- > 0 && !absolute;) {
    if (parts[i].empty()) continue;
    all = parts[i] + "/" + all;
    absolute = is_absolute(parts[i]);
  }
  if (!absolute) {
    all = std::string(cwd) + "/" + all;
    absolute = is_absolute(cwd);
  }
  std::string body = joined(segments(all, !absolute));
  if (absolute) return "/" + body;
  return body.empty() ? "." : body;
}

std::string dirname(std::string_view p) {
  if (p.empty()) return ".";
  p = without_trailing_slashes(p);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  p = without_trailing_slashes(p.substr(0, slash + 1));
  return std::string(p);
}

std::string basename(std::string_view p, std::string_view suffix) {
  if (p.empty()) return "";
  p = without_trailing_slashes(p);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (!suffix.empty() && last.size() > suffix.size() && last.ends_with(suffix)) {
    last.remove_suffix(suffix.size());
  }
  return std::string(last);
}

std::string extname(std::string_view p) {
  std::string last = basename(p);
  if (last == "/") return "";
  const size_t first = last.find_first_not_of('.');
  if (first == std::string::npos) return "";
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot < first) return "";
  return last.substr(dot);
}

Result<std::string> below_base(std::string_view base, std::string_view below) {
  if (is_absolute(below)) return Error{"the path below a base directory must be relative"};
  std::string rel = normalize(below);
  if (rel == ".." || rel.starts_with("../")) {
    return Error{"the path must stay inside its base directory"};
  }
  const std::string parts[] = {std::string(base), rel};
  return join(parts);
}

std::optional<std::string> base_directory(std::string_view name, std::string_view identifier,
                                          bool* known) {
  if (known) *known = true;
  auto str = [](const char* s) -> std::optional<std::string> {
    if (s == nullptr || *s == '\0') return std::nullopt;
    return std::string(s);
  };
  auto special = [&](GUserDirectory d) { return str(g_get_user_special_dir(d)); };
  auto app_dir = [&](const char* base) -> std::optional<std::string> {
    auto dir = str(base);
    if (!dir || identifier.empty()) return std::nullopt;
    return *dir + "/" + std::string(identifier);
  };

  if (name == "home") return str(g_get_home_dir());
  if (name == "temp") return str(g_get_tmp_dir());
  if (name == "cache") return str(g_get_user_cache_dir());
  if (name == "config") return str(g_get_user_config_dir());
  if (name == "data" || name == "localData") return str(g_get_user_data_dir());
  if (name == "runtime") return str(g_get_user_runtime_dir());
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "music") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "appData" || name == "appLocalData") return app_dir(g_get_user_data_dir());
  if (name == "appConfig") return app_dir(g_get_user_config_dir());
  if (name == "appCache") return app_dir(g_get_user_cache_dir());
  if (name == "appLog") {
    auto dir = app_dir(g_get_user_data_dir());
    if (dir) *dir += "/logs";
    return dir;
  }
  if (known) *known = false;
  return std::nullopt;
}

}  // namespace fw::path

namespace fw::core {
namespace {

Result<std::vector<std::string>> string_list(const PageCall& call, std::string_view key) {
  auto v = arg<nlohmann::json>(call, key);
  if (!v) return Error{v.error()};
  if (!v->is_array()) {
    return Error{invalid_args_text(key, call.command, "expected an array of strings")};
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return Error{invalid_args_text(key, call.command, "expected an array of strings")};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string current_dir() {
  g_autofree gchar* cwd = g_get_current_dir();
  return cwd ? cwd : "/";
}

bool resolve_directory(const App& app, PageCall& call) {
  auto name = arg<std::string>(call, "directory");
  if (!name) return reject(call, name.error());
  auto below = opt_arg<std::string>(call, "path");
  if (!below) return reject(call, below.error());
  bool known = false;
  auto dir = path::base_directory(*name, app.context().config.identifier, &known);
  if (!known) {
    return reject(call,
                  invalid_args_text("directory", call.command, "unknown base directory " + *name));
  }
  if (!dir) return reject(call, "the " + *name + " directory is not set on this machine");
  if (!below->has_value() || (*below)->empty()) return resolve(call, *dir);
  auto full = path::below_base(*dir, **below);
  if (!full) return reject(call, full.error());
  return resolve(call, *full);
}

}  // namespace

bool handle_path_command(App& app, PageCall& call, std::string_view name) {
  if (name == "resolve_directory") return resolve_directory(app, call);
  if (name == "resolve" || name == "join") {
    auto parts = string_list(call, "paths");
    if (!parts) return reject(call, parts.error());
    return resolve(call,
                   name == "join" ? path::join(*parts) : path::resolve(*parts, current_dir()));
  }
  if (name == "normalize" || name == "dirname" || name == "extname" || name == "basename" ||
      name == "is_absolute") {
    auto p = arg<std::string>(call, "path");
    if (!p) return reject(call, p.error());
    if (name == "normalize") return resolve(call, path::normalize(*p));
    if (name == "dirname") return resolve(call, path::dirname(*p));
    if (name == "extname") return resolve(call, path::extname(*p));
    if (name == "is_absolute") return resolve(call, path::is_absolute(*p));
    auto ext = opt_arg<std::string>(call, "ext");
    if (!ext) return reject(call, ext.error());
    return resolve(call, path::basename(*p, ext->value_or("")));
  }
  return false;
}

}  // namespace fw::core
