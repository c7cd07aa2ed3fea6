// The application object: the GTK event loop, the state registry, windows by label, the page
// bridge and events. GTK and WebKit objects belong to the event-loop thread; every other thread
// reaches them through run_on_main().
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_context.h"
#include "framework/page_call.h"
#include "framework/result.h"
#include "framework/window.h"

// Loop-only functions check their thread in debug and sanitizer builds (and wherever
// FW_CHECK_LOOP_THREAD is defined), and abort with a message naming the function.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(FW_CHECK_LOOP_THREAD)
#define FW_LOOP_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define FW_LOOP_CHECKS 1
#endif
#endif
#ifndef FW_LOOP_CHECKS
#define FW_LOOP_CHECKS 0
#endif

namespace fw {

inline constexpr bool kLoopChecks = FW_LOOP_CHECKS;

// Typed application state, one value per type, shared by every thread.
class StateRegistry {
 public:
  // Registers a value of type T unless one is registered already; true when it was added.
  template <class T, class... A>
  bool manage(A&&... a) {
    std::lock_guard lock(mu_);
    auto [it, added] = items_.try_emplace(std::type_index(typeid(T)));
    if (added) it->second = std::make_shared<T>(std::forward<A>(a)...);
    return added;
  }
  // The registered value, or nullptr. The value lives as long as the application.
  template <class T>
  T* get() {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

class App {
 public:
  // Takes a page call that passed the access check, on the event-loop thread. Returns false
  // for a name it does not know (the call is then left untouched and the framework rejects it
  // with its not-found text).
  using InvokeHandler = std::function<bool(App& app, PageCall& call)>;
  // Runs once on the loop's thread before the loop starts; work posted meanwhile waits for the
  // loop.
  using SetupHook = std::function<Status(App& app)>;

  App(AppContext context, InvokeHandler handler, SetupHook setup);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The running application; nullptr before construction and after destruction. For the
  // framework's own use: the application's code is handed its App.
  static App* current();

  // Main thread: initialises GTK, runs the set-up hook and the event loop. Returns the exit code
  // that request_exit() asked for (0 when the loop ended otherwise), or an error when GTK cannot
  // start or the set-up fails.
  Result<int> run(int argc, char** argv);

  // Any thread: queues `fn` to the event loop and gives its result. Called on the thread that
  // runs the loop it runs `fn` at once; called before the loop runs (from the set-up hook, say)
  // it waits for the loop. Once the loop has ended the future is broken.
  template <class F>
  auto run_on_main(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    if (!post_to_main([task] { (*task)(); })) {
      // The loop takes no more work: dropping the task breaks the promise.
    }
    return fut;
  }

  // Any thread: asks the loop to end with `code`; false when the loop no longer takes requests.
  bool request_exit(int code);

  StateRegistry& state() { return state_; }
  const AppContext& context() const { return context_; }

  // Event-loop thread only.
  Result<Window*> build_window(const WindowSpec& desc);
  Window* find_window(std::string_view label);
  std::vector<Window*> windows();

  // Any thread: sends `event` with `payload` to every page that listens to it, or to the
  // pages of one window.
  void emit(std::string_view event, const nlohmann::json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  // Event-loop thread: hands an admitted call to the core commands or to the application's
  // invoke handler; refuses calls the access check does not admit.
  void dispatch(PageCall call);

  // Runs `job` on the loop's thread: at once when the calling thread runs the loop, else queued
  // in order and run once the loop runs. False, and the job dropped, once the loop has ended.
  bool post_to_main(std::function<void()> job);
  // Whether the calling thread is the loop's (the one that runs, or will run, the loop).
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }
  // Aborts, naming `what`, when called off the loop's thread (in builds with FW_LOOP_CHECKS).
  void check_loop_thread(const char* what) const {
    if constexpr (kLoopChecks) {
      if (!on_loop_thread()) loop_thread_fault(what);
    }
  }
  // Internal: forget a window that closed.
  void forget_window(Window* w);

 private:
  struct Impl;
  AppContext context_;
  InvokeHandler handler_;
  SetupHook setup_;
  StateRegistry state_;
  [[noreturn]] static void loop_thread_fault(const char* what);
  static int run_queued(void* app);
  void stop_taking_work();
  std::thread::id loop_thread_;
  std::unique_ptr<Impl> impl_;
};

// A window by label, usable from any thread: each operation goes through the event loop and
// waits for its answer. A window that is gone gives an error text, never a crash.
class WindowRef {
 public:
  WindowRef(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  Status show() const;
  Status focus() const;
  Status close() const;
  Status set_decorations(bool on) const;
  Status maximize() const;
  Status unmaximize() const;
  Status set_fullscreen(bool on) const;
  Status set_size(double width, double height) const;
  Status center() const;
  Result<std::string> current_url() const;
  Status navigate(const std::string& url) const;
  Status clear_browsing_data() const;
  // Clears the browsing data (cookies included), then loads `url` once the clearing is done.
  Status clear_browsing_data_then_navigate(const std::string& url) const;
  bool exists() const;

 private:
  Status on_window(std::function<Status(Window&)> op) const;
  App* app_;
  std::string label_;
};

}  // namespace fw
