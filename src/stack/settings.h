// What the command line and the environment asked of the engine, in one
// record.  Start-up fills it while it reads its arguments and then the
// engine's environment variables, each once, before the system runs; every
// layer reads it here, so none of them needs the shell, the option parser
// or getenv.
#pragma once
#include "mman/mmTypes.h"

constexpr int guiLibraryFilenameSize = 1024;  // longest -guilib path

struct EngineSettings {
  int program_argc = 0;               // the argument count given to qvMain
  char **program_argv = nullptr;      // the argument vector, untouched: the image reads it whole
  const char *programPath = nullptr;  // the first argument, the program's path
  const char *programName = nullptr;  // the path after its last "/"
  const char *imageFilename = nullptr;  // -= or a bare argument; points into argv
  bool printHelp = false;               // -?
  bool showHerald = false;              // -gui/-guilib on, -nologo/-noherald off
  bool loadGUIOnStartup = false;        // -gui, -guilib
  char guiLibraryFilename[guiLibraryFilenameSize + 1] = {};  // -guilib
  const char *desiredLoadPolicyName = nullptr;  // -l; points into argv, checked with the header
  q32 extraHeapBytesOption = 0;                 // -h
  q32 nmZoneSizeOption = 0;                     // -z
  bool nmZoneSizeGiven = false;                 // -z was given (0 asks for the minimum)
  bool reportVersionOnly = false;               // -v
  bool dumpStackOnExit = false;                 // -xq, -Xq

  // The environment's settings; a malformed count stops start-up.  0 or
  // null where the variable is unset or empty.
  ulonglong memoryLimitBytes = 0;          // ENGINE_MEMORY_LIMIT, a byte count
  int stackDepthFrames = 0;                // ENGINE_STACK_DEPTH, a frame count
  int ppcThreshold = 0;                    // ENGINE_PPC_THRESHOLD, runs before translating (1 to 255)
  bool ppcInterpretOnly = false;           // ENGINE_PPC_INTERPRET, other than "0": no translation
  bool ppcScramblesFlags = false;          // ENGINE_PPC_SCRAMBLE_FLAGS, other than "0"
  const char *ppcCountsFile = nullptr;     // ENGINE_PPC_COUNTS: the interpreter's counts at exit
  const char *ppcJitStatsFile = nullptr;   // ENGINE_PPC_JIT_STATS: the translator's figures at exit
  const char *ppcJitCodeFile = nullptr;    // ENGINE_PPC_JIT_CODE: the translated code at exit
  const char *printFile = nullptr;         // ENGINE_PRINT_FILE: where print jobs go
};

// The record as start-up fills it.  Besides start-up only the image writes
// it, through the "imageName" named variable, which renames the image.
extern EngineSettings startUpSettings;

// What every layer reads.
inline const EngineSettings &settings() { return startUpSettings; }
