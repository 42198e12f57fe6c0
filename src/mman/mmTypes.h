// Basic types shared by every part of the engine, and the flavour switches.
#pragma once
#include <cstdint>

// ---- Flavours -------------------------------------------------------------
// ENGINE_FLAVOUR comes from the build: 0 normal, 1 assertion, 2 fast.
#ifndef ENGINE_FLAVOUR
#define ENGINE_FLAVOUR 0
#endif

constexpr bool flavourNormal = ENGINE_FLAVOUR == 0;
constexpr bool flavourAssert = ENGINE_FLAVOUR == 1;
constexpr bool flavourFast = ENGINE_FLAVOUR == 2;

// checksBuilt: assertions and heap checks are compiled into the normal and
// assertion flavours.  checksAlways: in the assertion flavour they ignore
// the run-time switch `assertsOn`.  aidsBuilt: tracing and printing aids
// exist only in the normal flavour.
constexpr bool checksBuilt = !flavourFast;
constexpr bool checksAlways = flavourAssert;
constexpr bool aidsBuilt = flavourNormal;

// What generated code may touch of the engine's own data.  It stores only
// into the arena and into the globals defined with NATIVE_WRITABLE, which
// lie in a section of their own; the PowerPC processor (plat/ppcCpu.cpp)
// refuses a store anywhere else, so a global is out of its reach unless
// it says otherwise, and a host function pointer cannot be rewritten by a
// program's code to run host code of its choosing.  A NATIVE_WRITABLE
// global holds no host pointer.  Loads may read the rest of the engine's
// image but for HOST_PRIVATE state: the processor's own (a load there
// would see what translated code keeps elsewhere) and the hooks, seams
// and tables of host functions that are set at run time.
#define NATIVE_WRITABLE __attribute__((section("ppc_writable")))
#define HOST_PRIVATE __attribute__((section("ppc_private")))

// ---- Integer types --------------------------------------------------------
typedef uint8_t q8;
typedef uint16_t q16;
typedef uint32_t q32;
typedef int64_t longlong;
typedef uint64_t ulonglong;

// An object reference: always 32 bits, whatever the host's pointer width.
typedef q32 oop;
typedef int32_t oopInt;
typedef uint32_t oopUInt;

// Slot counts and indices in object memory.
typedef int32_t memIndex;
typedef uint32_t memUIndex;

constexpr oop nonOop = 0;
// Collector work limits: this count means no limit.
constexpr oopUInt maxOopUInt = 0xFFFFFFFF;
