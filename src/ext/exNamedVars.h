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
// Appends [record]; a full table is the fatal "RegisteredObjectTable overflow".
void addRegisteredNamedObject(const registeredNamedObject &record);
// The record named [name], or null.
registeredNamedObject *findRegisteredNamedObject(const char *name);
int registeredNamedObjectCount();

// Registers the environment primitives.
void initEnvironmentPrimitives();
