// Instance creation: whether an object is a class and of which kind, the
// creators of fixed-size, indexable, weak and fixed-space instances and of
// shallow copies, the routing of each request among the spaces, and the
// allocation primitives.  Creators answer nonOop when no space has room;
// nothing here retries or collects.
#pragma once
#include "mman/mmTypes.h"

// Class kinds.
enum ClassKind : int { notAClass = 0, fixedSizeClass = 1, variableSizeClass = 2 };

constexpr q32 maxIndexableElements = 0x10000000;  // 268435456
constexpr q32 smallObjectBytes = 1024;            // bytes of fields

// 0 not a class (immediates, metaclasses, ordinary objects), 1 fixed-size,
// 2 variable-size (indexable format bit).
int classType(oop classOop);
// Whether the class of [classOop]'s class is, or inherits from, the class of
// the class of Array.
bool classCheckIfMetaclassHasSubclasses(oop classOop);
// Whether a primitive may make an instance of [cls], reading its slot 2 as
// a format word: a class (an object the engine trusts as one, whose format
// a program cannot change) with a SmallInteger in slot 2.  Any other
// object that merely holds a format there would give its instances a class
// word no lookup can follow.
bool isInstantiableClass(oop cls);

// A new instance of a fixed-size class with nil in every named field.
oop allocFSObj(oop classOop);
// A new instance of a variable-size class with [numElements] indexed
// elements (nil, or zero bytes for a byte class).
oop allocVSObj(oop classOop, q32 numElements);
// A new instance of a variable-size byte class holding a copy of [count]
// [bytes]: the body is not zeroed first (nothing runs between the
// allocation and the copy, and a byte body holds no oops), only the bytes
// after the copy in its last word.  nonOop for a pointer class or when no
// space has room.
oop allocVSObjWithBytes(oop classOop, const void *bytes, q32 count);
// A new instance of a variable-size byte class whose zeroed data lie in
// fixed space; nonOop also for a pointer class.
oop allocVSObjInFixedSpace(oop classOop, q32 numElements);
// A new object of [master]'s class and size with the same fields; nonOop
// for a hybrid context or when no space has room.
oop createShallowCopyOf(oop master);

// Routing of one request (arguments as every space allocator takes them;
// [initVal] 1 leaves the fields unwritten).
//  allocSmallObj: new space, else large space (no pointers only), else old.
//  allocLargePointerObj: new space, else old.
//  allocLargeByteObj: large space, else new, else old.
oop allocSmallObj(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
oop allocLargePointerObj(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
oop allocLargeByteObj(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
// The inline eden path with allocSmallObj as its fallback.
oop allocSmallObjInline(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);

// Pointer objects: small ones through allocSmallObj, larger ones through
// allocLargePointerObj; both try eden inline first.  [bytes] is the body.
oop allocPointers(oop cls, q32 bytes, oopUInt flagWord, oop initVal);
// Byte objects: small ones inline with allocSmallObj behind, larger ones
// straight to allocLargeByteObj.
oop allocBytes(oop cls, q32 bytes, oop initVal);
// Stores [value] into the first [words] words of [o]'s body.
void fillWords(oop o, q32 words, oop value);

// Frees [objOop], which nothing refers to any more, into its space's free
// structures.  A marked or remembered old object leaves an empty ByteArray
// in its entry instead.
void recycleObj(oop objOop);

// [obj] cut to [newSlotSize] words, a shorter copy, or nonOop.
oop shrinkOrCopyPtrObj(oop obj, q32 newSlotSize);

