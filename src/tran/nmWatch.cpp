// The watch-list steps of lookup and translation.
#include "tran/nmWatch.h"

#include "stack/sendLog.h"

// Reports watched selectors and classes through aha. A selector match takes precedence over a
// class match, and a negative slot means that nothing matched.
void nmWatchLookup(oop selector, oop cls) {
  if constexpr (!aidsBuilt) return;
  int slot = checkSelectors ? matchCSel(selector) : -1;
  if (slot < 0 && checkClasses) slot = matchCCls(cls);
  if (slot >= 0) aha(slot, cls, selector);
}

void nmWatchTranslation(oop selector) {
  if constexpr (!aidsBuilt) return;
  if (!checkXlateSelectors) return;
  if (int slot = matchCSel(selector); slot >= 0) aha(slot, nonOop, selector);
}
