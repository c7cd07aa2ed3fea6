// The speech rules as tables, the bounded child runs, and the three commands against stand-in
// programs put first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "framework/page_call.h"
#include "main/child_process.h"
#include "main/commands.h"
#include "main/tts.h"

namespace vetmo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kGrin = "\xF0\x9F\x98\x80";  // one character, four bytes, two UTF-16 units

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(SpeechRate, Mapping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float rate;
    int want;
  } cases[] = {
      {1.0f, 0},
      {2.0f, 100},
      {0.5f, -50},
      {1.5f, 50},
      {5.0f, 100},
      {0.0f, -90},
      {-3.0f, -90},
      {0.1f, -90},
      {0.05f, -90},
      {2.01f, 100},
      // 1.005 is stored a little below 1.005, so it rounds down; exact halves go away from 0.
      {1.005f, 0},
      {1.015f, 1},
      {1.125f, 13},
      {0.875f, -13},
      {0.105f, -90},
      {1.995f, 100},
      {nan, 0},
      {inf, 100},
      {-inf, -90},
  };
  for (const Case& c : cases) EXPECT_EQ(speech_rate(c.rate), c.want) << "rate " << c.rate;
}

TEST(SpeechText, CutInScalarValues) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {repeat("a", 500), 400, repeat("a", 400)},
      {repeat("a", 400), 400, repeat("a", 400)},
      {"short", 400, "short"},
      {"", 400, ""},
      {"abc", 0, ""},
      // Two, three and four bytes per character: still 400 characters.
      {repeat("\xD0\xB6", 500), 400, repeat("\xD0\xB6", 400)},
      {repeat("\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 ", 100), 400,
       repeat("\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 ", 80)},
      {repeat("\xE2\x82\xAC", 401), 400, repeat("\xE2\x82\xAC", 400)},
      {repeat(kGrin, 500), 400, repeat(kGrin, 400)},
      {"a" + kGrin + "b", 2, "a" + kGrin},
      // Leading spaces are characters like any other and stay.
      {"  " + repeat("x", 500), 400, "  " + repeat("x", 398)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_to_scalars(c.text, c.max), c.want) << c.text.substr(0, 40) << " / " << c.max;
  }
}

TEST(SpeechText, Blank) {
  struct Case {
    std::string text;
    bool blank;
  } cases[] = {
      {"", true},
      {"   ", true},
      {" \t\r\n\v\f", true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85", true},  // NBSP, ideographic, LS, NEL
      {" a ", false},
      {"\xE2\x80\x8B", false},  // zero-width space is no white space
      {"\xD8\xB3", false},
      {"\xFF", false},       // a broken byte is text, not space
      {" \xE2\x80", false},  // a cut-off sequence likewise
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

TEST(SpeechArgs, Language) {
  struct Case {
    std::string lang;
    std::string want;
  } cases[] = {
      {"fa-IR", "fa"}, {"en_US", "en"},      {"", ""},          {"fa", "fa"},
      {"-IR", ""},     {"zh_Hant-TW", "zh"}, {" EN-us", " EN"},
  };
  for (const Case& c : cases) EXPECT_EQ(language_part(c.lang), c.want) << c.lang;
}

TEST(SpeechArgs, Vector) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    std::optional<std::string> lang;
    int rate;
    V want;
  } cases[] = {
      {"hello", "fa-IR", 50, V{"spd-say", "-r", "50", "-l", "fa", "--", "hello"}},
      {"hello", std::nullopt, 0, V{"spd-say", "-r", "0", "--", "hello"}},
      {"hello", "", -90, V{"spd-say", "-r", "-90", "-l", "", "--", "hello"}},
      {"-C", "en_US", 100, V{"spd-say", "-r", "100", "-l", "en", "--", "-C"}},
      {"  spaced  ", "en", 0, V{"spd-say", "-r", "0", "-l", "en", "--", "  spaced  "}},
  };
  for (const Case& c : cases) EXPECT_EQ(speech_argv(c.text, c.lang, c.rate), c.want) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Child processes

bool pid_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Children of this process read from /proc: zombies only, or all of them.
int children(bool zombies_only) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "stat");
    std::string stat;
    if (!f || !std::getline(f, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == getpid() && (!zombies_only || state == 'Z')) ++count;
  }
  return count;
}

