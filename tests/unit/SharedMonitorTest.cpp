// Which monitor a Wayland desktop shares, from what its screen cast says,
// and the overlay's frame looked for in the shared pictures.
#include <gtest/gtest.h>

#include "app/recorder/SharedMonitor.h"

TEST(SharedMonitor, ByPositionThenSizeThenOwn) {
  // Equal sizes leave only the position to tell these two apart; in the next list the sizes
  // differ, so the size alone can decide.
  const std::vector<TScreenRect> alike{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  const std::vector<TScreenRect> unlike{{0, 0, 1280, 720}, {1280, 0, 1024, 768}};
  struct TCase {
    const char* Name;
    const std::vector<TScreenRect>& Monitors;
    // An index into Monitors, and the answer expected when neither position nor size settles it.
    size_t Own;
    TScreenRect Stream;
    // When false, the position in Stream must not count: the fifth case has a stream at 0,0, where
    // monitor 0 lies, and still expects the own monitor 1.
    bool HasPosition;
    size_t Expected;
  } cases[] = {
      {"position names the other monitor", alike, 0, {1920, 0, 1920, 1080}, true, 1},
      {"position names the own monitor", alike, 1, {0, 0, 1920, 1080}, true, 0},
      // Streams all at 0,0: the size tells.
      {"size alone names the second", unlike, 0, {0, 0, 1024, 768}, true, 1},
      {"size alone names the first", unlike, 1, {0, 0, 1280, 720}, false, 0},
      {"two of the size and no position: the own", alike, 1, {0, 0, 1920, 1080}, false, 1},
      {"no monitor of the size (scaled): the own", unlike, 1, {0, 0, 2560, 1440}, true, 1},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(SharedMonitor(c.Monitors, c.Own, c.Stream, c.HasPosition), c.Expected) << c.Name;
}

TEST(SharedMonitor, SeeksTheGuessFirstThenTheOthersOfTheSize) {
  const std::vector<TScreenRect> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}, {3200, 0, 1920, 1080}};
  // Monitors 0 and 2 share the stream's size. The guess, 2, comes first although the stream's
  // position is that of monitor 0; monitor 1 is left out for its size.
  EXPECT_EQ(MonitorsToSeek(monitors, 2, {0, 0, 1920, 1080}), (std::vector<size_t>{2, 0}));
  EXPECT_EQ(MonitorsToSeek(monitors, 1, {0, 0, 1280, 720}), (std::vector<size_t>{1}));
}

TEST(SharedMonitor, LineIsSeenDespiteACursorButNotInOtherPixels) {
  const uint32_t blue = 0x1a5fb4;
  // Builds pixels of four bytes in the order blue, green, red, zero: 0x1a5fb4 becomes B4 5F 1A 00.
  auto line = [](size_t APixels, uint32_t ARgb) {
    std::vector<uint8_t> pixels;
    for (size_t i = 0; i < APixels; ++i)
      pixels.insert(pixels.end(), {uint8_t(ARgb & 0xFF), uint8_t(ARgb >> 8 & 0xFF), uint8_t(ARgb >> 16), 0});
    return pixels;
  };
  std::vector<uint8_t> crossed = line(100, blue);
  // A cursor over 8 of the 100 pixels, a scaled monitor's blur on the rest.
  std::fill(crossed.begin(), crossed.begin() + 8 * 4, uint8_t{0xFF});
  // Starts behind the cursor's 32 bytes and steps by whole pixels, so only the blue byte drops,
  // from 180 to 160.
  for (size_t i = 8 * 4; i < crossed.size(); i += 4) crossed[i] = uint8_t(crossed[i] - 20);
  EXPECT_TRUE(LineShown(crossed, blue));
  std::vector<uint8_t> covered = line(100, blue);
  // Twelve foreign pixels in a hundred are too many where eight were accepted, so a changed limit
  // must stay between the two.
  std::fill(covered.begin(), covered.begin() + 12 * 4, uint8_t{0xFF});
  EXPECT_FALSE(LineShown(covered, blue));
  EXPECT_FALSE(LineShown(line(100, 0x0000FF), blue));  // the pattern's blue
  // No pixels at all must not count as a line found.
  EXPECT_FALSE(LineShown({}, blue));
}
