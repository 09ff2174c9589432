// The tray's pure parts: the alert tint, the popover's placement, the visibility word and the
// tray-mode argument rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/single_instance.h"
#include "ui/tray.h"

namespace keelstone::ui {
namespace {

TEST(TrayIcon, AlertTintPixelTable) {
  const struct {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> want;
  } cases[] = {
      {"white", {255, 255, 255, 255}, {243, 126, 126, 255}},
      {"black", {0, 0, 0, 255}, {141, 24, 24, 255}},
      {"fully transparent keeps alpha 0, colour tinted alike", {0, 0, 0, 0}, {141, 24, 24, 0}},
      {"fractions round to the nearest value", {1, 4, 4, 128}, {141, 26, 26, 128}},
      {"already red", {235, 40, 40, 200}, {235, 40, 40, 200}},
      {"a trailing partial pixel is copied", {255, 255, 255, 255, 10, 20, 30}, {243, 126, 126, 255, 10, 20, 30}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    RgbaImage image;
    image.rgba = c.in;
    image.width = static_cast<uint32_t>(c.in.size() / 4);
    image.height = 1;
    const RgbaImage out = tray::alert_tint(image);
    EXPECT_EQ(out.rgba, c.want) << c.name;
    EXPECT_EQ(out.width, image.width) << c.name;
  }
}

TEST(TrayPopover, PlacementTable) {
  const struct {
    Monitor monitor;
    uint32_t w, h;
    double x, y;
  } cases[] = {
      {{1920, 1080, 1.5}, 720, 870, 788, 88},
      {{1920, 1080, 1.0}, 480, 580, 1428, 448},
      {{400, 300, 1.0}, 480, 580, 0, 0},  // smaller than the popover
      {{1920, 1080, 1.0}, 0, 0, 1908, 1028},  // size unknown
      {{3840, 2160, 2.0}, 960, 1160, 1428, 448},
  };
  for (const auto& c : cases) {
    const tray::Position p = tray::popover_position(c.monitor, c.w, c.h);
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.monitor.width << "x" << c.monitor.height << "@" << c.monitor.scale;
    EXPECT_DOUBLE_EQ(p.y, c.y) << c.monitor.width << "x" << c.monitor.height << "@" << c.monitor.scale;
  }
}

TEST(TrayPopover, VisibilityWordAnnouncements) {
  EXPECT_EQ(tray::visibility_json(0), R"({"visible":false,"seq":0,"was_red":false})");
  uint64_t w = tray::next_word(0, true, true);
  EXPECT_EQ(tray::visibility_json(w), R"({"visible":true,"seq":1,"was_red":true})");
  w = tray::next_word(w, false, false);
  EXPECT_EQ(tray::visibility_json(w), R"({"visible":false,"seq":2,"was_red":false})");
  EXPECT_EQ(tray::visibility_json(tray::next_word(~uint64_t{0} - 3, true, false)),
            R"({"visible":true,"seq":0,"was_red":false})");  // the sequence wraps, bits stay apart
}

TEST(StartUp, TrayModeArgumentTable) {
  const struct {
    std::vector<std::string> args;
    bool tray;
  } cases[] = {
      {{"ostrik_ui"}, false},
      {{"ostrik_ui", "--tray"}, true},
      {{"ostrik_ui", "--TRAY"}, true},
      {{"ostrik_ui", "--TrAy"}, true},
      {{"ostrik_ui", "--verbose", "--tray"}, true},
      {{"--tray"}, false},  // the program's own name does not count
      {{"ostrik_ui", "--tray=1"}, false},
      {{"ostrik_ui", "-tray"}, false},
      {{"ostrik_ui", "--trayy"}, false},
      {{"ostrik_ui", "tray"}, false},
      {{"ostrik_ui", "--tr\xc3\xa4y"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(main::is_tray_mode(c.args), c.tray) << joined;
  }
}

}  // namespace
}  // namespace keelstone::ui
