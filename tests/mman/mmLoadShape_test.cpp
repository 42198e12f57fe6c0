// The loader's check of every object's shape against its class's format:
// an object whose class word names another valid class (one byte of damage
// that every oop check passes) is refused in each space, and the shapes a
// sound image holds load.
#include "mman/mmImageFormat.h"
#include "mman/mmLoad.h"
#include "mman/mmObjLayout.h"
#include "support/imageHeap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace imagewriter;

namespace {

// Writes the kernel with one probe object that [make] adds in [space] and
// answers whether the image loads; a refusal must be the damaged image's.
bool loadsWithProbe(Space space, const std::function<ObjId(Graph &, Space)> &make,
                    q8 subType = imageSubTypeCurrent) {
  ImageOptions o;
  o.subType = subType;
  // Perm space and new space are optional in the image and are asked for only when the probe goes
  // there; old space needs no option.
  o.permSpace = space == Space::Perm;
  o.newSpace = space == Space::New;
  WrittenImage written;
  buildKernel(o, written);
  Graph &g = written.graph;
  // The kernel must be built first, because make looks up classes such as Point by name in the
  // same graph. Binding the probe to a global gives the image a reference to it.
  g.setGlobal("ShapeProbe", ref(make(g, space)));
  std::string path = testScratchDir() + "/shapeProbe.im";
  // The same file is rewritten for each probe. A failed write is recorded as a test failure here,
  // so it cannot pass for an expected refusal.
  EXPECT_TRUE(writeImage(path, o, written));
  bool ok = loadTestImage(path);
  if (!ok) {
    // Without this check, a case that expects a refusal would also pass when the load failed for
    // an unrelated reason.
    EXPECT_EQ(loadFailure.code, damagedImageCode);
  }
  // Runs after a refused load too, so the next probe does not start on top of this one.
  unloadTestImage();
  return ok;
}

struct ProbeCase {
  const char *what;
  std::function<ObjId(Graph &, Space)> make;
};

// Changes the class alone and keeps the body, size and flags, so the object disagrees with its new
// class while its class word still names a real one.
ObjId retyped(Graph &g, ObjId o, const char *cls) {
  g.obj(o).cls = g.classNamed(cls);
  return o;
}

const Space spaces[] = {Space::Old, Space::New, Space::Perm};
const char *spaceName(Space s) { return s == Space::Old ? "old" : s == Space::New ? "new" : "perm"; }

}  // namespace

