// The pure rules of the start-up and set-up: title by locale, boot language, start address,
// string literals and the injected script.
#include <gtest/gtest.h>

#include <map>

#include "platform/hosts.h"
#include "scripts/page_scripts.h"

#include "main/setup.h"
#include "main/startup.h"
#include "main/title.h"

namespace vetmo {
namespace {

// Checks the start-up rules as tables of inputs and wanted results, without the real environment,
// command line or page. env_of turns a map into the EnvReader that the title and boot language
// rules take; the reader holds its own copy of the map, so it may outlive the argument. The start
// address cases want either the argument back unchanged or kPanelUrl. The last two tests cover
// string escaping and the script that sets the page's globals ahead of the page text.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // An absent name gives nullopt rather than an empty string, so a rule can tell unset from set
    // but empty.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The locale is the first non-blank value of LC_ALL, LC_MESSAGES and LANG: with LC_ALL of two
// spaces, LC_MESSAGES fa_IR decides. LANGUAGE, a colon-separated list, overrides that locale, but
// not when it is C or POSIX or when none is set, so LANGUAGE=fa alone stays English. Empty list
// entries are skipped and the others trimmed.
TEST(Title, ByLocale) {
  const std::string fa(kTitlePersian), en(kTitleEnglish);
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"LANG", "fa_IR.UTF-8"}}, fa},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fa:en"}}, fa},
      {{{"LC_ALL", "C"}, {"LANGUAGE", "fa"}}, en},
      {{{"LC_ALL", "POSIX"}, {"LANG", "fa_IR"}}, en},
      {{{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "fa"}}, en},
      {{{"LANGUAGE", "::  fa :en"}, {"LANG", "de_DE"}}, fa},
      {{{"LANG", "FA-ir"}}, fa},
      {{{"LANG", "far"}}, en},
      {{{"LANGUAGE", "fa"}}, en},
      {{{"LC_ALL", "  "}, {"LC_MESSAGES", "fa_IR"}, {"LANG", "en_US"}}, fa},
      {{{"LANG", "en_US"}, {"LANGUAGE", ": :"}}, en},
      {{{"LANG", "prs_AF"}}, fa},
      {{{"LANG", "pes"}}, fa},
      {{{"LANG", "fa@latin"}}, fa},
      {{{"LANG", "c"}}, en},
  };
  for (const auto& c : cases) {
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(localized_app_title(env_of(c.env)), c.want) << desc;
  }
}

// Unlike the title rule, a value that gives no two-letter code is passed over, not final:
// LC_ALL=fil_PH is cut to "fil", three letters, so LANG=de answers "de". LC_ALL=C likewise gives
// way to LANG.
TEST(BootLanguage, FirstTwoLetterCode) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"LANG", "fa_IR.UTF-8"}}, "fa"},
      {{{"LC_ALL", "C"}, {"LANG", "fa_IR.UTF-8"}}, "fa"},
      {{{"LC_ALL", "fil_PH"}, {"LANG", "de"}}, "de"},
      {{}, ""},
      {{{"LC_MESSAGES", "EN-gb"}}, "en"},
      {{{"LANG", " fa"}}, ""},  // not trimmed: three bytes
      {{{"LANG", "sr@latin"}}, "sr"},
      {{{"LANG", "ÉS_x"}}, ""},  // lower-cased to "és": three bytes
  };
  for (const auto& c : cases) EXPECT_EQ(boot_language(env_of(c.env)), c.want);
}

// Only the first argument after the program name counts, so a good address behind --something is
// ignored. The host is compared without regard to case and a port is allowed, but user info before
// the host is refused. An accepted address comes back as typed, not normalised.
TEST(StartAddress, OnlyHttpsOnThePanelHostReplaces) {
  const std::string panel(kPanelUrl);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"shell"}, panel},
      {{"shell", "HTTPS://APP.VETMO.IR/app/x?y=1"}, "HTTPS://APP.VETMO.IR/app/x?y=1"},
      {{"shell", "https://app.vetmo.ir:8443/other#f"}, "https://app.vetmo.ir:8443/other#f"},
      {{"shell", "http://app.vetmo.ir/app/tesmira"}, panel},
      {{"shell", "https://www.vetmo.ir/app/tesmira"}, panel},
      {{"shell", "https://evil.example/app.vetmo.ir"}, panel},
      {{"shell", "not a url"}, panel},
      {{"shell", ""}, panel},
      {{"shell", "https://"}, panel},
      {{"shell", "https://app.vetmo.ir.evil.example/"}, panel},
      {{"shell", "--something", "https://app.vetmo.ir/x"}, panel},
      {{"shell", std::string("https://app.vetmo.ir/\0x", 22)}, panel},
      // The engine reads "\\" as "/": these would load foreign.test.
      {{"shell", "https://foreign.test\\@app.vetmo.ir/x"}, panel},
      {{"shell", "https://foreign.test\\.app.vetmo.ir/x"}, panel},
      {{"shell", "https://user:pw@app.vetmo.ir/x"}, panel},
      // Look-alikes a browser reads as other hosts, or as no address at all.
      {{"shell", "https://app.vetmo.ir;.evil.com/"}, panel},
      {{"shell", "https://app.vetmo.ir%2Fevil.com/"}, panel},
      {{"shell", "https://app.vetmo.ir%/"}, panel},
      // The panel's own address keeps "\\", "%" and quotes in its query and fragment.
      {{"shell", "https://app.vetmo.ir/x?q=C:\\dir&p=100%#s={\"a\":\"b\\c\"}"},
       "https://app.vetmo.ir/x?q=C:\\dir&p=100%#s={\"a\":\"b\\c\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_start_address(c.args), c.want) << c.args.back();
}

// Bytes that are not valid UTF-8 become one replacement each. For E2 82 followed by a quote, the
// cut-off sequence gives two, and the quote is still escaped; were it swallowed or copied raw, the
// literal would end in the wrong place.
TEST(StringLiteral, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"\u062a\u0633", "\"\u062a\u0633\""},
      {"line\u2028sep", "\"line\\u{2028}sep\""},
      {"</script>", "\"</script>\""},
      {"\xff", "\"\\u{fffd}\""},
      // A stray continuation after a whole sequence is its own replacement, never copied raw.
      {"\xc3\xa9\x80", "\"\xc3\xa9\\u{fffd}\""},
      {"\xe2\x82\"", "\"\\u{fffd}\\u{fffd}\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.want);
}

TEST(InjectedScript, GlobalsThenPageScripts) {
  // The quote inside the address shows that values are escaped before they go into the script.
  std::string s = main_window_script("https://app.vetmo.ir/a\"b", "fa");
  std::string head =
      "window.__VQ_PANEL_URL=\"https://app.vetmo.ir/a\\\"b\";\n"
      "window.__VQ_BOOT_LANG=\"fa\";\n";
  // ASSERT, because the next check cuts s at head.size() and means nothing if the head differs.
  ASSERT_EQ(s.substr(0, head.size()), head);
  EXPECT_EQ(s.substr(head.size()), page_scripts::kText);
  EXPECT_NE(std::string(page_scripts::kText).find("\n\n"), std::string::npos);
}

}  // namespace
}  // namespace vetmo
