// Class names as object memory holds them: the slots of a class and of a
// metaclass that name it, found once from the Array class, and the readers
// that describe an object by its class or test a class's name, safe on any
// oop.
#pragma once
#include "mman/mmTypes.h"

#include <cstdio>

// The slot of a class holding its name, the slot of a metaclass holding its
// sole instance, and the slot count of a metaclass (-1, -1, 0 until found).
extern oopInt classNameX;
extern oopInt thisClassX;
extern memUIndex metaclassInstSize;
// classNameX, found from the Array class on first use: the first slot of
// Array that is a Symbol spelling "Array".  Every reader of class names (the
// ones here, className of the send log and dumps) goes by this one rule;
// they differ only in what they answer.  -1 when no slot qualifies.
oopInt classNameSlot();
// Finds the three afresh (an image loaded since leaves them stale).
void findClassLayout();

// The name of class [cls] as a program spells it, "Array" or "Array class"
// for a metaclass, in [buffer]; "a class without a name" for anything else.
const char *classNameText(oop cls, char *buffer, size_t size);
// Describes [o] by its class, then [lfs], on [f] (standard error when null).
void dbfObjClassName(oop o, const char *lfs, FILE *f);
bool dbClassNameIs(const char *n, oop clss);
// Print the class or object on standard output when the name matches;
// answer 0 (for a debugger).
int printIfClassNameIs(const char *n, oop clss);
bool dbObjClassNameIs(const char *n, oop o);
int printIfObjClassNameIs(const char *n, oop obj);
// Whether [o] has the shape of a class or a metaclass.
bool dbObjMayBeClass(oop o);
