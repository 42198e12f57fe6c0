/* The C API for code linked into the engine: user primitives read, make and
 * convert Smalltalk objects, send messages into Smalltalk and register C
 * symbols by name.  Two families do the same jobs:
 *   qv...  never leaves its caller: a failure answers 0 and records its
 *          reason, which qvGetErrorCode() tells;
 *   UP...  is called from inside a running user primitive: a failure ends
 *          the primitive with a negative SmallInteger code and never
 *          returns to the caller.
 * Everything here runs on the Smalltalk thread only, except qvPostInterrupt
 * and UPpostInterrupt, which any thread may call; what other threads must not
 * call is refused (see UP_ERROR_WRONG_THREAD).
 *
 * Handles are pointer-sized and carry a 32-bit oop zero-extended.  A user
 * primitive is a C function of (1 + n) handles, receiver first, registered
 * with UPaddPrimitive under a number from 10000 to 65535 (n at most 15).  It
 * ends with UPReturn, a UP result operation or a failure; a function that
 * returns fails its primitive with -14.
 *
 * A user-primitive method holds the address of its C function in a slot of
 * the method object.  Primitive 394 calls it as a function of (1 + n)
 * handles, receiver first, answering a handle; primitive 375 calls
 *   upHandle f(upHandle method, upHandle receiver, int n, upHandle *args)
 * with the n arguments in a block.  Both run as a user primitive (the UP
 * endings work inside them); a null answer fails the primitive with the
 * error the function recorded, else entry 0.
 *
 * The program that links engine-fastlg.o supplies UPinstall,
 * UPInitLinkRegistry, versionString and main (which calls qvMain). */
#ifndef ENGINE_C_API_H
#define ENGINE_C_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ENGINE_NORETURN [[noreturn]]
#else
#define ENGINE_NORETURN _Noreturn
#endif

/* ---- Types ------------------------------------------------------------- */
typedef void *QVoop;
typedef int32_t QVint;
typedef enum { QVFALSE = 0, QVTRUE = 1 } QVbool;
typedef char QVchar;
typedef unsigned char QVbyte;
typedef float QVfloat;
typedef double QVdouble;
typedef void (*QVvoidFuncPtr)(void);
typedef enum { QVnotAClassID = 0, QVfixedSizeClassID = 1, QVvariableSizeClassID = 2 } QVclassID;
typedef enum {
  QVerrorNone = 0,             /* never set */
  QVerrorCrange = 1,           /* UP -1: a value, size, index or range does not fit */
  QVerrorNonOop = 2,           /* UP -3: the handle fails the plausibility test */
  QVerrorWrongClass = 3,       /* UP -4: the object is of the wrong class or kind */
  QVerrorObjectTooSmall = 4,   /* UP -7: the index lies beyond the object */
  QVerrorAllocationFailed = 5, /* UP -10: no object or registry slot */
  QVerrorStoreFailure = 6,     /* UP -16: the store check could not remember the object */
  QVerrorSrange = 7,           /* declared; never set */
  QVerrorArgCheckFailed = 8,   /* a send's arguments are not as many as its selector takes */
  QVerrorWrongThread = 9,      /* UP -18: called on a thread other than the Smalltalk thread */
  QVerrorImmutable = 10        /* UP -19: a store into an immutable object (a literal, a Symbol) */
} QVerrorCodeID;

typedef void *upHandle;
typedef int32_t upInt;
typedef char upBool; /* 0 false, anything else true */
typedef char upChar;
typedef unsigned char upByte;
typedef float upFloat;
typedef double upDouble;
typedef void (*voidFunc)(); /* the error handler gets the failure code as an int */

/* Codes of the call glue: more than 15 arguments; the function returned. */
#define UP_ERROR_TOO_MANY_ARGUMENTS (-13)
#define UP_ERROR_FUNCTION_RETURNED (-14)
/* A primitive whose message into Smalltalk was given up, because a message
 * that another process had sent before it returned first, fails with this. */
#define UP_ERROR_MESSAGE_ABANDONED (-15)
/* An entry that ends a primitive, makes an object, stores, signals or sends,
 * called on a thread other than the Smalltalk thread, refuses and touches
 * nothing: it answers 0 (a void one just returns), and qvGetErrorCode() on
 * the calling thread tells QVerrorWrongThread (the failure code -18).  An
 * ending (UPReturn, UPFailPrimitive, UPreturn..., UPfail, qvFail, and the
 * failure of a UP entry) cannot return: called from C on a worker of a
 * threaded call-out, that call fails as a fault does (entry 17); on any
 * other thread, the thread ends (pthread_exit).  Reported once on standard
 * error.  The error code is the calling thread's own. */
