// Fonts.
#include "ext/exGuiFonts.h"

#include "ext/exGui.h"
#include "ext/exGuiSurface.h"

struct guiFont {
  int unused = 0;
};

std::shared_ptr<guiFont> lookupFont(q32 id) {
  auto *p = static_cast<std::shared_ptr<guiFont> *>(lookupHandle(handleFont, id));
  return p ? *p : nullptr;
}

void initGuiFontPrimitives() {}