int zombie_children() { return children(true); }

template <class F>
bool wait_for(F done, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vetmo-tts-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void script(const std::string& name, const std::string& body) const {
    fs::path p = path_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }

 private:
  fs::path path_;
};

TEST(ChildProcess, BoundedRunOutcomes) {
  using K = RunOutcome::Kind;
  struct Case {
    std::vector<std::string> argv;
    K kind;
    int code;
  } cases[] = {
      {{"true"}, K::exited, 0},
      {{"sh", "-c", "exit 3"}, K::exited, 3},
      {{"sh", "-c", "kill -TERM $$"}, K::signalled, SIGTERM},
      {{"vetmo-no-such-program-here"}, K::not_started, ENOENT},
      {{}, K::not_started, EINVAL},
  };
  for (const Case& c : cases) {
    RunOutcome r = run_bounded(c.argv, ChildOutput::discard, milliseconds(5000));
    EXPECT_EQ(r.kind, c.kind) << (c.argv.empty() ? "(none)" : c.argv.back());
    EXPECT_EQ(r.code, c.code) << (c.argv.empty() ? "(none)" : c.argv.back());
    EXPECT_EQ(r.succeeded(), c.kind == K::exited && c.code == 0);
  }
}

TEST(ChildProcess, HungChildIsKilledAndReapedAtTheBound) {
  TempDir dir;
  fs::path pid_file = dir.path() / "pid";
  auto started = Clock::now();
  RunOutcome r = run_bounded({"sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pid_file.string()},
                             ChildOutput::discard, milliseconds(300));
  auto took = Clock::now() - started;
  EXPECT_EQ(r.kind, RunOutcome::Kind::timed_out);
  EXPECT_FALSE(r.succeeded());
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(10000));  // far below the child's own 60 s
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(pid_gone(pid)) << "the hung child is still there (or left as a zombie)";
}

TEST(ChildProcess, OutputIsDiscardedOrInherited) {
  TempDir dir;
  fs::path out = dir.path() / "out";
  // Point our own stdout at a file for the duration, so that "inherit" has somewhere to go.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* f = fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDOUT_FILENO);
  run_bounded({"sh", "-c", "echo discarded; echo discarded >&2"}, ChildOutput::discard,
              milliseconds(5000));
  run_bounded({"sh", "-c", "echo inherited"}, ChildOutput::inherit, milliseconds(5000));
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(f);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "inherited\n");
}

TEST(ChildProcess, ChildGetsNoOtherDescriptors) {
  TempDir dir;
  int fd = open((dir.path() / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // no close-on-exec
  ASSERT_GE(fd, 3);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
  RunOutcome r = run_bounded({"sh", "-c", probe}, ChildOutput::discard, milliseconds(5000));
  close(fd);
  EXPECT_EQ(r.kind, RunOutcome::Kind::exited);
  EXPECT_NE(r.code, 0) << "descriptor " << fd << " leaked into the child";
}

TEST(ChildProcess, DetachedChildrenAreReaped) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(spawn_detached({"true"}, ChildOutput::discard).ok());
  }
  EXPECT_TRUE(wait_for([] { return zombie_children() == 0; }, milliseconds(10000)))
      << zombie_children() << " zombies left";
  auto missing = spawn_detached({"vetmo-no-such-program-here"}, ChildOutput::discard);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::strerror(ENOENT));
}

// ---------------------------------------------------------------------------------------------
// The commands, with `which` and `spd-say` stand-ins first on PATH that log their arguments

struct Answer {
  bool done = false;
  bool ok = false;
  std::string payload;
};

fw::PageCall make_call(std::string command, nlohmann::json args, Answer& answer) {
  fw::PageCall call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.window_label = "main";
  call.resolver = fw::Resolver([&answer](bool ok, std::string payload) {
    answer = {true, ok, std::move(payload)};
  });
  return call;
}

Answer run_command(void (*body)(fw::PageCall&), std::string command, nlohmann::json args) {
  Answer answer;
  fw::PageCall call = make_call(std::move(command), std::move(args), answer);
  body(call);
  return answer;
}

class SpeechCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    log_ = dir_.path() / "log";
    // Each run appends its program name and arguments, NUL-separated, and a record mark. The
    // real `which` does the lookup, in the PATH that this test sets.
    std::string record = "for a in \"${0##*/}\" \"$@\"; do printf '%s\\0' \"$a\"; done >> '" +
                         log_.string() + "'; printf '\\036\\0' >> '" + log_.string() + "'\n";
    dir_.script("which", record + "exec /usr/bin/which \"$@\"\n");
    speech_script_ = record;
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // PATH holds only the stand-ins, so no speech program of the machine is ever found or run;
  // the stand-ins call what they need by absolute path.
  void use_path(bool with_speech) {
    if (with_speech) dir_.script("spd-say", speech_script_);
    setenv("PATH", dir_.path().c_str(), 1);
  }

  // The runs logged so far, each as program name and arguments.
  std::vector<std::vector<std::string>> runs() const {
    std::ifstream in(log_, std::ios::binary);
    std::vector<std::vector<std::string>> out(1);
    std::string item;
    while (std::getline(in, item, '\0')) {
      if (item == "\x1e") {
        out.emplace_back();
      } else {
        out.back().push_back(item);
      }
    }
    out.pop_back();
    return out;
  }

  // Waits for the detached speech run to log itself.
  std::vector<std::vector<std::string>> runs_when(std::size_t count) const {
    wait_for([&] { return runs().size() >= count; }, milliseconds(10000));
    return runs();
  }

  TempDir dir_;
  fs::path log_;
  std::string speech_script_;
  std::string old_path_;
};

using Runs = std::vector<std::vector<std::string>>;
const std::vector<std::string> kWhich = {"which", "spd-say"};
const std::vector<std::string> kCancel = {"spd-say", "-C"};

// The probe cache lives for the process, so its one test sees it fresh.
TEST_F(SpeechCommands, AvailableProbesOnceAndSpeakProbesEveryCall) {
  use_path(true);
  for (int i = 0; i < 2; ++i) {
    Answer a = run_command(cmd_tts_available, "tts_available", nlohmann::json::object());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.payload, "true");
  }
  EXPECT_EQ(runs(), (Runs{kWhich}));
  // Removing the program later does not change the cached answer.
  fs::remove(dir_.path() / "spd-say");
  Answer a = run_command(cmd_tts_available, "tts_available", nlohmann::json::object());
  EXPECT_EQ(a.payload, "true");
  Answer s = run_command(cmd_tts_speak, "tts_speak", {{"text", "x"}});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.payload, "no tts backend");
  EXPECT_EQ(runs(), (Runs{kWhich, kWhich}));
}

TEST_F(SpeechCommands, SpeakRunsCancelThenSpeech) {
  use_path(true);
  struct Case {
    nlohmann::json args;
    std::vector<std::string> speech;
  } cases[] = {
      {{{"text", "hello"}, {"lang", "fa-IR"}, {"rate", 1.5}},
       {"spd-say", "-r", "50", "-l", "fa", "--", "hello"}},
      {{{"text", "-C"}, {"lang", "en_US"}}, {"spd-say", "-r", "0", "-l", "en", "--", "-C"}},
      {{{"text", "  hi  "}, {"lang", nullptr}, {"rate", nullptr}},
       {"spd-say", "-r", "0", "--", "  hi  "}},
      {{{"text", "x"}, {"lang", ""}, {"rate", 0}}, {"spd-say", "-r", "-90", "-l", "", "--", "x"}},
      {{{"text", repeat(kGrin, 100000)}, {"rate", 5}},
       {"spd-say", "-r", "100", "--", repeat(kGrin, 400)}},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    Answer a = run_command(cmd_tts_speak, "tts_speak", c.args);
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, "null");
    expected += 3;
    Runs got = runs_when(expected);
    ASSERT_EQ(got.size(), expected) << c.args.dump().substr(0, 80);
    EXPECT_EQ(Runs(got.end() - 3, got.end()), (Runs{kWhich, kCancel, c.speech}));
  }
}

