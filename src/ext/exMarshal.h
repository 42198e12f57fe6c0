// The call marshaller: turns argument objects into C values by their kinds,
// calls a C function through libffi on the Smalltalk thread and turns its
// result into an object.  Everything a call needs beyond the objects (C
// string copies, struct copies, the libffi description) belongs to the call
// and is freed when it returns or is abandoned by a fault.
#pragma once
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"

#include <cstdint>

// Why a call failed.  type 0 is a bad argument (code: its 1-based index,
// and why, when more than its index is to be said);
// otherwise the type is the oop of the SmallInteger -(k+1) naming entry k of
// the error-code table (code: a C parameter such as errno, or 0); a fault
// has the type callFaultType, the signal as code and the pc.
struct CallError {
  int32_t type;
  int32_t code;
  ulonglong pc;
  const char *why = nullptr;
};
constexpr int32_t callFaultType = -69;  // the oop of -18: entry 17
// A callback of the call gave C its failure value (code: the
// CallbackRefusal, pc: the callback's result kind), and the call's own
// answer is not to be trusted.  No oop, so no entry's type.
constexpr int32_t callbackRefusedType = 2;
// C ended the worker thread of a threaded call before the call returned.
constexpr int32_t workerEndedType = 3;
inline int32_t errorTypeFor(int entry) { return int32_t(oopFromInt(-(entry + 1))); }

// The largest by-value struct, and the most argument bytes of one call.
constexpr q32 maxCallAreaBytes = 64 * 1024;
constexpr int maxCallArgs = 255;

// Calls the function [oHandle] (an address object) with the [numArgs]
// objects at [args] in argument order, described by [argumentKinds] (the
// result kind, then one kind per argument).  [*result] is the object the
// caller prepared for the result kind (a Float, a Double, a datum, a
// composite datum, or nil), held where collections during callbacks keep
// it current; it is read again after the function returns.  Answers the result object, or 0 with [err]
// filled.  Faults inside the function are captured when catchExternalCallErrors
// is set: the call answers 0 with the fault in [err].
// [sig], when given, is the signature of the kinds (from callSignature).
struct CallSignature;
oop pdCallC(q32 specifierMask, oop oHandle, const q8 *argumentKinds, int numArgs, const oop *args, const oop *result,
            CallError *err, CallSignature *sig = nullptr);

// The signature of a call with [argumentKinds] under [specifierMask]: its
// libffi description, prepared once and kept for the life of the process;
// null when none can be had.  Each has an index of its own, which a caller
// may keep to find it again: signatureAt answers null when the signature at
// [index] is not one of these kinds.
CallSignature *callSignature(q32 specifierMask, const q8 *argumentKinds, int numArgs);
CallSignature *signatureAt(int index, q32 specifierMask, const q8 *argumentKinds, int numArgs);
int signatureIndex(const CallSignature *sig);
// The arity of a signature whose calls go straight to the function, every
// argument a word in an integer register and the result a word or none;
// -1 for any other signature.
int directArity(const CallSignature *sig);
// Such a call of [function] with the words at [words] (each already
// extended as its kind extends), the result word in [*raw]; false with
// [err] filled when a fault ended it.
bool callDirect(const CallSignature *sig, ulonglong function, const ulonglong *words, ulonglong *raw,
                CallError *err);

// A threaded call: marshalled into C memory of its own on the Smalltalk
// thread, run on a worker, converted back on the Smalltalk thread.  Its
// arguments are refused where an object would be handed over (the oop
// kinds), strings are copied, and byte objects passed by address are moved
// to fixed space first.
struct PreparedCall;
// Null with [err] filled when an argument or the description is refused.
PreparedCall *prepareThreadedCall(q32 specifierMask, oop oHandle, const q8 *argumentKinds, int numArgs,
                                  const oop *args, oop result, CallError *err);
// Calls the function on the calling thread, recording errno, or the fault
// when catchExternalCallErrors is set and one ends the call.
void NBAPIInnerCall(PreparedCall *call);
// The result object of a call that has run, or 0 with [err] filled.
oop NBAPIReapInnerCall(PreparedCall *call, oop result, CallError *err);
int preparedCallErrno(const PreparedCall *call);
void freePreparedCall(PreparedCall *call);

// The struct type that [description] gives (an Array of member kinds, an
// Array member being a nested struct), laid out by libffi and kept for the
// life of the process; null when it is no description.
struct _ffi_type;
_ffi_type *describedStruct(oop description);

// The failure value of [err]: entry 3 with the argument index (or
// Array(index, why)), entry k with its parameter, entry 17 carrying
// Array(signal, pc), or entry 0 carrying the words of a refused callback.
oop callFailureValue(const CallError &err);
