// The fields of kernel objects that the engine reads as it made them, without
// testing them again, and how each is kept sound against a program: refused
// where a program would change it, or checked where the engine reads it.
//
//   object                  field                        guard
//   ----------------------  ---------------------------  ----------------------------------
//   a class or metaclass    superclass, format           refused: 74, 174, the C API's
//                                                        stores, stc's assignments
//                           method dictionary            the same, but for a
//                                                        MethodDictionary whose methods may
//                                                        run on the class's instances; and
//                                                        checked by the lookup
//   a BlockClosure          method, outer context,       refused, the same roads
//                           copied values
//   a compiled method or    its class (a block's: its    refused, the same roads; the
//   block                   outer method)                lookup runs a method by its class
//   a MethodDictionary      its methods                  refused: 61, 161, 422, 450, the
//                                                        C API's stores, but for nil, a
//                                                        method of the class whose
//                                                        dictionary it is, or a borrowed
//                                                        one; and checked by the lookup
//   an ExternalMessage      its slots after Message's    refused, the same roads
//                           but result and returnResult
//                           (the answer, any object)
//   any of these            its class, identity and      refused: become:, one-way become,
//                           shape                        class change, adoption
//   a method's shared       its size and identity        the same (shapeFixedBit, set as
//   temporaries, a block's                               the Array is made)
//   copied values (Arrays)
//   a method that has run,  every field, its             refused with a text of their own
//   its bytecodes           immutability, its identity   on every store road
//   any object              its size against the named   become: and one-way become keep it,
//                           fields of its class          pointers staying pointers
//   an object the registry  its identity                 one-way become refuses it: the
//   holds, a special                                     engine finds it by the registry, a
//   selector, a selector of                              translation inlines its sends, a
//   a method dictionary                                  dictionary is sorted by its hash
//   a process, Processor,   its identity and class       refused: become:, one-way become,
//   a context                                            class change, adoption (mmBecome)
//   a Symbol, a class, a    its identity hash            the hash setter refuses it: the
//   method                                               lookup, its caches and the native
//                                                        methods' tables are keyed by it
//   a LinkedList (a run     firstLink, lastLink          checked where read (stack/processes):
//   list, a Semaphore)                                   both nil or both processes linked on
//                                                        it, the last ending the chain, each
//                                                        link a process linked on it
//   a Semaphore             excessSignals                checked where read: a SmallInteger
//                                                        or nil
//   a Process               nextLink, myList             checked where read, as a list's links
//                           priority                     checked where read: 1 to the number
//                                                        of run lists
//                           suspendedContext             checked where read: nil or a context
//   ProcessorScheduler      runLists                     checked where read: an Array of
//                                                        LinkedLists
//                           activeProcess                checked where read against the
//                                                        process the engine made active
//   a CFunction             address, flags, kinds,       checked where a call reads them
//                           argsSize, returnSize,        (ext/exCall); the engine's stores
//                           resultClass, resultType,     into error and signature are refused
//                           error, signature, run        where a program's would be
//   a context               method, pc, sender,          refused where a store would leave
//                           receiver, stackp, stacka     them apart (contextStoreFault: 74,
//                                                        its own stores, the translated
//                                                        store); checked again at a resume
//
// A use of a scheduler's object that meets a field a program broke fails
// its primitive with a text that names the field; a switch the engine
// makes on its own ends the program with such a report.
// A method may run on the instances of a class that inherits from the
// method's own class (its code reads their fields, and trusts their kind),
// or, borrowed, on those of another ordinary class when its own class has
// no fields and is of no kind here.  A class, to the engine, is an object
// of TrustedKind::behavior: only such an object makes instances, so that
// every class word in the heap names an object whose format no program
// changed.  A refusal fails its primitive with a text that says what was
// refused (entry 0 and the text, which the kernel's fallback code shows).
// The fields are listed in mmTrustedFields.def (the checked ones as
// CHECKED_FIELD rows), which stc reads too.
#pragma once
#include "mman/mmTypes.h"

// The kinds of object whose fields the engine trusts.
enum class TrustedKind : q8 {
  none,
  behavior,          // an instance of Metaclass, of a metaclass, or of a class inheriting from Behavior
  block,             // an instance of BlockClosure or of a subclass
  methodDictionary,  // an instance of MethodDictionary or of a subclass
  compiledCode,      // a compiled method or block: an instance of CompiledCode or of a subclass
  externalMessage,   // a message from C: an instance of the installed ExternalMessage class itself
};

