// Basic types shared by every part of the engine, and the flavour switches.
#pragma once
#include <cstdint>
#include <cstddef>

// ---- Flavours -------------------------------------------------------------
// ENGINE_FLAVOUR comes from the build: 0 normal, 1 assertion, 2 fast.
#ifndef ENGINE_FLAVOUR
#define ENGINE_FLAVOUR 0
#endif

constexpr bool flavourNormal = ENGINE_FLAVOUR == 0;
constexpr bool flavourAssert = ENGINE_FLAVOUR == 1;
constexpr bool flavourFast = ENGINE_FLAVOUR == 2;

// Assertions and heap checks are compiled into the normal and assertion
// flavours; in the normal flavour they can be switched off at run time, in
// the assertion flavour they are always on.
constexpr bool hasAsserts = !flavourFast;
constexpr bool assertsAlwaysOn = flavourAssert;
// Tracing and printing aids exist only in the normal flavour.
constexpr bool hasTracing = flavourNormal;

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
