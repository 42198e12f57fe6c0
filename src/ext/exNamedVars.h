// Named engine variables: records that let the image read and set engine
// globals by name, and the registration of the environment primitives.
#pragma once
#include "mman/mmTypes.h"

// A named engine variable the image can read and set.
struct registeredNamedObject;
typedef oop (*registeredObjectSetter)(oop value, registeredNamedObject *record);
struct registeredNamedObject {
  const char *name;
  void *address;
  registeredObjectSetter setter;
  int nameLength;
  int type;
  int tag;
};
constexpr int maxRegisteredNamedObjects = 32;
// Kinds of named variables (the record's type).
enum NamedVarType : int {
  namedSemaphore = 0,        // address: int variable holding a registry slot (-1 until set)
  namedSignalSemaphore = 1,  // address: int holding the registry slot (0 until set); tag: the signal
  namedStringOrNil = 2,      // tag 0: char * variable; tag n: a buffer of n bytes
  namedConstantString = 3,
  namedRegistry = 5,
  namedBoolean = 6,
  namedUnicodeFlag = 7,
  namedIntVar = 8,
  namedIntConstant = 9,
  namedPlugin = 10,
};
// Whether SIGTERM becomes a quit event ("acceptQuitEvents", initially false).
extern bool acceptQuitEvents;
// Appends [record]; a full table is the fatal "RegisteredObjectTable overflow"
// (the slot behind the last record stays empty).
void addRegisteredNamedObject(const registeredNamedObject &record);
// The record named [name], or null.
registeredNamedObject *findRegisteredNamedObject(const char *name);
int registeredNamedObjectCount();

// Setters, answering 0 or the error object the setting primitive fails with.
// A boolean int variable takes true or false (else entry 5).  A string
// variable takes nil or a byte or two-byte string: with a buffer tag n the
// text (shorter than n, else entry 3) is copied into the buffer, otherwise a
// new C copy replaces the char * variable (freeing the copy it replaces).
// A two-byte character beyond 255 answers entry 5 and changes nothing.
oop regBoolean(oop value, registeredNamedObject *record);
oop regStringOrNil(oop value, registeredNamedObject *record);
// Accepts nil or an instance of the Semaphore class (else entry 5); stores
// nothing, the setting primitive does.
oop regSemaphoreOrNil(oop value, registeredNamedObject *record);
// A SmallInteger into an int variable (else entry 3).
oop regOopIntVar(oop value, registeredNamedObject *record);

// Registers the environment primitives (140-142, 255, 302, 340, 400, 401,
// 470).
void initEnvironmentPrimitives();
