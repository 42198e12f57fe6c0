// The engine's settings, empty until start-up reads the command line.
#include "stack/settings.h"

EngineSettings startUpSettings;
