// The C API's object operations in both families: the error regimes,
// constants, conversions between C values and objects, allocation, bulk
// copies, single-slot access and type tests.  Every operation is a core
// answering a QVerrorCodeID, wrapped once for qv and once for UP.
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "mman/mmTypes.h"
#include "plat/unxSignal.h"
#include "prim/prCApi.h"
#include "prim/prQvCore.h"
#include "prim/prUserApi.h"
#include "stack/contexts.h"
#include "tran/nmLookup.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <type_traits>

// Gives C code access to Smalltalk objects through handles. A call typically passes through a
// fixed row of gates: is the handle plausible, does the object have the right shape, is the index
// or count in range, may the object be changed. Only then does it load, store or allocate, and the
// first gate that refuses decides the error code. The qv wrappers answer a handle or a value and
// report trouble through qvErrorCode, which each thread has for itself, while the UP wrappers hand
// the code to upCheck or upFailed. Calls that allocate or store start with refusedOffThread; plain
// reads do not.
thread_local QVerrorCodeID qvErrorCode = QVerrorNone;
// Zero turns off the UP family's handle tests in the copies (through upTests) and for the fill of
// UPallocArray. It starts out nonzero, so tests are on.
unsigned _upKeyInc = 1;
// Null until UPinstallErrorHandler sets it. It is kept as a voidFunc, but upFailed casts it and
// calls it with one int, so an installed handler has to accept that argument.
static HOST_PRIVATE voidFunc errorHandler;

// ---- Handles and failures ------------------------------------------------------------
bool plausibleHandle(const void *h) {
  // A handle is a 32-bit value in a pointer-sized argument. Set high bits rule it out here, before
  // handleOop turns it into an oop.
  if (uintptr_t(h) >> 32) return false;
  oop o = handleOop(h);
  // An immediate carries its value in itself, so there is no object to examine.
  if (oopIsImm(o)) return true;
  // The order matters: probablyObj runs only on a value that couldBeObj has let through. The
  // answer stays a likelihood, which is why later code still tests classes and sizes before it
  // relies on them.
  return couldBeObj(o) && probablyObj(o);
}

// True means that the caller must return at once with its empty answer. The code is left in the
// calling thread's own qvErrorCode, so the Smalltalk thread's last error is not disturbed.
bool refusedOffThread() {
  if (onSmalltalkThread()) return false;
  qvErrorCode = QVerrorWrongThread;
  return true;
}

// A hook that may be null. refuseEndingOffThread runs it just before it ends the calling thread.
HOST_PRIVATE void (*leaveCallOffThread)() = nullptr;

// Does not return: pthread_exit ends the calling thread. upFailed and UPreturnHandle count on
// this, as what follows their thread test must run on the Smalltalk thread only.
void refuseEndingOffThread() {
  qvErrorCode = QVerrorWrongThread;
  static std::atomic<bool> reported{false};
  // exchange answers the former value, so when several threads arrive together just one of them
  // sees false and prints; later calls are silent.
  if (!reported.exchange(true))
    fprintf(stderr, "A user primitive's ending was called on a thread other than the Smalltalk thread: refused.\n");
  // The hook is read once into a local, so that the pointer tested is the pointer called.
  if (auto leave = leaveCallOffThread) leave();
  pthread_exit(nullptr);
}

// The table is indexed by the numeric value of the QVerrorCodeID, so it has to follow the order of
// that enum: value 3 gives -4, value 9 gives -18. Through the unsigned cast a negative value
// becomes a huge one, and like anything past the eleven entries it gives 0.
int upCodeOf(QVerrorCodeID e) {
  static const int codes[] = {0, -1, -3, -4, -7, -10, -16, 0, 0, -18, -19};
  return unsigned(e) < sizeof codes / sizeof codes[0] ? codes[e] : 0;
}

// The thread test comes first, so that neither the handler nor the failure runs on a foreign
// thread. The handler then sees the UP number, not the QVerrorCodeID, and it is passed over for a
// store failure.
void upFailed(QVerrorCodeID e) {
  if (!onSmalltalkThread()) refuseEndingOffThread();
  int code = upCodeOf(e);
  if (e != QVerrorStoreFailure && errorHandler) reinterpret_cast<void (*)(int)>(errorHandler)(code);
  UPFailPrimitive(code);
}

// On false the slot keeps its old value. The check looks at the target and the value but not at
// the slot, so the caller must have brought the slot into range already.
bool storeChecked(oop target, q32 slot, oop value) {
  if (!tryStoreCheck(target, value)) return false;
  objSetSlotNoCheck(target, slot, value);
  return true;
}

extern "C" {

int qvCouldBeOop(QVoop h) { return plausibleHandle(h); }
QVerrorCodeID qvGetErrorCode(void) { return qvErrorCode; }

// Answers the handler that was there before, so that a caller can put it back later; null removes
// the handler.
voidFunc UPinstallErrorHandler(voidFunc eh) {
  voidFunc old = errorHandler;
  errorHandler = eh;
  return old;
}
void UPfail(int code) { UPFailPrimitive(code); }
void qvFail(int code) { UPFailPrimitive(code); }


// ---- Constants ------------------------------------------------------------------------
// The registry moves when it grows or memory is compacted, both on the
// Smalltalk thread: another thread's read of it is refused as its
// allocations are (and an object it got could move under it anyway).
#define REGISTRY_GETTER(name, slot) \
  QVoop name(void) { return refusedOffThread() ? nullptr : oopHandle(sysOop(slot)); }
// Each use expands to one exported function without arguments. It reads the registry anew at every
// call instead of keeping an oop, so it follows objects and a registry that have moved.
REGISTRY_GETTER(qvNil, nilOopX)
REGISTRY_GETTER(qvTrue, trueOopX)
REGISTRY_GETTER(qvFalse, falseOopX)
REGISTRY_GETTER(qvSmallIntegerClass, smallIntegerClassX)
REGISTRY_GETTER(qvCharacterClass, characterClassX)
REGISTRY_GETTER(qvFloatClass, floatClassX)
REGISTRY_GETTER(qvPointClass, pointClassX)
REGISTRY_GETTER(qvArrayClass, arrayClassX)
REGISTRY_GETTER(qvSemaphoreClass, semaphoreClassX)
REGISTRY_GETTER(qvByteStringClass, byteStringClassX)
REGISTRY_GETTER(qvLargePositiveIntegerClass, largePositiveIntegerClassX)
REGISTRY_GETTER(qvByteArrayClass, byteArrayClassX)
REGISTRY_GETTER(qvLargeNegativeIntegerClass, largeNegativeIntegerClassX)
REGISTRY_GETTER(qvTwoByteStringClass, twoByteStringClassX)
REGISTRY_GETTER(qvTwoByteSymbolClass, twoByteSymbolClassX)
REGISTRY_GETTER(qvDoubleClass, doubleClassX)
#undef REGISTRY_GETTER
upHandle UPnil(void) { return qvNil(); }

}  // extern "C"

