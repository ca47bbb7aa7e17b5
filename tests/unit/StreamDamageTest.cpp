// A Wayland compositor sends a picture only when the screen changed, and may
// list the regions it changed in: a rectangle of the screen counts as changed
// only when a picture since the last question touches it, and a picture
// whose list is missing or empty counts as changed everywhere.
#include <gtest/gtest.h>

#include <vector>

#include "platform/portal/PipeWireStream.h"

namespace {

// A buffer whose video damage holds ARegions, as the compositor fills it
// (a region of size 0 ends the list); without AWithMeta it has no such meta.
class TDamagedBuffer {
public:
  explicit TDamagedBuffer(std::vector<spa_meta_region> ARegions, bool AWithMeta = true)
      : FRegions(std::move(ARegions)), FWithMeta(AWithMeta) {}
  // Pointing into this object as it is now (it may have been copied).
  const spa_buffer* Get() const {
    FMeta = {SPA_META_VideoDamage, static_cast<uint32_t>(FRegions.size() * sizeof(spa_meta_region)),
             const_cast<spa_meta_region*>(FRegions.data())};
    FBuffer.n_metas = FWithMeta ? 1 : 0;
    FBuffer.metas = &FMeta;
    return &FBuffer;
  }

private:
  std::vector<spa_meta_region> FRegions;
  bool FWithMeta;
  mutable spa_meta FMeta{};
  mutable spa_buffer FBuffer{};
};

spa_meta_region Region(int AX, int AY, uint32_t AWidth, uint32_t AHeight) {
  return {SPA_REGION(AX, AY, AWidth, AHeight)};
}

}  // namespace

TEST(StreamDamage, ARectangleChangesOnlyWhereANewPictureTouchesIt) {
  const TScreenRect left{0, 0, 100, 720}, right{1180, 0, 100, 720}, middle{600, 300, 80, 80};
  const struct {
    const char* Name;
    std::vector<TDamagedBuffer> Pictures;
    bool Left, Right, Middle;
  } cases[] = {
      {"no picture: a still screen", {}, false, false, false},
      {"a region in the middle", {TDamagedBuffer({Region(620, 320, 10, 10)})}, false, false, true},
      // Edges that only meet do not overlap.
      {"a region ending where the left one starts",
       {TDamagedBuffer({Region(100, 0, 50, 50), Region(1130, 0, 50, 50)})},
       false,
       false,
       false},
      {"two pictures, one region each (the older one's buffer went back unread)",
       {TDamagedBuffer({Region(10, 10, 5, 5)}), TDamagedBuffer({Region(1200, 700, 5, 5)})},
       true,
       true,
       false},
      {"the list ends at an empty region",
       {TDamagedBuffer({Region(10, 10, 5, 5), Region(0, 0, 0, 0), Region(1200, 10, 5, 5)})},
       true,
       false,
       false},
      {"a list that names no region", {TDamagedBuffer({Region(0, 0, 0, 0)})}, true, true, true},
      {"no list at all", {TDamagedBuffer({}, false)}, true, true, true},
      {"a list of no room", {TDamagedBuffer({})}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& [rect, expected] : {std::pair{left, c.Left}, {right, c.Right}, {middle, c.Middle}}) {
      TStreamDamage damage;
      for (const TDamagedBuffer& picture : c.Pictures) damage.Add(picture.Get());
      EXPECT_EQ(damage.Take(rect), expected) << rect.Left << "," << rect.Top;
      EXPECT_FALSE(damage.Take(rect)) << "asked again with no new picture";
    }
  }
}

TEST(StreamDamage, ManyRegionsMergeIntoTheBoxRoundThem) {
  // A busy screen's long lists are bounded; the box never misses a change.
  std::vector<spa_meta_region> regions;
  for (int i = 0; i < 200; ++i) regions.push_back(Region(i * 5, 100 + i, 2, 2));
  TDamagedBuffer busy(regions);
  for (const auto& [rect, expected] : {std::pair{TScreenRect{995, 299, 1, 1}, true},
                                       {TScreenRect{0, 100, 1, 1}, true},
                                       // Inside the box, between the regions.
                                       {TScreenRect{500, 150, 1, 1}, true},
                                       {TScreenRect{0, 0, 1280, 100}, false},
                                       {TScreenRect{1000, 0, 280, 720}, false}}) {
    TStreamDamage damage;
    damage.Add(busy.Get());
    EXPECT_EQ(damage.Take(rect), expected) << rect.Left << "," << rect.Top << " " << rect.Width << "x" << rect.Height;
  }
  TStreamDamage damage;
  damage.AddWhole();
  damage.Add(busy.Get());
  EXPECT_TRUE(damage.Take({0, 0, 1, 1})) << "a new format changes everything";
}
