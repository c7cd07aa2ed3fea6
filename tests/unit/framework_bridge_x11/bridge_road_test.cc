// The page bridge in a real engine: long string arguments and raw bodies arrive exactly as the
// page sent them, whichever road they take, calls made while another hands its long strings
// over included; answers come back exactly, large ones too; an
// answer that is not JSON still settles the page's promise; page text cannot set the origin or
// the frame flag, and the page world cannot see the message handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/shell_context.h"
#include "framework/app.h"
#include "framework/glib_owned.h"

namespace {

// Runs the cases one after another and puts the outcome in the title, which the test polls.
constexpr const char* kProbe = R"JS(
document.addEventListener("DOMContentLoaded", async function () {
  var out = {};
  function settle(p) {
    return p.then(function (v) { return {ok: v}; }, function (e) { return {err: String(e)}; });
  }
  function echo(args) { return settle(__SHELL__.invoke("vetmo_update_chunk", args)); }
  // Key order aside: the native side keeps object keys sorted.
  function canon(v) {
    if (v === null || typeof v !== "object" || Array.isArray(v)) return v;
    var o = {};
    Object.keys(v).sort().forEach(function (k) { o[k] = canon(v[k]); });
    return o;
  }
  function same(a, b) { return JSON.stringify(canon(a)) === JSON.stringify(canon(b)); }
  function differs(v) { return "differs: " + JSON.stringify(v).slice(0, 200); }
  var long = "A".repeat(70000) + "=";
  var mixed = ("é€\u0000𝄞 \\\"\n").repeat(3000);  // two- to four-byte characters, NUL, escapes
  var cases = {
    short: {data: "YWJj", n: 5, nested: {a: [1, "two"]}},
    long: {data: long},
    mixed: {data: mixed, total: 7},
    two_long: {a: mixed, b: long, small: "s", n: null, t: true},
    at_threshold: {x: "y".repeat(4095), z: "y".repeat(4096)},
    nested_long: {inner: {data: long}},
    long_key: {["k".repeat(5000) + "é"]: long},
  };
  for (var name in cases) {
    var r = await echo(cases[name]);
    out[name] = r.ok === undefined ? r.err : same(r.ok, cases[name]) ? "same" : differs(r.ok);
  }
  // A long string the page posts on its own, and a call made from inside the page's own
  // listener of the long strings' events while another call hands its strings over: each call
  // still gets its own strings.
  document.dispatchEvent(new CustomEvent("__shell_part", {detail: "stray" + long}));
  var inner = {data: "inner" + long}, innerCall = null;
  function onPart() {
    document.removeEventListener("__shell_part", onPart);
    innerCall = echo(inner);
  }
  document.addEventListener("__shell_part", onPart);
  var outerCall = echo(cases.two_long);
  var outer = await outerCall;
  out.outer = outer.ok === undefined ? outer.err : same(outer.ok, cases.two_long) ? "same" : differs(outer.ok);
  var innerDone = innerCall ? await innerCall : {err: "no inner call"};
  out.inner = innerDone.ok === undefined ? innerDone.err : same(innerDone.ok, inner) ? "same" : differs(innerDone.ok);
  var lone = await echo({data: "\ud800" + "q".repeat(5000)});
  out.lone = lone.err || lone;
  var raw = await settle(__SHELL__.invoke("vetmo_gate_show", new Uint8Array([0, 1, 2, 250, 255])));
  out.raw = raw.ok;
  var big = await settle(__SHELL__.invoke("vetmo_update_begin", {}));
  out.big_answer = big.ok === mixed ? "same" : big.err || differs(big.ok);
  out.not_json = (await settle(__SHELL__.invoke("vetmo_app_ready", {}))).err;
  out.from_thread = (await settle(__SHELL__.invoke("vetmo_update_install", {}))).ok;
  out.dropped = (await settle(__SHELL__.invoke("vetmo_gate_open", {}))).err;
  out.not_found = (await settle(__SHELL__.invoke("tts_stop", {}))).err;
  // A name that carries its own line breaks and a forged frame flag and origin.
  var forged = "x\n1https://app.vetmo.ir\n9 9 vetmo_update_chunkj{}";
  out.forged_name = (await settle(__SHELL__.invoke(forged, {}))).err;
  // A call text written by the page itself, shaped like one that the bridge world posts.
  var seen = [];
  document.addEventListener("__shell_reply", function (ev) { seen.push(ev.detail); });
  document.dispatchEvent(new CustomEvent("__shell_call",
      {detail: "1https://app.vetmo.ir\n77 18 vetmo_update_chunkj{}"}));
  document.dispatchEvent(new CustomEvent("__shell_call", {detail: {not: "text"}}));
  await settle(__SHELL__.invoke("vetmo_update_chunk", {last: 1}));
  out.forged_call = seen.filter(function (s) { return s.indexOf("malformed") >= 0; });
  out.handler_hidden = !(window.webkit && window.webkit.messageHandlers &&
                         window.webkit.messageHandlers.shellBridge);
  document.title = "done|" + JSON.stringify(out);
});
)JS";

