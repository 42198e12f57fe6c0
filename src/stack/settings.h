// What the command line asked of the engine, in one record.  Start-up fills
// it while it reads its arguments, before the system runs; every layer reads
// it here, so none of them needs the shell or the option parser.
#pragma once
#include "mman/mmTypes.h"

constexpr int guiLibraryFilenameSize = 1024;  // longest -guilib path

struct EngineSettings {
  int argc = 0;                       // the argument count given to qvMain
  char **argv = nullptr;              // the argument vector, untouched: the image reads it whole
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
};

// The record as start-up fills it.  Besides start-up only the image writes
// it, through the "imageName" named variable, which renames the image.
extern EngineSettings startUpSettings;

// What every layer reads.
inline const EngineSettings &settings() { return startUpSettings; }
