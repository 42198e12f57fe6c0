// Fonts on fontconfig and pango: opening a font from the image's short
// description (family, size, weight, slant, width) with a search over the
// family's faces, its metrics, character widths, listings, and drawing
// text through a graphics context.  The image names a font by a handle-
// table id; a stale id names no font.
#pragma once
#include "ext/exGuiContext.h"
#include "mman/mmTypes.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct guiFont;

// The font of a handle id, or null.
std::shared_ptr<guiFont> lookupFont(q32 id);