// ---- Object shapes ---------------------------------------------------------------------
namespace {

// The named count N of [o]'s class (0 for an immediate or an unreadable class).
q32 namedCount(oop o) {
  if (!oopIsObj(o)) return 0;
  oop cls = objClass(o);
  // The object was only found probable, so its class word is distrusted too: it has to be an
  // object with a readable format before the field count is taken from it.
  return oopIsObj(cls) && classFormatIsReadable(cls) ? classFixedFields(cls) : 0;
}

// An exact class match answers at once. Otherwise the class may still stand for the well-known
// one, which basicAccessClass decides separately for reading and for writing.
bool isClassOrAccessClass(oop o, int wellKnown, bool write) {
  if (!oopIsObj(o)) return false;
  oop cls = objClass(o), known = sysOop(wellKnown);
  return cls == known || (oopIsObj(cls) && basicAccessClass(cls, write) == known);
}
bool byteLike(oop o) { return oopIsObj(o) && !objHasPtrs(o); }
bool stringLike(oop o, bool write) { return byteLike(o) && isClassOrAccessClass(o, byteStringClassX, write); }
bool arrayLike(oop o, bool write) { return oopIsObj(o) && objHasPtrs(o) && isClassOrAccessClass(o, arrayClassX, write); }
bool pointerObj(oop o) { return oopIsObj(o) && objHasPtrs(o); }
bool classIs(oop o, int wellKnown) { return oopIsObj(o) && objClass(o) == sysOop(wellKnown); }
// The size test guards the four bytes that bodyValue will read; the exact class comparison saves
// the isKindOf call for plain Floats. doubleLike does the same with eight bytes.
bool floatLike(oop o) { return oopIsObj(o) && objDataSize(o) >= 4 && (classIs(o, floatClassX) || isKindOf(o, sysOop(floatClassX))); }
bool doubleLike(oop o) { return oopIsObj(o) && objDataSize(o) >= 8 && (classIs(o, doubleClassX) || isKindOf(o, sysOop(doubleClassX))); }

// memcpy reads the value at any alignment and without aliasing trouble. Nothing is checked here:
// the caller must know that the body holds sizeof(T) bytes from byteOffset on.
template <class T> T bodyValue(oop o, q32 byteOffset = 0) {
  T x;
  memcpy(&x, objBytePtr(o) + byteOffset, sizeof x);
  return x;
}

}  // namespace

// ---- Conversions -------------------------------------------------------------------------
namespace {

// True and false are recognised by identity with the two registry objects. As in the other
// conversions below, [out] is left alone when the answer is an error.
QVerrorCodeID toCbool(oop o, QVbool &out) {
  if (o == trueOop()) out = QVTRUE;
  else if (o == falseOop()) out = QVFALSE;
  else return QVerrorWrongClass;
  return QVerrorNone;
}
QVerrorCodeID toCint(oop o, QVint &out) {
  if (!oopIsInt(o)) return QVerrorWrongClass;
  out = oopIntVal(o);
  return QVerrorNone;
}
QVerrorCodeID toCchar(oop o, QVchar &out) {
  if (!oopIsChar(o)) return QVerrorWrongClass;
  // Characters above 255 lose their high bits: 0x141 comes out as 0x41.
  out = QVchar(oopCharVal(o) & 0xFF);
  return QVerrorNone;
}
QVerrorCodeID toCfloat(oop o, QVfloat &out) {
  if (!floatLike(o)) return QVerrorWrongClass;
  out = bodyValue<QVfloat>(o);
  return QVerrorNone;
}
QVerrorCodeID toCdouble(oop o, QVdouble &out) {
  if (!doubleLike(o)) return QVerrorWrongClass;
  out = bodyValue<QVdouble>(o);
  return QVerrorNone;
}

// Takes a longlong so that an argument of any narrower C integer type is widened without loss
// before the range test. A value that does not fit a SmallInteger is refused with QVerrorCrange;
// no large integer is made for it.
QVerrorCodeID fromCint(longlong v, oop &out) {
  if (!fitsSmallInt(v)) return QVerrorCrange;
  out = oopFromInt(oopInt(v));
  return QVerrorNone;
}
// A new immutable Float or Double holding [x].
template <class T> QVerrorCodeID newFloatObject(int classX, T x, oop &out) {
  // Asked just once: unlike the allocations that go through allocGrowing, this one does not grow
  // old space when there is no room.
  oop o = allocSmallObjInline(sysOop(classX), sizeof x, isImmutableBit, 1);
  if (o == nonOop) return QVerrorAllocationFailed;
  // The object is born immutable, so its body is filled directly through the byte pointer, before
  // anyone else has the oop.
  memcpy(objBytePtr(o), &x, sizeof x);
  out = o;
  return QVerrorNone;
}
QVerrorCodeID fromCfloat(QVfloat x, oop &out) { return newFloatObject(floatClassX, x, out); }
QVerrorCodeID fromCdouble(QVdouble x, oop &out) { return newFloatObject(doubleClassX, x, out); }

// The qv form of a Smalltalk-to-C conversion.
template <class T> QVoop qvToC(QVoop h, T *p, QVerrorCodeID (*core)(oop, T &)) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  // The core fills a local first, so *p keeps its old content when the conversion fails.
  T v;
  if (QVerrorCodeID e = core(handleOop(h), v)) return qvFailed(e);
  *p = v;
  return h;
}
// The UP form has no out pointer: the value is the answer itself, and an error has no way out but
// upCheck. The handle test is left to upArg.
template <class T> T upToC(upHandle h, QVerrorCodeID (*core)(oop, T &)) {
  T v{};
  upCheck(core(upArg(h), v));
  return v;
}
}  // namespace

extern "C" {

QVoop qvQVToCbool(QVoop h, QVbool *p) { return qvToC(h, p, toCbool); }
QVoop qvQVToCint(QVoop h, QVint *p) { return qvToC(h, p, toCint); }
QVoop qvQVToCchar(QVoop h, QVchar *p) { return qvToC(h, p, toCchar); }
QVoop qvQVToCfloat(QVoop h, QVfloat *p) { return qvToC(h, p, toCfloat); }
QVoop qvQVToCdouble(QVoop h, QVdouble *p) { return qvToC(h, p, toCdouble); }
upBool UPSTtoCbool(upHandle h) { return upBool(upToC<QVbool>(h, toCbool)); }
upInt UPSTtoCint(upHandle h) { return upToC<QVint>(h, toCint); }
upChar UPSTtoCchar(upHandle h) { return upToC<QVchar>(h, toCchar); }
upFloat UPSTtoCfloat(upHandle h) { return upToC<QVfloat>(h, toCfloat); }
upDouble UPSTtoCdouble(upHandle h) { return upToC<QVdouble>(h, toCdouble); }

// Conversions to objects make objects: refused off the Smalltalk thread,
// the immediate ones too, so that the rule has no exceptions to learn.
QVoop qvCtoQVbool(QVbool b) {
  if (refusedOffThread()) return nullptr;
  return oopHandle(b ? trueOop() : falseOop());
}
QVoop qvCtoQVchar(QVchar c) {
  if (refusedOffThread()) return nullptr;
  // If QVchar is signed, the byte 0xE9 arrives as -23; the q8 cast makes it 233 again before it
  // becomes a character.
  return oopHandle(oopFromChar(q8(c)));
}
QVoop qvCtoQVint(QVint v) {
  if (refusedOffThread()) return nullptr;
  oop o = 0;
  QVerrorCodeID e = fromCint(v, o);
  return e ? qvFailed(e) : oopHandle(o);
}
QVoop qvCtoQVfloat(QVfloat x) {
  if (refusedOffThread()) return nullptr;
  oop o = 0;
  QVerrorCodeID e = fromCfloat(x, o);
  return e ? qvFailed(e) : oopHandle(o);
}
QVoop qvCtoQVdouble(QVdouble x) {
  if (refusedOffThread()) return nullptr;
  oop o = 0;
  QVerrorCodeID e = fromCdouble(x, o);
  return e ? qvFailed(e) : oopHandle(o);
}
// Any nonzero C value counts as true. There is nothing that can fail after the thread test, so the
// bool and char forms can share the qv functions.
upHandle UPCtoSTbool(upBool b) { return qvCtoQVbool(b ? QVTRUE : QVFALSE); }
upHandle UPCtoSTchar(upChar c) { return qvCtoQVchar(c); }
// Not a call of qvCtoQVint, because a value out of range has to go through upCheck and not through
// qvFailed. Off the Smalltalk thread it answers a null handle, just as the qv form does. The float
// and double forms follow the same pattern.
upHandle UPCtoSTint(upInt v) {
  if (refusedOffThread()) return nullptr;
  oop o = 0;
  upCheck(fromCint(v, o));
  return oopHandle(o);
}
upHandle UPCtoSTfloat(upFloat x) {
  if (refusedOffThread()) return nullptr;
  oop o = 0;
  upCheck(fromCfloat(x, o));
  return oopHandle(o);
}
upHandle UPCtoSTdouble(upDouble x) {
  if (refusedOffThread()) return nullptr;
  oop o = 0;
  upCheck(fromCdouble(x, o));
  return oopHandle(o);
}

}  // extern "C"