TEST(LoadShape, AnObjectThatDisagreesWithItsClassIsRefused) {
  // Sizes are judged by named fields: Point has two, so one slot is too few and three are too
  // many. MethodContext is indexable but has six, so three slots fall short.
  const ProbeCase cases[] = {
      {"bytes whose class has pointers",
       [](Graph &g, Space s) { return retyped(g, g.newByteString("twelve bytes", s), "Array"); }},
      {"pointers whose class has bytes",
       [](Graph &g, Space s) { return retyped(g, g.newArray({smallInt(1), smallInt(2)}, s), "ByteArray"); }},
      {"a class word naming a byte object",
       [](Graph &g, Space s) {
         ObjId o = g.newArray({smallInt(1)}, s);
         g.obj(o).cls = g.symbol("notAClass");
         return o;
       }},
      {"a class word naming an object without a format",
       [](Graph &g, Space s) {
         ObjId o = g.newArray({smallInt(1)}, s);
         // The object named as class has pointer slots, unlike the byte object above, but each
         // holds nil, so none can supply a format.
         g.obj(o).cls = g.newArray({g.nilV(), g.nilV(), g.nilV()});
         return o;
       }},
      {"fewer slots than the named fields",
       [](Graph &g, Space s) { return retyped(g, g.newArray({smallInt(1)}, s), "Point"); }},
      {"more slots than a fixed class's named fields",
       [](Graph &g, Space s) { return retyped(g, g.newArray({smallInt(1), smallInt(2), smallInt(3)}, s), "Point"); }},
      {"an indexable class's instance short of its named fields",
       [](Graph &g, Space s) { return retyped(g, g.newPointers(g.classNamed("Array"), 3, s), "MethodContext"); }},
      {"a weak byte object",
       [](Graph &g, Space s) {
         ObjId o = g.newByteArray({1, 2, 3, 4}, s);
         g.obj(o).weak = true;
         return o;
       }},
      {"weak flag on an ordinary class's instance",
       [](Graph &g, Space s) {
         // The same weak Array loads from an image of an older subtype, as the last test shows;
         // here the current subtype is used.
         ObjId o = g.newArray({smallInt(1)}, s);
         g.obj(o).weak = true;
         return o;
       }},
      {"ephemeron flags on an ordinary class's instance",
       [](Graph &g, Space s) {
         // Two slots are right for a Point, which leaves the ephemeron mark as the only
         // disagreement.
         ObjId o = retyped(g, g.newArray({smallInt(1), smallInt(2)}, s), "Point");
         g.obj(o).ephemeron = true;
         return o;
       }},
      {"a hybrid context tag on a byte object",
       [](Graph &g, Space s) {
         // 28 bytes make seven words, enough for the six named fields of a MethodContext, so the
         // body is not too short for the tag it carries.
         ObjId o = g.newByteArray(std::vector<q8>(28, 0), s);
         g.obj(o).classTag = oopFromInt(methodContextClassX);
         return o;
       }},
  };
  // Eleven cases in three spaces make 33 images, each written and loaded separately.
  for (const ProbeCase &c : cases)
    for (Space s : spaces) EXPECT_FALSE(loadsWithProbe(s, c.make)) << c.what << " in " << spaceName(s) << " space";
}

TEST(LoadShape, TheShapesOfASoundImageLoad) {
  const ProbeCase cases[] = {
      {"an Array", [](Graph &g, Space s) { return g.newArray({smallInt(1), smallInt(2)}, s); }},
      {"an indexable instance of exactly its named fields",
       [](Graph &g, Space s) { return g.newPointers(g.classNamed("MethodContext"), 6, s); }},
      {"a weak array", [](Graph &g, Space s) {
         // Paired with the next case: a WeakArray may carry the weak flag but need not, and the
         // ephemeron cases below show the same for their class.
         ObjId o = g.newPointers(g.classNamed("WeakArray"), 2, s);
         g.obj(o).weak = true;
         return o;
       }},
      {"a weak array whose weakness was turned off",
       [](Graph &g, Space s) { return g.newPointers(g.classNamed("WeakArray"), 2, s); }},
      {"an ephemeron", [](Graph &g, Space s) {
         ObjId o = g.newPointers(g.classNamed("Ephemeron"), 2, s);
         g.obj(o).ephemeron = true;
         return o;
       }},
      {"an ephemeron already queued (no flags)",
       [](Graph &g, Space s) { return g.newPointers(g.classNamed("Ephemeron"), 2, s); }},
      {"a Double", [](Graph &g, Space s) { return g.newDouble(1.5, s); }},
      {"an empty byte object", [](Graph &g, Space s) { return g.newByteArray({}, s); }},
  };
  for (const ProbeCase &c : cases)
    for (Space s : spaces) EXPECT_TRUE(loadsWithProbe(s, c.make)) << c.what << " in " << spaceName(s) << " space";
}

// An image of subtype 2 or less marks a weak collection by its flag alone:
// its class has the plain pointer format.
TEST(LoadShape, AnOlderImagesWeakCollectionOfAPointerClassLoads) {
  // Array has the plain pointer format, so the flag is the only sign of weakness.
  auto weakArray = [](Graph &g, Space s) {
    ObjId o = g.newArray({smallInt(1), smallInt(2)}, s);
    g.obj(o).weak = true;
    return o;
  };
  for (q8 subType : {imageSubTypeFlatFreeData, imageSubTypeSnapshotNode})
    EXPECT_TRUE(loadsWithProbe(Space::Old, weakArray, subType)) << "subtype " << int(subType);
}
