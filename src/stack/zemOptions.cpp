// The engine option word, 0 until start-up reads -o.
#include "stack/zemOptions.h"

q32 zemOptions = 0;
