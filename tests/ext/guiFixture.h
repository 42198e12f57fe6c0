// What the GUI tests share: the object heap with Point and graphics-context
// classes, the input queue with its semaphore, the GUI's primitives, and
// helpers that build points, drawables and image objects, call primitives
// of any argument count and read the queued events back.
#pragma once
#include "ext/exEvents.h"
#include "ext/exGui.h"
#include "ext/exGuiEvents.h"
#include "plat/osFixture.h"

#include <functional>
#include <vector>

// Builds on the OS fixture so that each test gets a fresh event state, an input queue tied to a
// semaphore and the classes that GUI objects are made from. Tests build receivers and arguments
// with the small object builders, pass them through call, and then read what was queued with
// drain. The screen object made in SetUp ties the two ends together: primitive 913 registers the
// semaphore on it and 914 later takes events from it.
class GuiFixture : public OsFixture {
protected:
  oop screen = 0, pointClass = 0, gcClass = 0;
  void SetUp() override {
    OsFixture::SetUp();
    inputSemaphoreX = allocSysOopSlot();
    initInput();
    screen = array({bytes(4)});
    // A failed ASSERT returns from SetUp at once, so the classes and primitives below are then not
    // set up.
    ASSERT_FALSE(callPrimitive(913, screen, {semaphore()}).failed);
    pointClass = heap.makeClass("Point", heap.objectClass, fmtPointers | 2);
    objSetSlotNoCheck(heap.registry, pointClassX, pointClass);
    gcClass = heap.makeClass("GC", heap.objectClass, fmtPointers | 14);
    resetGuiEventState();
    initIOPrimitives();
    initDisplayPrimitives();
    initWindowPrimitives();
  }
  void TearDown() override {
    resetGuiEventState();
    inputSemaphoreX = -1;
    OsFixture::TearDown();
  }
  // Any registered primitive, with as many arguments as it takes.
  static PrimOutcome call(q32 number, oop receiver, std::initializer_list<oop> args) {
    // Up to four arguments take the shared helper; five or more go through the vector overload
    // below.
    if (args.size() <= 4) return callPrimitive(number, receiver, args);
    return call(number, receiver, std::vector<oop>(args));
  }
  static PrimOutcome call(q32 number, oop receiver, const std::vector<oop> &args) {
    // The receiver comes first in the array, but the count passed on leaves it out.
    std::vector<oop> all = {receiver};
    all.insert(all.end(), args.begin(), args.end());
    PrimitiveState saved = primFields();
    primFailed = false;
    primFields().primRcvr = receiver;
    primFields().primFailAddr = 0;
    size_t n = args.size();
    // The last two arguments are also passed in the register fields: of a0 to a4, a3 and a4 go
    // there. A single argument goes in the first field, with 0 in the second.
    primFields().primRegArg[0] = n >= 2 ? args[n - 2] : n == 1 ? args[0] : 0;
    primFields().primRegArg[1] = n >= 2 ? args[n - 1] : 0;
    oop answer = callPrimFunction(getPrimEntry(number)->proc, all.data(), int(args.size()));
    // Read before the saved fields are put back, which would overwrite it.
    oop error = primFields().primError;
    primFields() = saved;
    if (primFailed) return {true, nonOop, error};
    return {false, answer, nonOop};
  }
  // The engine's own connection to the X server, as primitive 960 answers it.
  oop openDisplay() {
    // A failure is only recorded, because ASSERT cannot be used in a function that returns a
    // value.
    PrimOutcome opened = callPrimitive(960, nil(), {nil()});
    EXPECT_FALSE(opened.failed);
    return array({opened.answer});
  }
  static void closeWindows(const std::vector<oop> &windows) {
    for (oop w : windows) callPrimitive(940, w, {});
  }
  oop point(int x, int y) {
    oop p = heap.ptrObj(fixtureNew, pointClass, 2);
    objSetSlotNoCheck(p, 0, I(x));
    objSetSlotNoCheck(p, 1, I(y));
    return p;
  }
  oop drawable(oop handle) { return array({handle}); }
  oop graphicsContext(oop medium) {
    oop gc = heap.ptrObj(fixtureNew, gcClass, 14);
    for (q32 i = 0; i < 14; ++i) objSetSlotNoCheck(gc, i, I(0));
    objSetSlotNoCheck(gc, 0, medium);
    objSetSlotNoCheck(gc, 3, nil());
    return gc;
  }
  oop imageObject(const std::vector<q8> &bits, int w, int h, int bpp) {
    oop b = bytes(q32(bits.size()));
    memcpy(objBytePtr(b), bits.data(), bits.size());
    // The fourth element is 24 for 32 bits per pixel and otherwise equals bpp, so 32 gives 24, 32
    // and 8 gives 8, 8.
    return array({b, I(w), I(h), I(bpp == 32 ? 24 : bpp), I(bpp)});
  }
  static q32 handleWord(oop handle) {
    q32 w;
    memcpy(&w, objBytePtr(handle), 4);
    return w;
  }
  struct Event {
    int type;
    q32 window;
    int32_t data[5];
    oop datum0, datum1;  // for keys: the character and the key code
  };
  std::vector<Event> drain() {
    std::vector<Event> out;
    for (;;) {
      oop into = array({nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil()});
      PrimOutcome r = callPrimitive(914, screen, {into});
      // A failure ends the loop just as an answer other than true does, and the events read so far
      // are returned.
      if (r.failed || r.answer != T()) return out;
      Event e = {oopIntVal(objSlot(into, 0)), q32(oopIntVal(objSlot(into, 1))), {}, objSlot(into, 7), objSlot(into, 10)};
      // Slots 2 to 6 hold the five data words.
      for (int i = 0; i < 5; ++i) e.data[i] = oopIntVal(objSlot(into, q32(2 + i)));
      out.push_back(e);
    }
  }
  static std::vector<Event> ofType(const std::vector<Event> &all, int type) {
    std::vector<Event> out;
    for (const Event &e : all)
      if (e.type == type) out.push_back(e);
    return out;
  }
};
