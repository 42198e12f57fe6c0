// The process entry: qvMain records the program's arguments in the settings
// (stack/settings), reads the engine options and starts the system.
#pragma once

// The process entry after main: records the arguments, prepares the error
// report, parses the engine options up to the image name and starts the
// system, which does not come back.  Answers 0 if it ever does.  C linkage:
// a program linking the relocatable engine calls it from its own main.
extern "C" int qvMain(int argc, char **argv, char **env);

// Hands the arguments of [argv] up to the image name to setOption; a bare
// argument names the image.  The rest belongs to the image, which reads
// program_argv whole.  Does not return on an option error.
void parseEngineOptions(int argc, char **argv);

// Where the engine keeps its resources ("resource.im", the default image):
// the executable's own directory, else ../share/engine beside it.  Answers
// the path of [name] there, or null when it is in neither place or the path
// does not fit.
const char *resourcePath(const char *name);