// The kind of [o]: none for immediates and hybrid contexts (whose fields
// the context accessors keep).
TrustedKind trustedKindOf(oop o);
// The kind of an instance of [cls], which need not be a class.
TrustedKind trustedKindOfInstances(oop cls);
// Whether [cls] may make instances: an object of TrustedKind::behavior.
inline bool isEngineClass(oop cls) { return trustedKindOf(cls) == TrustedKind::behavior; }

// Forgets the kinds kept for classes: called where oops may move or be
// freed (a scavenge, a global collection, the end of an incremental
// mark), and where objects are exchanged or replaced.
void trustedKindsForget();

// Counts the changes a program asked of the gate: every store, exchange
// and change of class below asks it first.  What the engine remembers of
// objects a program changes only by these roads and by its own methods
// (the scheduler's order of a long list of waiters) holds while the count
// stays the same.
extern q32 trustedGateAsked;

// ---- Stores ---------------------------------------------------------------------
// Why a program's store of [value] into body slot [slot] (0-based) of the
// pointer object [o] is refused ("Behavior's format is the engine's"), or
// null when it is not.  The text lasts until the next call.
const char *trustedStoreRefusal(oop o, q32 slot, oop value);
inline bool trustedStoreRefused(oop o, q32 slot, oop value) { return trustedStoreRefusal(o, slot, value) != nullptr; }
// Whether the indexed elements of the pointer object [o] are guarded, each
// store then to be asked of trustedStoreRefused; an object whose class
// names no fields answers false at once, so that the element stores of
// Arrays pay one format read.
bool trustedElementsGuarded(oop o);
inline bool trustedElementStoreRefused(oop o, q32 slot, oop value) {
  return trustedElementsGuarded(o) && trustedStoreRefused(o, slot, value);
}
// Why a store into [o], which is immutable, is refused when [o] is a method
// that has run or the bytecodes of one ("the method is frozen since it
// ran"); null for an object that is merely immutable, whose refusal is
// error entry 23.  Only a refused store asks, so the walk of the second
// kind costs nothing where stores succeed.
const char *immutableStoreRefusal(oop o);
// Whether a method of [mclass] may be run on an object whose elements are
// refused: the inline element stores of such a method leave those objects
// to the primitive function.
bool trustedElementsReach(oop mclass);
// Whether a method of [mclass] may not assign named slot [slot] (0-based)
// of its receiver, a field listed here of the kind mclass's instances are:
// stc refuses such an assignment in source, and code a program writes into
// a method is to be refused the same way.
bool trustedFieldOfInstances(oop mclass, q32 slot);

// ---- Exchanges, replacements and classes ----------------------------------------------
// Why a program's become: may not exchange [a] and [b] (neither immediate
// nor nil, true or false), or null: a class, a block, a method dictionary,
// a method, a message from C, a shape code trusts and the bytecodes of a
// method that has run (whose native code and activations' pcs hold for
// what they hold) keep their identity, and each keeps the fields its class
// names: the methods of its class that may be running on it find the
// named fields they read, and pointers where they were pointers.
const char *becomeRefusal(oop a, oop b);
// The same for a one-way become that makes every reference to [o] one to
// [replacement], which refuses besides an object the engine reaches by a
// road of its own: one the registry holds, a special selector and a
// selector of a method dictionary (whose hash sorts it).
const char *oneWayBecomeRefusal(oop o, oop replacement);
// Why a program may not give [o] the class [cls] (class change, adoption):
// no object of a kind here changes its class, and nothing becomes one.
const char *classChangeRefusal(oop o, oop cls);
// Whether compiled method [method], held in the dictionary of [cls], may
// run on the instances of [cls] and of its subclasses (see above).
bool trustedMethodRunsOn(oop method, oop cls);

// ---- Identity hashes ---------------------------------------------------------------
// Why a program may not set the identity hash of [o] (not immediate), or
// null.  The engine keys on the hashes of three kinds of object, whatever
// their number: a method dictionary is sorted by its selectors' hashes
// (every Symbol may be or become one), the method cache and the lookup's
// tables by the classes' and selectors', and the native methods' tables by
// the methods'; a hash another object holds is the program's own.
const char *hashSetRefusal(oop o);