// ---- Allocation ------------------------------------------------------------------------------
namespace {

// No element count whose byte size passes 32 bits reaches an allocator.
constexpr longlong maxSlotCount = 1 << 30;

// Makes an object of about [bytes] with [make]; when that finds no room,
// old space grows for it (with room to spare for the next ones, else just
// enough) and [make] runs again.  The C side may not collect: its handles
// would move under it.
template <class Make> oop allocGrowing(ulonglong bytes, Make make) {
  oop o = make();
  if (o != nonOop) return o;
  // For 1000000 bytes the first request is 1000000 + 64 + 16777216 = 17777280 bytes; if the limit
  // forbids that, the second asks for 1000064.
  constexpr ulonglong spare = 16 << 20, header = 64;
  if (!growOldSpaceWithinLimit(bytes + header + spare) && !growOldSpaceWithinLimit(bytes + header)) return nonOop;
  // This second try may fail as well, so callers must still compare the answer with nonOop.
  return make();
}

// A count of 0 is valid and gives an empty object, for which the memset does nothing. The count
// comes from a QVint in the callers here, so there is no upper limit to test.
QVerrorCodeID allocBytes(int classX, q8 fill, longlong n, oop &out) {
  if (n < 0) return QVerrorCrange;
  // The class is looked up inside the lambda, so the second try after growth fetches it from the
  // registry again.
  oop o = allocGrowing(ulonglong(n), [&] { return allocVSObj(sysOop(classX), q32(n)); });
  if (o == nonOop) return QVerrorAllocationFailed;
  memset(objBytePtr(o), fill, size_t(n));
  out = o;
  return QVerrorNone;
}

// [fillOk] is false for an implausible fill handle.
QVerrorCodeID allocArray(oop fill, bool fillOk, longlong n, oop &out) {
  // Slots take 4 bytes: a count of 1 << 30 would need 4294967296 bytes, one more than 32 bits can
  // express, while the largest count let through needs 4294967292.
  if (n < 0 || n >= maxSlotCount) return QVerrorCrange;
  // The count is judged before the fill, so a call with both wrong reports QVerrorCrange. The fill
  // must be plausible even when n is 0 and it is stored nowhere.
  if (!fillOk) return QVerrorNonOop;
  oop a = allocGrowing(4 * ulonglong(n), [&] { return allocVSObj(sysOop(arrayClassX), q32(n)); });
  if (a == nonOop) return QVerrorAllocationFailed;
  if (n > 0) {
    // The store check depends on the target and the value, not on the slot. Passing it once for
    // slot 0 therefore covers the unchecked stores of the same fill into the same array below.
    if (!storeChecked(a, 0, fill)) return QVerrorStoreFailure;
    for (q32 i = 1; i < q32(n); ++i) objSetSlotNoCheck(a, i, fill);
  }
  out = a;
  return QVerrorNone;
}

QVerrorCodeID allocFixed(oop cls, oop &out) {
  // allocFSObj is reserved for classes that classType numbers 1, as allocVSObj in allocVariable is
  // for those numbered 2. Each sort is refused by the other function.
  if (classType(cls) != 1) return QVerrorWrongClass;
  // The byte count serves only to size the growth of old space; allocFSObj works from the class
  // alone.
  oop o = allocGrowing(4 * classFixedFields(cls), [&] { return allocFSObj(cls); });
  if (o == nonOop) return QVerrorAllocationFailed;
  out = o;
  return QVerrorNone;
}

QVerrorCodeID allocVariable(oop cls, longlong n, bool fixedSpace, oop &out) {
  if (classType(cls) != 2) return QVerrorWrongClass;
  if (n < 0) return QVerrorCrange;
  // The limit applies to byte classes too, and passing it counts as a failed allocation, whereas
  // allocArray calls the same count a range error.
  if (n >= maxSlotCount) return QVerrorAllocationFailed;
  // A class with pointers, 3 named fields and n = 10 needs 4 * (3 + 10) = 52 bytes; a byte class
  // with n = 10 needs 10.
  ulonglong bytes = classHasPtrs(cls) ? 4 * (classFixedFields(cls) + ulonglong(n)) : ulonglong(n);
  // Fixed space gets a single try, since growing old space would not make room there.
  oop o = fixedSpace ? allocVSObjInFixedSpace(cls, q32(n))
                     : allocGrowing(bytes, [&] { return allocVSObj(cls, q32(n)); });
  if (o == nonOop) return QVerrorAllocationFailed;
  out = o;
  return QVerrorNone;
}

// [o] counts only when [e] is zero, so callers may pass whatever their variable holds after a
// failure.
QVoop qvAnswer(QVerrorCodeID e, oop o) { return e ? qvFailed(e) : oopHandle(o); }
upHandle upAnswer(QVerrorCodeID e, oop o) {
  upCheck(e);
  return oopHandle(o);
}
// An answer made by [core], which stores the object it made into its argument.
template <class Core> QVoop qvMade(Core core) {
  // The thread is tested before the core runs, so no allocator is entered from a foreign thread.
  if (refusedOffThread()) return nullptr;
  oop o = 0;
  // The core must have finished before [o] is passed on. In qvAnswer(core(o), o) the arguments
  // have no fixed order, and [o] could be copied while it is still 0. The same split into two
  // statements recurs in the wrappers below.
  QVerrorCodeID e = core(o);
  return qvAnswer(e, o);
}
template <class Core> upHandle upMade(Core core) {
  // A foreign thread gets a null handle back here; its primitive call is not ended.
  if (refusedOffThread()) return nullptr;
  oop o = 0;
  QVerrorCodeID e = core(o);
  return upAnswer(e, o);
}

}  // namespace