#define UP_ERROR_WRONG_THREAD (-18)
/* Every entry that stores into an object (the AtPut family, the copies
 * from C) refuses an immutable one, as Smalltalk's at:put: does, after its
 * class and index checks and before it writes anything: qv answers 0 with
 * QVerrorImmutable, UP fails the primitive with this code.  A copy of no
 * elements writes nothing and succeeds.  qvOopDataPtr answers the body of
 * any object, for reading: C must not write through it into an immutable
 * one. */
#define UP_ERROR_IMMUTABLE (-19)

/* ---- Handles, errors and constants -------------------------------------- */
int qvCouldBeOop(QVoop qvOop);
QVerrorCodeID qvGetErrorCode(void);
voidFunc UPinstallErrorHandler(voidFunc eh);
ENGINE_NORETURN void UPfail(int code);
ENGINE_NORETURN void qvFail(int code);

/* The well-known objects; on a thread other than the Smalltalk thread 0,
 * with that thread's code QVerrorWrongThread. */
QVoop qvNil(void);
QVoop qvTrue(void);
QVoop qvFalse(void);
QVoop qvSmallIntegerClass(void);
QVoop qvCharacterClass(void);
QVoop qvFloatClass(void);
QVoop qvPointClass(void);
QVoop qvArrayClass(void);
QVoop qvSemaphoreClass(void);
QVoop qvByteStringClass(void);
QVoop qvLargePositiveIntegerClass(void);
QVoop qvByteArrayClass(void);
QVoop qvLargeNegativeIntegerClass(void);
QVoop qvTwoByteStringClass(void);
QVoop qvTwoByteSymbolClass(void);
QVoop qvDoubleClass(void);
upHandle UPnil(void);

/* ---- Conversions ----------------------------------------------------------- */
QVoop qvQVToCbool(QVoop qvOop, QVbool *pQVbool);
QVoop qvQVToCint(QVoop qvOop, QVint *pQVint);
QVoop qvQVToCchar(QVoop qvOop, QVchar *pQVchar);
QVoop qvQVToCfloat(QVoop qvOop, QVfloat *pQVfloat);
QVoop qvQVToCdouble(QVoop qvOop, QVdouble *pQVdouble);
upBool UPSTtoCbool(upHandle aUpHandle);
upInt UPSTtoCint(upHandle aUpHandle);
upChar UPSTtoCchar(upHandle aUpHandle);
upFloat UPSTtoCfloat(upHandle aUpHandle);
upDouble UPSTtoCdouble(upHandle aUpHandle);

QVoop qvCtoQVbool(QVbool anQVbool);
QVoop qvCtoQVint(QVint anQVint);
QVoop qvCtoQVchar(QVchar anQVchar);
QVoop qvCtoQVfloat(QVfloat anQVfloat);
QVoop qvCtoQVdouble(QVdouble anQVdouble);
upHandle UPCtoSTbool(upBool aUpBool);
upHandle UPCtoSTint(upInt aUpInt);
upHandle UPCtoSTchar(upChar aUpChar);
upHandle UPCtoSTfloat(upFloat aUpFloat);
upHandle UPCtoSTdouble(upDouble aUpDouble);

/* ---- Allocation ---------------------------------------------------------------- */
QVoop qvAllocString(QVchar anQVchar, QVint numElements);
QVoop qvAllocByteArray(QVbyte anQVbyte, QVint numElements);
QVoop qvAllocArray(QVoop qvOop, QVint numElements);
QVoop qvAllocFsObject(QVoop qvClass);
QVoop qvAllocVsObject(QVoop qvClass, QVint numElements);
QVoop qvAllocVsObjectInFixedSpace(QVoop qvClass, QVint numElements);
upHandle UPallocString(upChar anUpChar, upInt numElements);
upHandle UPallocByteArray(upByte anUpByte, upInt numElements);
upHandle UPallocArray(upHandle value, upInt numElements);
upHandle UPallocFsObject(upHandle ucls);
upHandle UPallocVsObject(upHandle ucls, upInt numElems);

