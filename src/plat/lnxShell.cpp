// Process entry: records the program's arguments, prepares the error report,
// parses the engine options up to the image name, reads the engine's
// environment variables and starts the system on the main thread.  Without
// a window system there is no open panel: when no image is named the
// engine's default image "resource.im" is used, if the engine has one.
#include "plat/lnxShell.h"

#include "ext/exInit.h"
#include "ext/exOptions.h"
#include "plat/unxIO.h"
#include "stack/settings.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// The path of the default image, when one is used.
static char filenameOfImage[1024];

static bool isFinderLaunch(int argc, char **argv) {
  return argc == 2 && strncmp(argv[1], "-psn_", 5) == 0;
}

void parseEngineOptions(int argc, char **argv) {
  for (int argIndex = 1; !startUpSettings.imageFilename && argIndex < argc; argIndex++) {
    const char *optString = argv[argIndex];
    const char *argString = argIndex + 1 < argc ? argv[argIndex + 1] : nullptr;
    if (optString[0] == '-') {
      if (setOption(optString + 1, argString)) argIndex++;
    } else {
      setOption("=", optString);
    }
  }
}

// Answers true when [dir]/[name] is a readable file, leaving the path in
// filenameOfImage.
static bool resourceIn(const char *dir, size_t dirLength, const char *name) {
  int n = snprintf(filenameOfImage, sizeof filenameOfImage, "%.*s%s", int(dirLength), dir, name);
  if (n < 0 || size_t(n) >= sizeof filenameOfImage) return false;
  return access(filenameOfImage, R_OK) == 0;
}

const char *resourcePath(const char *name) {
  char exe[1024];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return nullptr;
  exe[length] = 0;
  const char *slash = strrchr(exe, '/');
  if (!slash) return nullptr;
  size_t dirLength = size_t(slash - exe) + 1;
  if (resourceIn(exe, dirLength, name)) return filenameOfImage;
  char shared[1024 + 32];
  snprintf(shared, sizeof shared, "%.*s../share/engine/", int(dirLength), exe);
  if (resourceIn(shared, strlen(shared), name)) return filenameOfImage;
  filenameOfImage[0] = 0;
  return nullptr;
}

// Names the engine's default image when none was given.
static void requestImageName() {
  if (startUpSettings.imageFilename) return;
  if (const char *path = resourcePath("resource.im")) setOption("=", path);
}

int qvMain(int argc, char **argv, char **) {
  occupyClosedStandardDescriptors();
  // The user's locale for text and input, but numbers stay C's: a C
  // function a program calls reads and prints them with a point, as the
  // engine's own number text does.
  setlocale(LC_ALL, "");
  setlocale(LC_NUMERIC, "C");
  startUpSettings.program_argc = argc;
  startUpSettings.program_argv = argv;
  startUpSettings.programPath = argc > 0 && argv[0] ? argv[0] : "engine";
  const char *slash = strrchr(startUpSettings.programPath, '/');
  startUpSettings.programName = slash ? slash + 1 : startUpSettings.programPath;
  initError();
  if (!isFinderLaunch(argc, argv)) parseEngineOptions(argc, argv);
  readEnvironmentSettings();
  if (!startUpSettings.reportVersionOnly) requestImageName();
  startSupervisor();
  return 0;
}
