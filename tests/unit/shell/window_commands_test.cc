// The rules of the window commands: the sizes of "size" and of further windows, their labels,
// and the script a further window starts with.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/hosts.h"
#include "scripts/page_scripts.h"

#include "main/window_rules.h"

namespace vetmo {
namespace {

struct SizeCase {
  std::optional<double> width, height;
  WindowSize want;
};

std::string describe(const SizeCase& c) {
  auto text = [](std::optional<double> v) { return v ? std::to_string(*v) : std::string("none"); };
  return text(c.width) + " x " + text(c.height);
}

TEST(WindowCtlSize, DefaultsAndClamps) {
  const SizeCase cases[] = {
      {std::nullopt, std::nullopt, {1280, 800}},
      {100, 10000, {320, 4320}},
      {9000, std::nullopt, {7680, 800}},
      {std::nullopt, 100, {1280, 240}},
      {320, 240, {320, 240}},
      {7680, 4320, {7680, 4320}},
      {319.5, 4320.5, {320, 4320}},
      {1000.25, 600.75, {1000.25, 600.75}},  // fractions are kept
      {-5, 0, {320, 240}},
      {1e300, -1e300, {7680, 240}},
  };
  for (const auto& c : cases) EXPECT_EQ(window_ctl_size(c.width, c.height), c.want) << describe(c);
}

TEST(OpenWindowSize, DefaultsAndClamps) {
  const SizeCase cases[] = {
      {std::nullopt, std::nullopt, {1280, 800}},
      {100, std::nullopt, {480, 800}},
      {std::nullopt, 5000, {1280, 4320}},
      {320, 240, {480, 360}},  // the window-control minimum is below this one
      {9000, 100, {7680, 360}},
      {480, 360, {480, 360}},
      {800.5, 600.5, {800.5, 600.5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_window_size(c.width, c.height), c.want) << describe(c);
  }
}

TEST(OpenWindowLabel, Cleaning) {
  const std::string sixty(60, 'a');
  const struct {
    std::optional<std::string> given;
    std::string want;
  } cases[] = {
      {std::nullopt, "vetmo-game"},
      {"", "vetmo-game"},
      {"   / // \\ ", "vetmo-game"},
      {"vetmo-battle-7", "vetmo-battle-7"},
      {"vetmo battle/7", "vetmobattle7"},
      {"Private_Tab-1", "Private_Tab-1"},
      {sixty, std::string(48, 'a')},
      {std::string(47, 'b') + "." + "cdef", std::string(47, 'b') + "c"},  // 48 kept characters
      {"بازی", "vetmo-game"},
      {"game-بازی-2", "game--2"},
      {"a*b?c", "abc"},
      {std::string("x\0y", 3), "xy"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> given;
    if (c.given) given = *c.given;
    EXPECT_EQ(open_window_label(given), c.want) << (c.given ? *c.given : "(none)");
  }
}

TEST(ExtraWindowScript, PanelAddressThenPageScripts) {
  std::string s = extra_window_script();
  const std::string head = "window.__VQ_PANEL_URL=\"" + std::string(kPanelUrl) + "\";\n";
  ASSERT_EQ(s.substr(0, head.size()), head);
  // Nothing between them: a further window gets no boot language.
  EXPECT_EQ(s.substr(head.size()), page_scripts::kText);
}

}  // namespace
}  // namespace vetmo
