# Writes OUTPUT, the source of the build's version and commit (for the
# programs' --version), run by the build at every build:
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P buildInfo.cmake
# The commit is git's where the source is a git checkout and git is there,
# else the one git archive wrote into tools/archiveCommit.txt, else
# "unknown".  OUTPUT is rewritten only when its text changes, so that a
# build at the same commit compiles and links nothing again.
set(commit "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12 --exclude=*
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    set(commit "")
  endif()
endif()
if(commit STREQUAL "" AND EXISTS "${SOURCE_DIR}/tools/archiveCommit.txt")
  file(STRINGS "${SOURCE_DIR}/tools/archiveCommit.txt" archived LIMIT_COUNT 1 REGEX "^[0-9a-f]+$")
  if(archived)
    set(commit "${archived}")
  endif()
endif()
if(commit STREQUAL "")
  set(commit "unknown")
endif()
set(text "// Written by the build (tools/buildInfo.cmake) at every build.
#include \"stack/buildInfo.h\"

const char engineVersion[] = \"${VERSION}\";
const char engineCommit[] = \"${commit}\";
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
