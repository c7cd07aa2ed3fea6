// The speech commands: tts_available, tts_speak and tts_stop. They run on the speech worker, off
// the event loop; every child that is waited for is waited for with a bound.
#include "main/tts.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "framework/no_destructor.h"

#include "main/child_process.h"
#include "main/commands.h"

namespace vetmo {

std::string_view cut_to_scalars(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte belongs to the character before
    if (count == max) return text.substr(0, i);
    ++count;
  }
  return text;
}

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character at `i` and moves past it; a broken sequence gives U+FFFD (no space).
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (more < 0 || i + more > s.size()) return 0xFFFD;
  char32_t c = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    auto n = static_cast<unsigned char>(s[i]);
    if ((n & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (n & 0x3F);
    ++i;
  }
  return c;
}

}  // namespace

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_white_space(next_char(text, i))) return false;
  }
  return true;
}

int speech_rate(float rate) {
  if (std::isnan(rate)) return 0;
  float clamped = rate < 0.1f ? 0.1f : rate > 2.0f ? 2.0f : rate;
  float scaled = std::round((clamped - 1.0f) * 100.0f);  // std::round rounds halves away from 0
  if (scaled < -100.0f) return -100;
  if (scaled > 100.0f) return 100;
  return static_cast<int>(scaled);
}

std::string_view language_part(std::string_view lang) {
  return lang.substr(0, lang.find_first_of("-_"));
}

std::vector<std::string> speech_argv(std::string_view text, const std::optional<std::string>& lang,
                                     int rate) {
  std::vector<std::string> argv = {kSpeechProgram, "-r", std::to_string(rate)};
  if (lang) {
    argv.emplace_back("-l");
    argv.emplace_back(language_part(*lang));
  }
  argv.emplace_back("--");
  argv.emplace_back(text);
  return argv;
}

namespace {

// One thread and its queue, started on first use and kept for the life of the process.
class SpeechWorker {
 public:
  SpeechWorker() {
    std::thread([this] { work(); }).detach();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // The job's call answers for itself: a resolver dropped unanswered rejects.
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void run_speech_work(std::function<void()> work) {
  // Never destroyed: the detached thread may still use it while the process exits.
  static fw::NoDestructor<SpeechWorker> worker;
  worker->post(std::move(work));
}

namespace {

// The answer of the first tts_available, kept for the life of the process. Only that command
// reads it; the others probe afresh. Two first calls racing only probe twice.
std::atomic<bool> probe_cached{false};
std::atomic<bool> cached_available{false};

// Whether `spd-say` can be found in PATH. A `which` that cannot start, fails or hangs past the
// bound means there is no back end.
bool probe_backend() {
  return run_bounded({"which", kSpeechProgram}, ChildOutput::discard, kSpeechWaitLimit).succeeded();
}

// Silences the current utterance. Its outcome does not matter; a hung run is killed.
void cancel_speech() {
  run_bounded({kSpeechProgram, "-C"}, ChildOutput::inherit, kSpeechWaitLimit);
}

}  // namespace

void cmd_tts_available(fw::PageCall& call) {
  if (!probe_cached.load(std::memory_order_acquire)) {
    cached_available.store(probe_backend(), std::memory_order_relaxed);
    probe_cached.store(true, std::memory_order_release);
  }
  call.resolver.resolve(cached_available.load(std::memory_order_relaxed));
}

void cmd_tts_stop(fw::PageCall& call) {
  if (probe_backend()) cancel_speech();
  call.resolver.resolve(nullptr);
}

void cmd_tts_speak(fw::PageCall& call) {
  auto text = fw::arg<std::string>(call, "text");
  if (!text) return call.resolver.reject(text.error());
  auto lang = fw::opt_arg<std::string>(call, "lang");
  if (!lang) return call.resolver.reject(lang.error());
  auto rate = fw::opt_arg<float>(call, "rate");
  if (!rate) return call.resolver.reject(rate.error());

  if (!probe_backend()) return call.resolver.reject("no tts backend");
  std::string_view cut = cut_to_scalars(*text, kMaxSpeechChars);
  if (is_blank(cut)) return call.resolver.resolve(nullptr);

  cancel_speech();
  auto argv = speech_argv(cut, *lang, speech_rate(rate->value_or(1.0f)));
  // The speech runs on after the answer; a later speak or stop cancels it through "-C".
  if (auto started = spawn_detached(argv, ChildOutput::discard); !started) {
    return call.resolver.reject(started.error());
  }
  call.resolver.resolve(nullptr);
}

}  // namespace vetmo
