// The watch lists' steps: a lookup of a watched selector (else in a watched
// class) and, with translation watching, the translation of a method for a
// watched selector are reported (aha).  Nothing in the fast flavour.
#pragma once
#include "mman/mmTypes.h"

void nmWatchLookup(oop selector, oop cls);
void nmWatchTranslation(oop selector);
