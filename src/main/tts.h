// Speech output through the desktop's speech dispatcher client `spd-say`. The pure rules live
// here so that they can be tested without starting a process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vetmo {

inline constexpr const char* kSpeechProgram = "spd-say";
// The most characters (Unicode scalar values) of one text that are spoken.
inline constexpr std::size_t kMaxSpeechChars = 400;
// The probe and the cancel run hold up the speech calls behind them, so a hung `which` or
// speech daemon is cut off after this long.
inline constexpr std::chrono::milliseconds kSpeechWaitLimit{2000};

// The first `max` Unicode scalar values of the UTF-8 text (all of it when it is shorter). A
// cut never splits a character's bytes.
std::string_view cut_to_scalars(std::string_view text, std::size_t max);

// True when the text holds nothing but Unicode white space (or nothing at all).
bool is_blank(std::string_view text);

// The page's rate (1.0 normal, 2.0 twice as fast) on the speech dispatcher's scale of -100..100:
// clamped to 0.1..2.0, then (rate - 1) * 100 rounded half away from zero, so the result lies in
// -90..100. NaN, which no JSON number can carry, gives 0 (the normal rate).
int speech_rate(float rate);

// The language part of a tag: the text before its first "-" or "_" ("fa-IR" gives "fa"), the
// whole tag when it has neither.
std::string_view language_part(std::string_view lang);

// The speech process's argument vector, program first: "-r" and the rate, then "-l" and the
// language part when a language is given, then "--" and the text. The "--" keeps a text that
// begins with "-" from being read as an option ("-C" would cancel instead of speaking).
std::vector<std::string> speech_argv(std::string_view text, const std::optional<std::string>& lang,
                                     int rate);

// Runs `work` on the speech worker: one thread off the event loop that takes speech work (probe,
// cancel, speak) in the order it was given, so a later stop never overtakes an earlier speak.
void run_speech_work(std::function<void()> work);

}  // namespace vetmo
