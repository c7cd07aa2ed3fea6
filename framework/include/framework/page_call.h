// One call of a native command by a page script, and the resolver that answers it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/acl.h"
#include "framework/result.h"

namespace fw {

// Answers one page call exactly once, from any thread. Move-only; when the last owner goes
// without answering, the call is rejected with a framework text, so no promise is left hanging.
class Resolver {
 public:
  // `send(ok, payload)` delivers the answer: payload is the JSON text of the value when ok,
  // else the error text. It is called at most once and may be called on any thread.
  using Sender = std::function<void(bool ok, std::string payload)>;
  Resolver() = default;
  explicit Resolver(Sender send);
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(const nlohmann::json& value);
  // A value the caller has written as JSON text already: large answers need no tree.
  void resolve_json_text(std::string text);
  void reject(std::string_view text);

 private:
  struct State;
  Sender take_sender();
  std::shared_ptr<State> state_;
};

struct PageCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the argument object, unless raw
  std::optional<std::string> raw_body;             // set when the page sent raw bytes
  std::string window_label;                        // empty: the web view has no window
  std::string webview_label;
  CallOrigin origin;
  bool top_frame = false;  // unset: counted as a sub-frame
  Resolver resolver;
};

// The framework's fixed texts.
std::string not_found_text(std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
inline constexpr std::string_view kNoWindowText = "the calling web view has no window";
inline constexpr std::string_view kDroppedText = "the command ended without an answer";

// The argument reader. Required arguments fail when missing or null; optional ones are
// nullopt when absent or null. Numbers read into float/double from any JSON number;
// integers must be JSON integers in range. A std::string_view points into the call's
// arguments and lives as long as the call.
template <class T>
Result<T> arg(const PageCall& call, std::string_view key);
template <class T>
Result<std::optional<T>> opt_arg(const PageCall& call, std::string_view key);

// The calling window's label, or the framework's error when the caller has no window.
Result<std::string> calling_window(const PageCall& call);

}  // namespace fw