extern "C" {

QVoop qvAllocString(QVchar c, QVint n) {
  return qvMade([&](oop &o) { return allocBytes(byteStringClassX, q8(c), n, o); });
}
QVoop qvAllocByteArray(QVbyte b, QVint n) {
  return qvMade([&](oop &o) { return allocBytes(byteArrayClassX, b, n, o); });
}
QVoop qvAllocArray(QVoop fill, QVint n) {
  // The plausibility is handed on as a flag instead of being tested here, so that allocArray can
  // judge the count first.
  return qvMade([&](oop &o) { return allocArray(handleOop(fill), plausibleHandle(fill), n, o); });
}
QVoop qvAllocFsObject(QVoop cls) {
  // This test precedes the thread test in qvMade, so a bad class handle reports QVerrorNonOop on
  // any thread.
  if (!plausibleHandle(cls)) return qvFailed(QVerrorNonOop);
  return qvMade([&](oop &o) { return allocFixed(handleOop(cls), o); });
}
QVoop qvAllocVsObject(QVoop cls, QVint n) {
  if (!plausibleHandle(cls)) return qvFailed(QVerrorNonOop);
  return qvMade([&](oop &o) { return allocVariable(handleOop(cls), n, false, o); });
}
QVoop qvAllocVsObjectInFixedSpace(QVoop cls, QVint n) {
  if (!plausibleHandle(cls)) return qvFailed(QVerrorNonOop);
  return qvMade([&](oop &o) { return allocVariable(handleOop(cls), n, true, o); });
}

upHandle UPallocString(upChar c, upInt n) {
  return upMade([&](oop &o) { return allocBytes(byteStringClassX, q8(c), n, o); });
}
upHandle UPallocByteArray(upByte b, upInt n) {
  return upMade([&](oop &o) { return allocBytes(byteArrayClassX, b, n, o); });
}
upHandle UPallocArray(upHandle fill, upInt n) {
  // With _upKeyInc at zero the fill is taken as it comes.
  return upMade([&](oop &o) { return allocArray(handleOop(fill), _upKeyInc == 0 || plausibleHandle(fill), n, o); });
}
upHandle UPallocFsObject(upHandle cls) {
  // upArg sits inside the lambda, so the handle is looked at only after upMade has passed the
  // thread test. This is the reverse of the order in qvAllocFsObject.
  return upMade([&](oop &o) { return allocFixed(upArg(cls), o); });
}
upHandle UPallocVsObject(upHandle cls, upInt n) {
  return upMade([&](oop &o) { return allocVariable(upArg(cls), n, false, o); });
}

}  // extern "C"

// ---- Bulk copies --------------------------------------------------------------------------------
namespace {

// Strings and arrays come in a read and a write kind because the access class of their class may
// differ between the two. Byte copies look only for a body without pointers, so one kind does for
// both directions.
enum class Receiver { stringRead, stringWrite, bytes, arrayRead, arrayWrite };

bool receiverFits(oop o, Receiver kind) {
  switch (kind) {
  case Receiver::stringRead: return stringLike(o, false);
  case Receiver::stringWrite: return stringLike(o, true);
  case Receiver::bytes: return byteLike(o);
  case Receiver::arrayRead: return arrayLike(o, false);
  case Receiver::arrayWrite: return arrayLike(o, true);
  }
  return false;
}

// The run of a byte copy: [count] bytes from byte offset [first].  A
// negative [aCount] copies nothing.
QVerrorCodeID byteRun(oop o, QVint aCount, QVint startingAt, q32 &first, QVint &count) {
  q32 size = objDataSize(o);
  first = 0, count = 0;
  // An empty object answers success with nothing copied, whatever startingAt is.
  if (size == 0) return QVerrorNone;
  // The start must lie on an existing byte: with size 10, startingAt 10 is the last one accepted
  // and 11 is refused.
  if (startingAt < 1 || q32(startingAt) > size) return QVerrorCrange;
  first = q32(startingAt) - 1;
  longlong n = longlong(size) - first;
  // With size 10, startingAt 4 and aCount 20, first is 3 and 7 bytes remain, so count is 7. A
  // request past the end is shortened, not refused.
  count = QVint(aCount < 0 ? 0 : aCount < n ? aCount : n);
  return QVerrorNone;
}

// The run of an element copy: [count] slots from slot [first], after the
// named slots.  A negative [aCount] copies nothing and is reported as it is.
QVerrorCodeID elementRun(oop o, QVint aCount, QVint startingAt, q32 &first, QVint &count) {
  q32 slots = objOopDataSlots(o);
  first = 0, count = 0;
  if (slots == 0) return QVerrorNone;
  if (startingAt < 1) return QVerrorCrange;
  // Computed in 64 bits, so that a large startingAt plus the named slots cannot overflow.
  longlong f = longlong(namedCount(o)) + startingAt - 1;
  // A start just behind the last slot is accepted here, unlike in byteRun. With 2 named slots out
  // of 5, startingAt 4 gives f = 5 and an empty run, while startingAt 5 gives 6 and is refused.
  if (f > slots) return QVerrorCrange;
  first = q32(f);
  longlong n = slots - f;
  // With the same object, startingAt 2 and aCount 10, f is 3 and 2 slots remain, so count is 2. A
  // negative aCount is below any n and comes through unchanged; the copy loops then do not run.
  count = QVint(aCount < n ? aCount : n);
  return QVerrorNone;
}

QVerrorCodeID checkCopy(const void *h, bool testHandle, Receiver kind, oop &o) {
  // With testHandle false the handle goes straight to the shape test, which reads the object it
  // names.
  if (testHandle && !plausibleHandle(h)) return QVerrorNonOop;
  o = handleOop(h);
  return receiverFits(o, kind) ? QVerrorNone : QVerrorWrongClass;
}

// Bytes between an object and C memory; [toC] picks the direction.  A
// write into an immutable object is refused; one into a String lent the
// bit (objLend) ends the loan, whose hint would not see the new bytes.
QVerrorCodeID copyBytes(const void *h, bool testHandle, Receiver kind, void *cArray, bool toC, QVint aCount,
                        QVint startingAt, QVint &copied) {
  oop o;
  q32 first;
  if (QVerrorCodeID e = checkCopy(h, testHandle, kind, o)) return e;
  if (QVerrorCodeID e = byteRun(o, aCount, startingAt, first, copied)) return e;
  // With an empty run neither body nor cArray is touched, and even an immutable receiver answers
  // success.
  if (copied > 0) {
    q8 *body = objBytePtr(o) + first;
    if (toC) memcpy(cArray, body, size_t(copied));
    else if (objIsImmutable(o)) return QVerrorImmutable;
    else memcpy(body, cArray, size_t(copied));
  }
  return QVerrorNone;
}

// Elements of an array-like object to C: ints or floats.
template <class T> QVerrorCodeID copyElementsToC(const void *h, bool testHandle, T *cArray, QVint aCount,
                                                 QVint startingAt, QVint &copied) {
  oop o;
  q32 first;
  if (QVerrorCodeID e = checkCopy(h, testHandle, Receiver::arrayRead, o)) return e;
  if (QVerrorCodeID e = elementRun(o, aCount, startingAt, first, copied)) return e;
  for (QVint i = 0; i < copied; ++i) {
    oop element = objSlot(o, first + q32(i));
    QVerrorCodeID e;
    // The branch is chosen at compile time by the C element type. The other one is discarded,
    // which is needed because toCint and toCfloat take references to different types.
    if constexpr (std::is_integral_v<T>) e = toCint(element, cArray[i]);
    else e = toCfloat(element, cArray[i]);
    // Elements converted before the failing one are already in cArray. The caller is not told how
    // many, as the wrappers give out no length on an error.
    if (e) return e;
  }
  return QVerrorNone;
}

// Elements from C into an array-like object; stops at the first element
// that cannot be made or stored.
template <class T> QVerrorCodeID copyElementsFromC(const void *h, bool testHandle, const T *cArray, QVint aCount,
                                                   QVint startingAt, QVint &copied) {
  oop o;
  q32 first;
  if (QVerrorCodeID e = checkCopy(h, testHandle, Receiver::arrayWrite, o)) return e;
  if (QVerrorCodeID e = elementRun(o, aCount, startingAt, first, copied)) return e;
  // One test before the loop serves for all elements. An empty or negative run stores nothing and
  // so is not refused.
  if (copied > 0 && objIsImmutable(o)) return QVerrorImmutable;
  // Asked once per object: for an unguarded receiver such as a plain Array the loop then skips
  // trustedStoreRefused for each element.
  bool guarded = trustedElementsGuarded(o);
  for (QVint i = 0; i < copied; ++i) {
    oop element = 0;
    QVerrorCodeID e;
    // Integers become immediates and can fail only by range. Each float becomes a new Float
    // object, so a long run can fail for want of room midway.
    if constexpr (std::is_integral_v<T>) e = fromCint(cArray[i], element);
    else e = fromCfloat(cArray[i], element);
    if (e) return e;
    if (guarded && trustedStoreRefused(o, first + q32(i), element)) return QVerrorWrongClass;
    // Elements stored in earlier rounds stay in the array when a later one is refused; nothing is
    // rolled back.
    if (!storeChecked(o, first + q32(i), element)) return QVerrorStoreFailure;
  }
  return QVerrorNone;
}

QVoop qvCopied(QVerrorCodeID e, QVoop h, QVint copied, QVint *pLength) {
  if (e) return qvFailed(e);
  // The length is optional: a null pLength is skipped, and after an error the caller's variable
  // keeps its value.
  if (pLength) *pLength = copied;
  return h;
}
upInt upCopied(QVerrorCodeID e, QVint copied) {
  upCheck(e);
  return copied;
}
bool upTests() { return _upKeyInc != 0; }

}  // namespace