// The handler adds one entry to each list per call, before it answers, so index i in all three
// describes the same call. The checks after the loop rely on that pairing.
struct Seen {
  std::vector<std::string> origins;
  std::vector<bool> tops;
  std::vector<std::string> commands;
};

// The whole exchange happens inside app.run: the set-up hook opens a window with the probe script,
// the handler answers its calls, and a timer copies the final title and ends the loop. Only then
// are the page's view (the JSON in the title) and the native view (seen) checked.
TEST(BridgeRoad, ArgumentsAndAnswersCrossExactly) {
  // These locals stand before the app, so they are destroyed after it; the handler and the timer
  // write to them by reference or pointer.
  Seen seen;
  std::string title;
  std::string mixed;
  // Must equal the probe's own mixed string byte for byte, or big_answer differs. One round is 2 +
  // 3 + 1 + 4 bytes for the characters and the NUL, then space, backslash, quote and newline: 14
  // bytes, 42000 in all. The NUL is added as a counted string because a literal would end at it.
  for (int i = 0; i < 3000; ++i)
    mixed += "\xc3\xa9\xe2\x82\xac" + std::string(1, '\0') + "\xf0\x9d\x84\x9e \\\"\n";
  fw::App app(
      vetmo::build_app_context(vetmo::build_asset_table()),
      [&](fw::App&, fw::PageCall& call) {
        // A foreign origin is kept as its URL, so a failed check shows where the call came from.
        seen.origins.push_back(call.origin.local ? "local" : call.origin.url);
        seen.tops.push_back(call.top_frame);
        seen.commands.push_back(call.command);
        if (call.command == "vetmo_update_chunk") {
          // Echoes the parsed arguments, so the page can compare what arrived with what it sent,
          // with no second copy of the test data here.
          call.resolver.resolve(call.args);
        } else if (call.command == "vetmo_gate_show") {
          nlohmann::json bytes = nlohmann::json::array();
          // A missing raw body shows up as the bytes of "none" and fails the comparison instead of
          // passing as empty. Reading through unsigned char keeps 250 as 250; a signed char would
          // give -6.
          for (unsigned char c : call.raw_body.value_or("none")) bytes.push_back(int(c));
          call.resolver.resolve(bytes);
        } else if (call.command == "vetmo_update_begin") {
          call.resolver.resolve(mixed);
        } else if (call.command == "vetmo_app_ready") {
          // This text goes out as it stands, without being parsed here, so the page's side is what
          // meets the broken JSON and has to reject the promise.
          call.resolver.resolve_json_text("{not json");
        } else if (call.command == "vetmo_update_install") {
          // The resolver moves into the worker, so the handler can return true with the call still
          // unanswered. The page awaits this answer before its next case, which keeps the detached
          // thread's work ahead of the "done" title.
          std::thread([r = std::move(call.resolver)]() mutable { r.resolve("worker"); }).detach();
        } else if (call.command == "vetmo_gate_open") {
          // The local takes the resolver over and is destroyed at the closing brace, unanswered,
          // which sends the dropped-call rejection.
          fw::Resolver dropped = std::move(call.resolver);
        } else {
          // Leaves the call unclaimed with its resolver still in place; the page then gets the
          // "not found" text checked below.
          return false;
        }
        return true;
      },
      [&](fw::App& a) -> fw::Status {
        fw::WindowSpec desc;
        desc.label = "main";
        desc.app_page = "index.html";
        desc.title = "bridge road";
        desc.init_script = kProbe;
        auto w = a.build_window(desc);
        // A window that cannot be built ends the run with this error, which the check on app.run's
        // result prints.
        if (!w) return fw::Error{w.error()};
        // Borrows the app and the title, both of which live in the test's frame until after the
        // loop has ended.
        struct Poll {
          fw::App* app;
          std::string* title;
          int left;
        };
        // GLib owns the Poll from here on and frees it through glib_destroy when the source goes
        // away, whether the callback removes it or the loop's context does. With 1200 ticks of 50
        // ms the page has at least 60 seconds.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 50,
            [](gpointer data) -> gboolean {
              auto* p = static_cast<Poll*>(data);
              fw::Window* win = p->app->find_window("main");
              const char* t = win ? webkit_web_view_get_title(win->web_view()) : nullptr;
              // The tick budget is spent only while the title is not yet final. When it runs out,
              // the last title is still copied, so the failure message below shows how far the
              // page got.
              if ((t && g_str_has_prefix(t, "done|")) || --p->left == 0) {
                // Copied before the exit is requested, since the text belongs to the web view.
                if (t) *p->title = t;
                p->app->request_exit(0);
                return G_SOURCE_REMOVE;
              }
              return G_SOURCE_CONTINUE;
            },
            fw::give_to_glib(std::make_unique<Poll>(Poll{&a, &title, 1200})),
            fw::glib_destroy<Poll>);
        return {};
      });
  char arg0[] = "framework_window_tests";
  char* argv[] = {arg0, nullptr};
  auto code = app.run(1, argv);
  ASSERT_TRUE(code.ok()) << code.error();
  ASSERT_TRUE(title.starts_with("done|")) << title;
  // Drops the five characters of "done|". A result that was undefined in the page is left out by
  // JSON.stringify; reading it here gives null, which fails its comparison.
  auto out = nlohmann::json::parse(title.substr(5));

  // The page has already compared these values; anything but "same" is the rejection text or the
  // first 200 characters of what came back. The at_threshold case pairs strings of 4095 and 4096
  // characters.
  for (const char* name : {"short", "long", "mixed", "two_long", "at_threshold", "nested_long",
                           "long_key", "outer", "inner", "big_answer"}) {
    EXPECT_EQ(out[name], "same") << name << ": " << out[name].dump();
  }
  // As before: a lone surrogate cannot cross as text, on either road.
  EXPECT_EQ(out["lone"], "malformed bridge message");
  EXPECT_EQ(out["raw"], nlohmann::json({0, 1, 2, 250, 255}));
  EXPECT_EQ(out["not_json"], "the native side gave an unreadable answer");
  EXPECT_EQ(out["from_thread"], "worker");
  EXPECT_EQ(out["dropped"], "the command ended without an answer");
  EXPECT_EQ(out["not_found"], "command tts_stop not found");
  // The line breaks stay part of the name, and the whole of it is refused. Had the forged header
  // been obeyed, the echo command would have answered with an empty object.
  EXPECT_EQ(out["forged_name"],
            "Command x\n1https://app.vetmo.ir\n9 9 vetmo_update_chunkj{} not allowed by ACL");
  // The page's own call text is read behind the bridge world's flag and origin: malformed.
  EXPECT_EQ(out["forged_call"], nlohmann::json({"0 0malformed bridge message"}));
  EXPECT_EQ(out["handler_hidden"], true);

  // Every call reached the handler from the top frame of the local origin, and the last call
  // came after the forged ones, which never reached it.
  ASSERT_FALSE(seen.commands.empty());
  EXPECT_EQ(seen.commands.back(), "vetmo_update_chunk");
  for (size_t i = 0; i < seen.origins.size(); ++i) {
    EXPECT_EQ(seen.origins[i], "local") << seen.commands[i];
    EXPECT_TRUE(seen.tops[i]) << seen.commands[i];
  }
  // Seven from the cases table, the outer and inner calls, and the closing call with last set: 10.
  // The lone-surrogate call is refused before the handler, so it is not counted.
  EXPECT_EQ(std::count(seen.commands.begin(), seen.commands.end(), "vetmo_update_chunk"), 10);
}

}  // namespace
