// The primitives that load C libraries and look up their symbols (330-332).
#pragma once

void initDynamicLoadPrimitives();
