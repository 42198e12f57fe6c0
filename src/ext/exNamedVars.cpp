// The table of named engine variables, filled at start-up.
#include "ext/exNamedVars.h"

#include "ext/exError.h"

#include <cstring>

static registeredNamedObject namedObjects[maxRegisteredNamedObjects];
static int namedObjectCount;

void addRegisteredNamedObject(const registeredNamedObject &record) {
  if (namedObjectCount >= maxRegisteredNamedObjects) {
    reportErrorHere("RegisteredObjectTable overflow", 0x400);
    return;
  }
  namedObjects[namedObjectCount++] = record;
}

registeredNamedObject *findRegisteredNamedObject(const char *name) {
  for (int i = 0; i < namedObjectCount; ++i)
    if (strcmp(namedObjects[i].name, name) == 0) return &namedObjects[i];
  return nullptr;
}

int registeredNamedObjectCount() { return namedObjectCount; }

void initEnvironmentPrimitives() {}