extern "C" {

QVoop qvCopyQVtoCstring(QVoop h, QVchar *c, QVint n, QVint at, QVint *len) {
  QVint k = 0;
  QVerrorCodeID e = copyBytes(h, true, Receiver::stringRead, c, true, n, at, k);
  return qvCopied(e, h, k, len);
}
QVoop qvCopyQVtoCbytes(QVoop h, QVbyte *c, QVint n, QVint at, QVint *len) {
  QVint k = 0;
  QVerrorCodeID e = copyBytes(h, true, Receiver::bytes, c, true, n, at, k);
  return qvCopied(e, h, k, len);
}
QVoop qvCopyCtoQVstring(QVoop h, const QVchar *c, QVint n, QVint at, QVint *len) {
  if (refusedOffThread()) return nullptr;
  QVint k = 0;
  // copyBytes has one untyped pointer for both directions, hence the cast. With toC false that
  // memory is only read, so the constness of [c] is respected.
  QVerrorCodeID e = copyBytes(h, true, Receiver::stringWrite, const_cast<QVchar *>(c), false, n, at, k);
  return qvCopied(e, h, k, len);
}
QVoop qvCopyCtoQVbytes(QVoop h, const QVbyte *c, QVint n, QVint at, QVint *len) {
  if (refusedOffThread()) return nullptr;
  QVint k = 0;
  QVerrorCodeID e = copyBytes(h, true, Receiver::bytes, const_cast<QVbyte *>(c), false, n, at, k);
  return qvCopied(e, h, k, len);
}
QVoop qvCopyQVtoCintArray(QVoop h, QVint *c, QVint n, QVint at, QVint *len) {
  QVint k = 0;
  // The element type is deduced from [c], so the pointer type alone decides between the integer
  // and the float conversion.
  QVerrorCodeID e = copyElementsToC(h, true, c, n, at, k);
  return qvCopied(e, h, k, len);
}
QVoop qvCopyQVtoCfloatArray(QVoop h, QVfloat *c, QVint n, QVint at, QVint *len) {
  QVint k = 0;
  QVerrorCodeID e = copyElementsToC(h, true, c, n, at, k);
  return qvCopied(e, h, k, len);
}
QVoop qvCopyCtoQVintArray(QVoop h, const QVint *c, QVint n, QVint at, QVint *len) {
  if (refusedOffThread()) return nullptr;
  QVint k = 0;
  QVerrorCodeID e = copyElementsFromC(h, true, c, n, at, k);
  return qvCopied(e, h, k, len);
}
QVoop qvCopyCtoQVfloatArray(QVoop h, const QVfloat *c, QVint n, QVint at, QVint *len) {
  if (refusedOffThread()) return nullptr;
  QVint k = 0;
  QVerrorCodeID e = copyElementsFromC(h, true, c, n, at, k);
  return qvCopied(e, h, k, len);
}

upInt UPcopySTtoCstring(upHandle h, upChar *c, upInt n, upInt at) {
  QVint k = 0;
  QVerrorCodeID e = copyBytes(h, upTests(), Receiver::stringRead, c, true, n, at, k);
  return upCopied(e, k);
}
upInt UPcopySTtoCbytes(upHandle h, upByte *c, upInt n, upInt at) {
  QVint k = 0;
  QVerrorCodeID e = copyBytes(h, upTests(), Receiver::bytes, c, true, n, at, k);
  return upCopied(e, k);
}
upInt UPcopyCtoSTstring(upHandle h, const upChar *c, upInt n, upInt at) {
  // Off the Smalltalk thread the answer is 0 without ending the primitive. As 0 is also the count
  // of an empty copy, the reason is to be found in qvErrorCode.
  if (refusedOffThread()) return 0;
  QVint k = 0;
  QVerrorCodeID e = copyBytes(h, upTests(), Receiver::stringWrite, const_cast<upChar *>(c), false, n, at, k);
  return upCopied(e, k);
}
upInt UPcopyCtoSTbytes(upHandle h, const upByte *c, upInt n, upInt at) {
  if (refusedOffThread()) return 0;
  QVint k = 0;
  QVerrorCodeID e = copyBytes(h, upTests(), Receiver::bytes, const_cast<upByte *>(c), false, n, at, k);
  return upCopied(e, k);
}
upInt UPcopySTtoCintArray(upHandle h, upInt *c, upInt n, upInt at) {
  QVint k = 0;
  QVerrorCodeID e = copyElementsToC(h, upTests(), c, n, at, k);
  return upCopied(e, k);
}
upInt UPcopySTtoCfloatArray(upHandle h, upFloat *c, upInt n, upInt at) {
  QVint k = 0;
  QVerrorCodeID e = copyElementsToC(h, upTests(), c, n, at, k);
  return upCopied(e, k);
}
upInt UPcopyCtoSTintArray(upHandle h, const upInt *c, upInt n, upInt at) {
  if (refusedOffThread()) return 0;
  QVint k = 0;
  QVerrorCodeID e = copyElementsFromC(h, upTests(), c, n, at, k);
  return upCopied(e, k);
}
upInt UPcopyCtoSTfloatArray(upHandle h, const upFloat *c, upInt n, upInt at) {
  if (refusedOffThread()) return 0;
  QVint k = 0;
  QVerrorCodeID e = copyElementsFromC(h, upTests(), c, n, at, k);
  return upCopied(e, k);
}

}  // extern "C"