TEST_F(SpeechCommands, BlankTextAndBadArgumentsRunNoSpeech) {
  use_path(true);
  struct Case {
    nlohmann::json args;
    bool ok;
    std::string answer;  // the payload, or a part of the error text
    Runs runs;
  } cases[] = {
      {{{"text", " \t\n "}}, true, "null", {kWhich}},
      {{{"text", ""}}, true, "null", {kWhich}},
      // White space after the first 400 characters does not count: the cut comes first.
      {{{"text", repeat(" ", 400) + "x"}}, true, "null", {kWhich}},
      {{{"text", "x"}, {"rate", "1.5"}}, false, "`rate`", {}},
      {{{"text", 3}}, false, "`text`", {}},
      {{{"lang", "fa"}}, false, "`text`", {}},
      {{{"text", "x"}, {"lang", 7}}, false, "`lang`", {}},
  };
  for (const Case& c : cases) {
    fs::remove(log_);
    Answer a = run_command(cmd_tts_speak, "tts_speak", c.args);
    EXPECT_TRUE(a.done);
    EXPECT_EQ(a.ok, c.ok) << c.args.dump();
    EXPECT_NE(a.payload.find(c.answer), std::string::npos) << a.payload;
    // A speech started by mistake would be spawned before a later one: once a good utterance
    // has logged itself and no child of ours is left running, every run has been logged.
    Answer marker = run_command(cmd_tts_speak, "tts_speak", {{"text", "marker"}});
    ASSERT_TRUE(marker.ok) << marker.payload;
    Runs want = c.runs;
    want.insert(want.end(), {kWhich, kCancel, {"spd-say", "-r", "0", "--", "marker"}});
    runs_when(want.size());
    ASSERT_TRUE(wait_for([] { return children(false) == 0; }, milliseconds(10000)));
    EXPECT_EQ(runs(), want) << c.args.dump();
  }
  // A raw body in place of the argument object is refused before anything runs.
  fs::remove(log_);
  Answer a;
  fw::PageCall call = make_call("tts_speak", nlohmann::json::object(), a);
  call.raw_body = "bytes";
  cmd_tts_speak(call);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(runs(), Runs{});
}

TEST_F(SpeechCommands, StopCancelsOnlyWithABackEnd) {
  use_path(true);
  Answer a = run_command(cmd_tts_stop, "tts_stop", nlohmann::json::object());
  EXPECT_EQ(a.payload, "null");
  EXPECT_EQ(runs(), (Runs{kWhich, kCancel}));

  fs::remove(log_);
  fs::remove(dir_.path() / "spd-say");
  a = run_command(cmd_tts_stop, "tts_stop", nlohmann::json::object());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.payload, "null");
  EXPECT_EQ(runs(), (Runs{kWhich}));
}

TEST_F(SpeechCommands, NoWhichMeansNoBackEnd) {
  use_path(true);
  fs::remove(dir_.path() / "which");
  Answer s = run_command(cmd_tts_speak, "tts_speak", {{"text", "x"}});
  EXPECT_EQ(s.payload, "no tts backend");
  Answer t = run_command(cmd_tts_stop, "tts_stop", nlohmann::json::object());
  EXPECT_EQ(t.payload, "null");
  EXPECT_EQ(runs(), Runs{});
}

TEST_F(SpeechCommands, HungCancelCostsAtMostTheBound) {
  use_path(true);
  dir_.script("spd-say", speech_script_ + "[ \"$1\" = -C ] && exec /bin/sleep 60\n");
  auto started = Clock::now();
  Answer a = run_command(cmd_tts_speak, "tts_speak", {{"text", "after the hang"}});
  auto took = Clock::now() - started;
  EXPECT_EQ(a.payload, "null");
  EXPECT_GE(took, kSpeechWaitLimit);
  EXPECT_LT(took, kSpeechWaitLimit + milliseconds(5000));
  Runs got = runs_when(3);
  EXPECT_EQ(got, (Runs{kWhich, kCancel, {"spd-say", "-r", "0", "--", "after the hang"}}));
  EXPECT_TRUE(wait_for([] { return zombie_children() == 0; }, milliseconds(10000)));
}

}  // namespace
}  // namespace vetmo
