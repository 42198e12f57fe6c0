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

struct GuiFont;

// The font of a handle id, or null.
std::shared_ptr<GuiFont> lookupFont(q32 id);

// A font from a description "family size weight italic width" (the family
// with '_' for spaces, weight 0..1 of the 1..14 scale, width below 0.3
// condensed, above 0.7 expanded); null when no face fits or the size is
// below 1 or passes maxFontSize.
constexpr long long maxFontSize = 10000;
std::shared_ptr<GuiFont> openFont(const char *description);
float fontAscent(const GuiFont &f);
float fontDescent(const GuiFont &f);
// The weight of the search's last step, and the face found (tests).
float fontWeightReached(const GuiFont &f);
std::string fontFaceName(const GuiFont &f);
// The advance of one UTF-16 unit, rounded half away from zero.
int characterWidth(const GuiFont &f, q32 code);

// Whether a family name begins with the pattern's text before its first
// '*', letters compared without regard to case.
bool fontPrefixMatches(const char *name, const char *pattern);
// {family, style} of every face of the families matching [familyPattern],
// families in name order.
std::vector<std::pair<std::string, std::string>> listFaces(const char *familyPattern);

// Draws UTF-16 text with its baseline at (x, y) of the context's surface.
void drawText(const GcState &gc, std::vector<q16> units, double x, double y);

// Takes the fonts from this fontconfig file from now on (tests).
void useFontConfigFile(const char *path);