/* ---- Bulk copies: elements from [startingAt] (1-based), at most [aCount] ---- */
QVoop qvCopyQVtoCstring(QVoop qvOop, QVchar *cArray, QVint aCount, QVint startingAt, QVint *pLength);
QVoop qvCopyQVtoCbytes(QVoop qvOop, QVbyte *cArray, QVint aCount, QVint startingAt, QVint *pLength);
QVoop qvCopyCtoQVstring(QVoop qvOop, const QVchar *cArray, QVint aCount, QVint startingAt, QVint *pLength);
QVoop qvCopyCtoQVbytes(QVoop qvOop, const QVbyte *cArray, QVint aCount, QVint startingAt, QVint *pLength);
QVoop qvCopyQVtoCintArray(QVoop qvOop, QVint *cArray, QVint aCount, QVint startingAt, QVint *pLength);
QVoop qvCopyQVtoCfloatArray(QVoop qvOop, QVfloat *cArray, QVint aCount, QVint startingAt, QVint *pLength);
QVoop qvCopyCtoQVintArray(QVoop qvOop, const QVint *cArray, QVint aCount, QVint startingAt, QVint *pLength);
QVoop qvCopyCtoQVfloatArray(QVoop qvOop, const QVfloat *cArray, QVint aCount, QVint startingAt, QVint *pLength);
upInt UPcopySTtoCstring(upHandle h, upChar *cArray, upInt aCount, upInt startingAt);
upInt UPcopySTtoCbytes(upHandle h, upByte *cArray, upInt aCount, upInt startingAt);
upInt UPcopyCtoSTstring(upHandle h, const upChar *cArray, upInt aCount, upInt startingAt);
upInt UPcopyCtoSTbytes(upHandle h, const upByte *cArray, upInt aCount, upInt startingAt);
upInt UPcopySTtoCintArray(upHandle h, upInt *cArray, upInt aCount, upInt startingAt);
upInt UPcopySTtoCfloatArray(upHandle h, upFloat *cArray, upInt aCount, upInt startingAt);
upInt UPcopyCtoSTintArray(upHandle h, const upInt *cArray, upInt aCount, upInt startingAt);
upInt UPcopyCtoSTfloatArray(upHandle h, const upFloat *cArray, upInt aCount, upInt startingAt);

/* ---- Single slots: indices are 1-based ---------------------------------------- */
/* A slot store the engine refuses from Smalltalk too (a field it trusts, a
 * context's field that would leave the context unusable) fails as one of
 * the wrong class (QVerrorWrongClass, UP -4); so does every slot store into
 * the context of a running or waiting activation, whose fields live in its
 * frame. */
void *qvOopDataPtr(QVoop qvOop);
QVoop qvInstVarSize(QVoop qvOop, QVint *pSize);
QVoop qvIndexVarSize(QVoop qvOop, QVint *pSize);
QVoop qvBasicAt(QVoop qvOop, QVint index);
QVoop qvInstVarAt(QVoop qvOop, QVint index);
QVoop qvByteAt(QVoop qvOop, QVint index, QVbyte *pQVbyte);
QVoop qvIntegerAt(QVoop qvOop, QVint index, QVint *pQVint);
QVoop qvFloatAt(QVoop qvOop, QVint index, QVfloat *pQVfloat);
QVoop qvDoubleAt(QVoop qvOop, QVint index, QVdouble *pQVdouble);
QVoop qvBasicAtPut(QVoop qvOop, QVint index, QVoop qvValue);
QVoop qvInstVarAtPut(QVoop qvOop, QVint index, QVoop qvValue);
QVoop qvByteAtPut(QVoop qvOop, QVint index, QVbyte anQVbyte);
QVoop qvIntegerAtPut(QVoop qvOop, QVint index, QVint anQVint);
QVoop qvFloatAtPut(QVoop qvOop, QVint index, QVfloat anQVfloat);
upInt UPinstVarSize(upHandle h);
upInt UPindexVarSize(upHandle h);
upHandle UPbasicAt(upHandle h, upInt index);
upHandle UPinstVarAt(upHandle h, upInt index);
upByte UPbyteAt(upHandle h, upInt index);
upInt UPintegerAt(upHandle h, upInt index);
upFloat UPfloatAt(upHandle h, upInt index);
upDouble UPdoubleAt(upHandle h, upInt index);
void UPbasicAtPut(upHandle h, upInt index, upHandle value);
void UPinstVarAtPut(upHandle h, upInt index, upHandle value);
void UPbyteAtPut(upHandle h, upInt index, upByte value);
void UPintegerAtPut(upHandle h, upInt index, upInt value);
void UPfloatAtPut(upHandle h, upInt index, upFloat value);