// ---- Single slots ------------------------------------------------------------------------------
namespace {

// Slot of indexed element [index] (1-based) of a pointer object.
QVerrorCodeID indexedSlot(oop o, QVint index, q32 &slot) {
  if (index < 1) return QVerrorCrange;
  // With 2 named slots, index 3 gives slot 2 + 3 - 1 = 4, so the object needs at least 5 slots.
  // The 64-bit sum keeps a large index from wrapping round to a valid slot.
  longlong s = longlong(namedCount(o)) + index - 1;
  // An index beyond the end has its own code, distinct from the QVerrorCrange of an index below 1.
  // The named and byte forms make the same distinction.
  if (s >= objOopDataSlots(o)) return QVerrorObjectTooSmall;
  slot = q32(s);
  return QVerrorNone;
}
QVerrorCodeID namedSlot(oop o, QVint index, q32 &slot) {
  if (index < 1) return QVerrorCrange;
  // Both limits are needed: the first count comes from the class, the second from the object's own
  // body, and a body shorter than its class promises must not be read past its end.
  if (q32(index) > namedCount(o) || q32(index) > objOopDataSlots(o)) return QVerrorObjectTooSmall;
  slot = q32(index) - 1;
  return QVerrorNone;
}
QVerrorCodeID byteIndex(oop o, QVint index, q32 &at) {
  if (index < 1) return QVerrorCrange;
  if (q32(index) > objDataSize(o)) return QVerrorObjectTooSmall;
  at = q32(index) - 1;
  return QVerrorNone;
}

enum class Slots { indexed, named };
QVerrorCodeID slotOf(oop o, Slots which, QVint index, q32 &slot) {
  // Immediates and byte objects are turned away first, since the slot arithmetic that follows
  // makes sense only for a body of oops.
  if (!pointerObj(o)) return QVerrorWrongClass;
  return which == Slots::indexed ? indexedSlot(o, index, slot) : namedSlot(o, index, slot);
}

QVerrorCodeID slotAt(oop o, Slots which, QVint index, oop &out) {
  q32 slot;
  if (QVerrorCodeID e = slotOf(o, which, index, slot)) return e;
  out = objSlot(o, slot);
  return QVerrorNone;
}
// A slot whose store the engine refuses (a class's format, a block's
// method, a context's pc that would leave its stack behind, ...) is of the
// wrong kind for C as for Smalltalk.  Of an object's indexed elements only
// those of a kind whose elements are guarded (a method dictionary's) refuse
// a store, which an Array answers at one format read.  The context of a
// live frame keeps its fields in the frame, where only the context
// primitives reach: its body takes no store from C.
QVerrorCodeID storableSlot(oop o, Slots which, q32 slot, oop value) {
  if (objIsHybridContext(o)) return QVerrorWrongClass;
  if (which == Slots::indexed) return trustedElementStoreRefused(o, slot, value) ? QVerrorWrongClass : QVerrorNone;
  // contextStoreFault takes the value before the slot, trustedStoreRefused the slot before the
  // value; keep them apart when editing. Only named slots get this far.
  if (isContextShaped(o) && contextStoreFault(o, value, slot)) return QVerrorWrongClass;
  return trustedStoreRefused(o, slot, value) ? QVerrorWrongClass : QVerrorNone;
}

QVerrorCodeID slotAtPut(oop o, Slots which, QVint index, oop value) {
  q32 slot;
  if (QVerrorCodeID e = slotOf(o, which, index, slot)) return e;
  // The slot is settled before this test, so a bad index outranks immutability in the reported
  // code. storableSlot comes next, and the store check last, in the same step as the store.
  if (objIsImmutable(o)) return QVerrorImmutable;
  if (QVerrorCodeID e = storableSlot(o, which, slot, value)) return e;
  return storeChecked(o, slot, value) ? QVerrorNone : QVerrorStoreFailure;
}
QVerrorCodeID byteAt(oop o, QVint index, QVbyte &out) {
  q32 at;
  if (!byteLike(o)) return QVerrorWrongClass;
  if (QVerrorCodeID e = byteIndex(o, index, at)) return e;
  out = objBytePtr(o)[at];
  return QVerrorNone;
}
QVerrorCodeID byteAtPut(oop o, QVint index, QVbyte value) {
  q32 at;
  if (!byteLike(o)) return QVerrorWrongClass;
  if (QVerrorCodeID e = byteIndex(o, index, at)) return e;
  if (objIsImmutable(o)) return QVerrorImmutable;  // and a lent bit goes back
  objBytePtr(o)[at] = value;
  return QVerrorNone;
}

// An element of an array-like object read as a C value.
template <class T> QVerrorCodeID elementAt(oop o, QVint index, T &out, QVerrorCodeID (*convert)(oop, T &)) {
  q32 slot;
  if (!arrayLike(o, false)) return QVerrorWrongClass;
  if (QVerrorCodeID e = indexedSlot(o, index, slot)) return e;
  return convert(objSlot(o, slot), out);
}
// Stricter than toCfloat: the class must be Float itself. An element of a Float subclass is
// therefore refused by qvFloatAt, although the array copy accepts it.
QVerrorCodeID exactFloat(oop o, QVfloat &out) {
  if (!classIs(o, floatClassX) || objDataSize(o) < 4) return QVerrorWrongClass;
  out = bodyValue<QVfloat>(o);
  return QVerrorNone;
}
QVerrorCodeID exactDouble(oop o, QVdouble &out) {
  if (!classIs(o, doubleClassX) || objDataSize(o) < 8) return QVerrorWrongClass;
  out = bodyValue<QVdouble>(o);
  return QVerrorNone;
}
QVerrorCodeID integerAtPut(oop o, QVint index, QVint v, oop &stored) {
  q32 slot;
  if (!arrayLike(o, true)) return QVerrorWrongClass;
  if (QVerrorCodeID e = indexedSlot(o, index, slot)) return e;
  // The value is converted before immutability is tested, so a number out of range reports
  // QVerrorCrange for an immutable array too.
  if (QVerrorCodeID e = fromCint(v, stored)) return e;
  if (objIsImmutable(o)) return QVerrorImmutable;
  if (QVerrorCodeID e = storableSlot(o, Slots::indexed, slot, stored)) return e;
  // No tryStoreCheck is needed: [stored] is an immediate integer and refers to no object.
  objSetSlotNoCheck(o, slot, stored);
  return QVerrorNone;
}
QVerrorCodeID floatAtPut(oop o, QVint index, QVfloat v, oop &stored) {
  q32 slot;
  if (!arrayLike(o, true)) return QVerrorWrongClass;
  if (QVerrorCodeID e = indexedSlot(o, index, slot)) return e;
  // The new Float is allocated ahead of the immutability test, so a lack of room is reported
  // first. Being a real object, it then needs storeChecked, where integerAtPut stores directly.
  if (QVerrorCodeID e = fromCfloat(v, stored)) return e;
  if (objIsImmutable(o)) return QVerrorImmutable;
  if (QVerrorCodeID e = storableSlot(o, Slots::indexed, slot, stored)) return e;
  return storeChecked(o, slot, stored) ? QVerrorNone : QVerrorStoreFailure;
}

QVerrorCodeID sizeOfIndexed(oop o, QVint &size) {
  if (!oopIsObj(o)) return QVerrorWrongClass;
  // A pointer object with 7 slots of which 2 are named answers 5. A byte object answers its size
  // in bytes.
  size = objHasPtrs(o) ? QVint(objOopDataSlots(o) - namedCount(o)) : QVint(objDataSize(o));
  return QVerrorNone;
}

// *p is written only on success, and without a null test: unlike the length of the copies, this
// pointer is not optional.
template <class T> QVoop qvOut(QVoop h, QVerrorCodeID e, T *p, T v) {
  if (e) return qvFailed(e);
  *p = v;
  return h;
}

}  // namespace

