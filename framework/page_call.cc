#include "framework/page_call.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace fw {

struct Resolver::State {
  std::mutex mu;
  Sender send;
};

Resolver::Resolver(Sender send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (state_ && state_.use_count() == 1) reject(kDroppedText);
    state_ = std::move(other.state_);
  }
  return *this;
}

Resolver::~Resolver() {
  // The last owner answers for a call that nobody answered.
  if (state_ && state_.use_count() == 1) reject(kDroppedText);
}

Resolver::Sender Resolver::take_sender() {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mu);
  Sender send = std::move(state_->send);
  state_->send = nullptr;
  return send;
}

void Resolver::resolve(const nlohmann::json& value) {
  if (Sender send = take_sender()) {
    send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

void Resolver::resolve_json_text(std::string text) {
  if (Sender send = take_sender()) send(true, std::move(text));
}

void Resolver::reject(std::string_view text) {
  if (Sender send = take_sender()) send(false, std::string(text));
}

std::string not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

namespace {

const char* json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::binary:
      return "binary";
    default:
      return "number";
  }
}

template <class T>
constexpr const char* wanted_name() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
    return "a string";
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) return "a number";
  if constexpr (std::is_same_v<T, uint64_t>) return "an unsigned integer";
  if constexpr (std::is_same_v<T, int64_t>) return "an integer";
  if constexpr (std::is_same_v<T, nlohmann::json>) return "a JSON value";
  return "a value";
}

// Converts a present, non-null value; nullopt when the JSON type does not fit T.
template <class T>
std::optional<T> convert(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    // A view into the call's arguments: long texts are read where they lie.
    if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) return v.get<double>();
  } else if constexpr (std::is_same_v<T, float>) {
    if (v.is_number()) {
      // Out-of-range doubles become infinities instead of an undefined narrowing.
      double d = v.get<double>();
      if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
      if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
      return static_cast<float>(d);
    }
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
      return static_cast<uint64_t>(v.get<int64_t>());
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v.get<uint64_t>());
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  }
  return std::nullopt;
}

template <class T>
Result<std::optional<T>> read_arg(const PageCall& call, std::string_view key, bool required) {
  if (call.raw_body) {
    return Error{
        invalid_args_text(key, call.command, "the call carries a raw body, not a JSON object")};
  }
  const nlohmann::json* v = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(std::string(key));
    if (it != call.args.end()) v = &*it;
  }
  if (v == nullptr || v->is_null()) {
    if (required) return Error{invalid_args_text(key, call.command, "missing required key")};
    return std::optional<T>();
  }
  auto out = convert<T>(*v);
  if (!out) {
    return Error{invalid_args_text(
        key, call.command,
        std::string("expected ") + wanted_name<T>() + ", got " + json_type_name(*v))};
  }
  return std::optional<T>(std::move(*out));
}

}  // namespace

template <class T>
Result<T> arg(const PageCall& call, std::string_view key) {
  auto r = read_arg<T>(call, key, true);
  if (!r) return Error{r.error()};
  return std::move(*r.value());
}

template <class T>
Result<std::optional<T>> opt_arg(const PageCall& call, std::string_view key) {
  return read_arg<T>(call, key, false);
}

#define FW_ARG_TYPE(T)                                          \
  template Result<T> arg<T>(const PageCall&, std::string_view); \
  template Result<std::optional<T>> opt_arg<T>(const PageCall&, std::string_view);
FW_ARG_TYPE(std::string)
FW_ARG_TYPE(std::string_view)
FW_ARG_TYPE(bool)
FW_ARG_TYPE(double)
FW_ARG_TYPE(float)
FW_ARG_TYPE(uint64_t)
FW_ARG_TYPE(int64_t)
FW_ARG_TYPE(nlohmann::json)
#undef FW_ARG_TYPE

Result<std::string> calling_window(const PageCall& call) {
  if (call.window_label.empty()) return Error{std::string(kNoWindowText)};
  return call.window_label;
}

}  // namespace fw