/* ---- Type tests, classes and argument checks ------------------------------------ */
QVbool qvIsImmediate(QVoop qvOop);
QVbool qvIsInteger(QVoop qvOop);
QVbool qvIsCharacter(QVoop anOop);
QVbool qvIsBoolean(QVoop qvOop);
QVbool qvIsFloat(QVoop qvOop);
QVbool qvIsDouble(QVoop qvOop);
QVbool qvIsByteLike(QVoop qvOop);
QVbool qvIsString(QVoop qvOop);
QVbool qvIsByteArray(QVoop qvOop);
QVbool qvIsArrayOfInteger(QVoop qvOop);
QVbool qvIsArrayOfFloat(QVoop qvOop);
QVbool qvIsKindOf(QVoop qvOop, QVoop qvClass);
QVoop qvClass(QVoop qvOop);
QVclassID qvClassType(QVoop qvClass);
upBool UPisImmediate(upHandle h);
upBool UPisInteger(upHandle h);
upBool UPisCharacter(upHandle h);
upBool UPisBoolean(upHandle h);
upBool UPisFloat(upHandle h);
upBool UPisDouble(upHandle h);
upBool UPisByteLike(upHandle h);
upBool UPisString(upHandle h);
upBool UPisByteArray(upHandle h);
upBool UPisArrayOfInteger(upHandle h);
upBool UPisArrayOfFloat(upHandle h);
upBool UPisKindOf(upHandle objUpHandle, upHandle classUpHandle);
upHandle UPclass(upHandle h);
upInt UPclassType(upHandle ucls);
upBool UPmustBeByteLike(upHandle h);
upBool UPmustBeCharacter(upHandle h);
upBool UPmustBeInteger(upHandle h);
upBool UPmustBeString(upHandle h);
upBool UPmustBeByteArray(upHandle h);
upBool UPmustBeArrayOfInteger(upHandle h);
upBool UPmustBeArrayOfFloat(upHandle h);
upBool UPmustBeBoolean(upHandle h);
upBool UPmustBeFloat(upHandle h);

/* ---- Ending a user primitive (none of these returns) ------------------------------ */
/* UPReturn of a handle that fails the plausibility test fails with -3.  Off
 * the Smalltalk thread these are refused (UP_ERROR_WRONG_THREAD). */
ENGINE_NORETURN void UPReturn(upHandle returnValue);
ENGINE_NORETURN void UPFailPrimitive(int errorValue);
ENGINE_NORETURN void UPFailPrimitiveAtLine(int line);
ENGINE_NORETURN void UPreturnHandle(upHandle aUpHandle);
ENGINE_NORETURN void UPreturnNil(void);
ENGINE_NORETURN void UPreturnTrue(void);
ENGINE_NORETURN void UPreturnFalse(void);

/* ---- Semaphores, interrupts, registry slots, long computations -------------------- */
int qvSignalSemaphore(QVoop qvSemaphore);
upBool UPsignalSemaphore(upHandle usem);
void qvPostInterrupt(void);
void UPpostInterrupt(void);
QVvoidFuncPtr qvInstallPollHandler(QVvoidFuncPtr pFunc);
voidFunc UPinstallPollHandler(voidFunc ph);
QVoop qvRegisteredHandleAt(QVint index);
upHandle UPregisteredHandleAt(upInt index);
QVoop qvRegisteredHandleAtPut(QVint index, QVoop qvValue);
void UPregisteredHandleAtPut(upInt index, upHandle aHandle);
QVint qvAllocRegistrySlot(void);
upInt UPallocRegistrySlot(void);
void qvStartLongComputation(QVint milliseconds);
void qvFinishLongComputation(void);
void UPstartLongPrimitive(upInt millisecs);
void UPfinishLongPrimitive(void);

/* ---- Registration and program entry ---------------------------------------------- */
QVint qvAddPrimitive(QVint primNumber, QVvoidFuncPtr primFuncPtr, QVint numArgs);
upInt UPaddPrimitive(unsigned primNumber, voidFunc primFunc, upInt numArgs);
upInt UnsafeUPaddPrimitive(unsigned primNumber, voidFunc primFunc, upInt numArgs);
int qvMain(int argc, char **argv, char **env);
extern char *UPtitle;
/* Supplied by the program that links engine-fastlg.o. */
char *UPinstall(void);
void UPInitLinkRegistry(void);
extern const char *versionString;