extern "C" {

void *qvOopDataPtr(QVoop h) {
  oop o = handleOop(h);
  // An immediate has no body to point to. Null is the whole answer in both cases; no error code is
  // set here.
  if (!plausibleHandle(h) || !oopIsObj(o)) return nullptr;
  objEndLoanOf(o);  // C may write through the address
  // A raw address does not follow the object, so it holds only as long as the object is not moved.
  return objBytePtr(o);
}
QVoop qvInstVarSize(QVoop h, QVint *p) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  *p = QVint(namedCount(handleOop(h)));
  return h;
}
QVoop qvIndexVarSize(QVoop h, QVint *p) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  QVint size = 0;
  QVerrorCodeID e = sizeOfIndexed(handleOop(h), size);
  return qvOut(h, e, p, size);
}
QVoop qvBasicAt(QVoop h, QVint index) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  oop v = 0;
  QVerrorCodeID e = slotAt(handleOop(h), Slots::indexed, index, v);
  return qvAnswer(e, v);
}
QVoop qvInstVarAt(QVoop h, QVint index) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  oop v = 0;
  QVerrorCodeID e = slotAt(handleOop(h), Slots::named, index, v);
  return qvAnswer(e, v);
}
QVoop qvByteAt(QVoop h, QVint index, QVbyte *p) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  QVbyte b = 0;
  QVerrorCodeID e = byteAt(handleOop(h), index, b);
  return qvOut(h, e, p, b);
}
QVoop qvIntegerAt(QVoop h, QVint index, QVint *p) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  QVint v = 0;
  QVerrorCodeID e = elementAt(handleOop(h), index, v, toCint);
  return qvOut(h, e, p, v);
}
QVoop qvFloatAt(QVoop h, QVint index, QVfloat *p) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  QVfloat v = 0;
  // exactFloat is the converter here, so besides the array's shape the element's exact class is
  // tested.
  QVerrorCodeID e = elementAt(handleOop(h), index, v, exactFloat);
  return qvOut(h, e, p, v);
}
QVoop qvDoubleAt(QVoop h, QVint index, QVdouble *p) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  QVdouble v = 0;
  QVerrorCodeID e = elementAt(handleOop(h), index, v, exactDouble);
  return qvOut(h, e, p, v);
}
QVoop qvBasicAtPut(QVoop h, QVint index, QVoop value) {
  if (refusedOffThread()) return nullptr;
  // Both handles are tested before anything is learned about the receiver, so a bad value handle
  // outranks a wrong class or index. upSlotAtPut orders this differently.
  if (!plausibleHandle(h) || !plausibleHandle(value)) return qvFailed(QVerrorNonOop);
  QVerrorCodeID e = slotAtPut(handleOop(h), Slots::indexed, index, handleOop(value));
  // Answers the receiver. qvIntegerAtPut and qvFloatAtPut answer the stored element instead.
  return e ? qvFailed(e) : h;
}
QVoop qvInstVarAtPut(QVoop h, QVint index, QVoop value) {
  if (refusedOffThread()) return nullptr;
  if (!plausibleHandle(h) || !plausibleHandle(value)) return qvFailed(QVerrorNonOop);
  QVerrorCodeID e = slotAtPut(handleOop(h), Slots::named, index, handleOop(value));
  return e ? qvFailed(e) : h;
}
QVoop qvByteAtPut(QVoop h, QVint index, QVbyte b) {
  if (refusedOffThread()) return nullptr;
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  QVerrorCodeID e = byteAtPut(handleOop(h), index, b);
  return e ? qvFailed(e) : h;
}
QVoop qvIntegerAtPut(QVoop h, QVint index, QVint v) {
  if (refusedOffThread()) return nullptr;
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  oop stored = 0;
  QVerrorCodeID e = integerAtPut(handleOop(h), index, v, stored);
  return qvAnswer(e, stored);
}
QVoop qvFloatAtPut(QVoop h, QVint index, QVfloat v) {
  if (refusedOffThread()) return nullptr;
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  oop stored = 0;
  QVerrorCodeID e = floatAtPut(handleOop(h), index, v, stored);
  return qvAnswer(e, stored);
}

// namedCount has an answer for every oop, 0 for an immediate, so no upCheck is needed.
upInt UPinstVarSize(upHandle h) { return QVint(namedCount(upArg(h))); }
upInt UPindexVarSize(upHandle h) {
  QVint size = 0;
  upCheck(sizeOfIndexed(upArg(h), size));
  return size;
}
upHandle UPbasicAt(upHandle h, upInt index) {
  oop v = 0;
  QVerrorCodeID e = slotAt(upArg(h), Slots::indexed, index, v);
  return upAnswer(e, v);
}
upHandle UPinstVarAt(upHandle h, upInt index) {
  oop v = 0;
  QVerrorCodeID e = slotAt(upArg(h), Slots::named, index, v);
  return upAnswer(e, v);
}
upByte UPbyteAt(upHandle h, upInt index) {
  QVbyte b = 0;
  upCheck(byteAt(upArg(h), index, b));
  return b;
}
upInt UPintegerAt(upHandle h, upInt index) {
  QVint v = 0;
  upCheck(elementAt(upArg(h), index, v, toCint));
  return v;
}
upFloat UPfloatAt(upHandle h, upInt index) {
  QVfloat v = 0;
  upCheck(elementAt(upArg(h), index, v, exactFloat));
  return v;
}
upDouble UPdoubleAt(upHandle h, upInt index) {
  QVdouble v = 0;
  upCheck(elementAt(upArg(h), index, v, exactDouble));
  return v;
}
// The value is tested after the receiver's class and the index; a store
// the engine refuses fails as qv's does, with -4.
static void upSlotAtPut(upHandle h, Slots which, upInt index, upHandle value) {
  // slotAtPut cannot be reused here, because the value's handle has to be tested between the index
  // and the immutability test. Its steps are spelled out again and must be kept in line with it.
  if (refusedOffThread()) return;
  oop o = upArg(h);
  q32 slot;
  upCheck(slotOf(o, which, index, slot));
  oop v = upArg(value);
  if (objIsImmutable(o)) upFailed(QVerrorImmutable);
  upCheck(storableSlot(o, which, slot, v));
  if (!storeChecked(o, slot, v)) upFailed(QVerrorStoreFailure);
}
void UPbasicAtPut(upHandle h, upInt index, upHandle value) { upSlotAtPut(h, Slots::indexed, index, value); }
void UPinstVarAtPut(upHandle h, upInt index, upHandle value) { upSlotAtPut(h, Slots::named, index, value); }
void UPbyteAtPut(upHandle h, upInt index, upByte b) {
  if (refusedOffThread()) return;
  upCheck(byteAtPut(upArg(h), index, b));
}
void UPintegerAtPut(upHandle h, upInt index, upInt v) {
  if (refusedOffThread()) return;
  // The core reports the object it stored, which the UP form has no use for and drops.
  oop stored = 0;
  upCheck(integerAtPut(upArg(h), index, v, stored));
}
void UPfloatAtPut(upHandle h, upInt index, upFloat v) {
  if (refusedOffThread()) return;
  oop stored = 0;
  upCheck(floatAtPut(upArg(h), index, v, stored));
}

}  // extern "C"

// ---- Type tests and classes ------------------------------------------------------------------------
namespace {

bool isBoolean(oop o) { return o == trueOop() || o == falseOop(); }
bool isExactFloat(oop o) { return classIs(o, floatClassX); }
bool isExactDouble(oop o) { return classIs(o, doubleClassX); }
// Asks with write access, as a copy into a string does. Unlike stringLike it does not look at
// whether the body holds pointers.
bool isString(oop o) { return oopIsObj(o) && isClassOrAccessClass(o, byteStringClassX, true); }
bool isByteArray(oop o) { return oopIsObj(o) && isClassOrAccessClass(o, byteArrayClassX, true); }

// Every indexed slot of an array-like object passes [test].
bool arrayOf(oop o, bool (*test)(oop)) {
  if (!oopIsObj(o) || !objHasPtrs(o) || !isClassOrAccessClass(o, arrayClassX, true)) return false;
  // Starting at the named count leaves instance variables out of the test. An array without
  // indexed elements passes, so an empty one is both an array of integers and an array of floats.
  for (q32 i = namedCount(o), n = objOopDataSlots(o); i < n; ++i)
    if (!test(objSlot(o, i))) return false;
  return true;
}
bool smallInt(oop o) { return oopIsInt(o); }
bool isArrayOfInteger(oop o) { return arrayOf(o, smallInt); }
bool isArrayOfFloat(oop o) { return arrayOf(o, isExactFloat); }

// A qv test: 0 for an implausible handle.
QVbool qvTest(QVoop h, bool (*test)(oop)) { return plausibleHandle(h) && test(handleOop(h)) ? QVTRUE : QVFALSE; }
// A UP test: -3 for an implausible handle while the family tests them.
upBool upTest(upHandle h, bool (*test)(oop)) { return test(upArg(h)) ? 1 : 0; }
// A must-be check: -4 without the error handler when its test says no.
upBool upMustBe(upBool yes) {
  if (!yes) UPFailPrimitive(-4);
  return 1;
}

// The exact class is compared first, which spares objects of just that class the isKindOf call;
// immediates go to isKindOf directly.
bool kindOf(oop o, oop cls) { return (oopIsObj(o) && objClass(o) == cls) || isKindOf(o, cls); }

}  // namespace

extern "C" {

// This test and the next two read only the low two bits of the handle, with no plausibility test:
// 01 marks a character and 11 an integer, and both are immediate.
QVbool qvIsImmediate(QVoop h) { return (uintptr_t(h) & 1) ? QVTRUE : QVFALSE; }
QVbool qvIsInteger(QVoop h) { return (uintptr_t(h) & 2) ? QVTRUE : QVFALSE; }
QVbool qvIsCharacter(QVoop h) { return (uintptr_t(h) & 3) == 1 ? QVTRUE : QVFALSE; }
QVbool qvIsBoolean(QVoop h) { return qvTest(h, isBoolean); }
QVbool qvIsFloat(QVoop h) { return qvTest(h, isExactFloat); }
QVbool qvIsDouble(QVoop h) { return qvTest(h, isExactDouble); }
QVbool qvIsByteLike(QVoop h) { return qvTest(h, byteLike); }
QVbool qvIsString(QVoop h) { return qvTest(h, isString); }
QVbool qvIsByteArray(QVoop h) { return qvTest(h, isByteArray); }
QVbool qvIsArrayOfInteger(QVoop h) { return qvTest(h, isArrayOfInteger); }
QVbool qvIsArrayOfFloat(QVoop h) { return qvTest(h, isArrayOfFloat); }
QVbool qvIsKindOf(QVoop h, QVoop cls) {
  // An implausible handle on either side means no, not an error.
  return plausibleHandle(h) && plausibleHandle(cls) && kindOf(handleOop(h), handleOop(cls)) ? QVTRUE : QVFALSE;
}
QVoop qvClass(QVoop h) {
  if (!plausibleHandle(h)) return qvFailed(QVerrorNonOop);
  return oopHandle(objClass(handleOop(h)));
}
QVclassID qvClassType(QVoop cls) {
  // A bad handle is answered with QVnotAClassID here, not through qvFailed, so the caller has to
  // look at the value and not at qvErrorCode.
  return plausibleHandle(cls) ? QVclassID(classType(handleOop(cls))) : QVnotAClassID;
}

// The three tag tests borrow the qv forms and so do not go through upArg: an implausible handle is
// judged by its bits like any other.
upBool UPisImmediate(upHandle h) { return upBool(qvIsImmediate(h)); }
upBool UPisInteger(upHandle h) { return upBool(qvIsInteger(h)); }
upBool UPisCharacter(upHandle h) { return upBool(qvIsCharacter(h)); }
upBool UPisBoolean(upHandle h) { return upTest(h, isBoolean); }
upBool UPisFloat(upHandle h) { return upTest(h, isExactFloat); }
upBool UPisDouble(upHandle h) { return upTest(h, isExactDouble); }
upBool UPisByteLike(upHandle h) { return upTest(h, byteLike); }
upBool UPisString(upHandle h) { return upTest(h, isString); }
upBool UPisByteArray(upHandle h) { return upTest(h, isByteArray); }
upBool UPisArrayOfInteger(upHandle h) { return upTest(h, isArrayOfInteger); }
upBool UPisArrayOfFloat(upHandle h) { return upTest(h, isArrayOfFloat); }
upBool UPisKindOf(upHandle h, upHandle cls) {
  // [h] is fetched in a statement of its own, so it is examined before [cls]; as two arguments of
  // one call their order would be open.
  oop o = upArg(h);
  return kindOf(o, upArg(cls)) ? 1 : 0;
}
upHandle UPclass(upHandle h) { return oopHandle(objClass(upArg(h))); }
upInt UPclassType(upHandle cls) { return classType(upArg(cls)); }

// The inner test runs first, so an implausible handle may fail in its upArg before upMustBe has a
// say. For characters and integers there is no such step, and a handle with the wrong tag bits
// gets -4.
upBool UPmustBeByteLike(upHandle h) { return upMustBe(UPisByteLike(h)); }
upBool UPmustBeCharacter(upHandle h) { return upMustBe(UPisCharacter(h)); }
upBool UPmustBeInteger(upHandle h) { return upMustBe(UPisInteger(h)); }
upBool UPmustBeString(upHandle h) { return upMustBe(UPisString(h)); }
upBool UPmustBeByteArray(upHandle h) { return upMustBe(UPisByteArray(h)); }
upBool UPmustBeArrayOfInteger(upHandle h) { return upMustBe(UPisArrayOfInteger(h)); }
upBool UPmustBeArrayOfFloat(upHandle h) { return upMustBe(UPisArrayOfFloat(h)); }
upBool UPmustBeBoolean(upHandle h) { return upMustBe(UPisBoolean(h)); }
upBool UPmustBeFloat(upHandle h) { return upMustBe(UPisFloat(h)); }

void UPreturnHandle(upHandle h) {
  if (!onSmalltalkThread()) refuseEndingOffThread();
  // Uses plausibleHandle itself, so the answer's handle is tested even while _upKeyInc is zero.
  if (!plausibleHandle(h)) upFailed(QVerrorNonOop);
  UPReturn(h);
}
void UPreturnNil(void) { UPReturn(oopHandle(nilOop())); }
void UPreturnTrue(void) { UPReturn(oopHandle(trueOop())); }
void UPreturnFalse(void) { UPReturn(oopHandle(falseOop())); }

}  // extern "C"