/* ---- Messages from C into Smalltalk ------------------------------------------------ */
/* [keep] is NULL or the address of one handle variable that the message keeps
 * alive and writes back (possibly moved); [failure] (0: none) is answered when
 * the message cannot be sent or the image answers nothing.  Off the Smalltalk
 * thread every send answers 0 (QVerrorWrongThread); so does a send whose
 * receiver, selector, argument, kept handle or failure value fails the
 * plausibility test (QVerrorNonOop), one whose selector has no characters
 * or whose arguments are no Array (QVerrorWrongClass), and one given
 * another number of arguments than its selector takes (at:put: takes two:
 * QVerrorArgCheckFailed), before anything is sent.
 *
 * A message runs Smalltalk, which may move any object: after every send, and
 * after the primitive ends, every handle C holds is stale (the primitive's
 * receiver and arguments too), except the answer and the variable [keep]
 * points at.  Immediates (SmallIntegers, Characters) never go stale.  To use
 * an object after a send, keep it, and keep an Array to hold several:
 *     upHandle self = receiver;
 *     for (i = 0; i < n; i++) UPCSendMessage1(self, "step:", UPCtoSTint(i), &self, 0);
 *     UPReturn(self);
 * Never keep a handle in a C variable from one primitive to the next: store
 * the object in a registry slot (UPallocRegistrySlot). */
QVoop qvSendMessageMany(QVoop receiver, QVoop selector, QVoop arguments, QVoop *keep, QVoop failure);
QVoop qvSendMessage0(QVoop receiver, QVoop selector, QVoop *keep, QVoop failure);
QVoop qvSendMessage1(QVoop receiver, QVoop selector, QVoop a1, QVoop *keep, QVoop failure);
QVoop qvSendMessage2(QVoop receiver, QVoop selector, QVoop a1, QVoop a2, QVoop *keep, QVoop failure);
QVoop qvSendMessage3(QVoop receiver, QVoop selector, QVoop a1, QVoop a2, QVoop a3, QVoop *keep, QVoop failure);
QVoop qvCSendMessageMany(QVoop receiver, const char *selector, const QVoop *arguments, QVint count, QVoop *keep,
                         QVoop failure);
QVoop qvCSendMessage0(QVoop receiver, const char *selector, QVoop *keep, QVoop failure);
QVoop qvCSendMessage1(QVoop receiver, const char *selector, QVoop a1, QVoop *keep, QVoop failure);
QVoop qvCSendMessage2(QVoop receiver, const char *selector, QVoop a1, QVoop a2, QVoop *keep, QVoop failure);
QVoop qvCSendMessage3(QVoop receiver, const char *selector, QVoop a1, QVoop a2, QVoop a3, QVoop *keep,
                      QVoop failure);
upHandle UPSendMessageMany(upHandle receiver, upHandle selector, upHandle arguments, upHandle *keep,
                           upHandle failure);
upHandle UPSendMessage0(upHandle receiver, upHandle selector, upHandle *keep, upHandle failure);
upHandle UPSendMessage1(upHandle receiver, upHandle selector, upHandle a1, upHandle *keep, upHandle failure);
upHandle UPSendMessage2(upHandle receiver, upHandle selector, upHandle a1, upHandle a2, upHandle *keep,
                        upHandle failure);
upHandle UPSendMessage3(upHandle receiver, upHandle selector, upHandle a1, upHandle a2, upHandle a3,
                        upHandle *keep, upHandle failure);
upHandle UPCSendMessageMany(upHandle receiver, const char *selector, const upHandle *arguments, upInt count,
                            upHandle *keep, upHandle failure);
upHandle UPCSendMessage0(upHandle receiver, const char *selector, upHandle *keep, upHandle failure);
upHandle UPCSendMessage1(upHandle receiver, const char *selector, upHandle a1, upHandle *keep, upHandle failure);
upHandle UPCSendMessage2(upHandle receiver, const char *selector, upHandle a1, upHandle a2, upHandle *keep,
                         upHandle failure);
upHandle UPCSendMessage3(upHandle receiver, const char *selector, upHandle a1, upHandle a2, upHandle a3,
                         upHandle *keep, upHandle failure);

/* ---- The link registry of named C symbols --------------------------------------------- */
void UPRegisterSymbolAndHandle(const char *name, void *handle);
void qvRegisterSymbolAndHandle(const char *name, void *handle);
void *UPHandleForSymbol(const char *name);

#ifdef __cplusplus
}
#endif
#undef ENGINE_NORETURN
#endif
