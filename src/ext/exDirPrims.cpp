// Directory primitives: listing, the directory test, making a directory and
// the working directory.  Failures come from the error-code table alone.
#include "ext/exOsPrims.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/unxSignal.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

#define FAIL_WITH_ERRNO(err, numA) FAIL_PRIM_WITH(primErrOsError, oopFromInt(err), numA)

// Why opendir failed when it left errno clear.
int reasonDirCannotOpen(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (access(path, R_OK | X_OK) != 0) return errno;
  return ENOMEM;
}

// The names of [dir] other than "." and "..", in reading order; the errno
// of a failed read otherwise.
int readNames(DIR *dir, std::vector<std::string> &names) {
  for (;;) {
    errno = 0;
    dirent *entry = readdir(dir);
    if (!entry) {
      if (errno == EINTR) continue;
      return errno;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

// Primitive 1690: the names are read first and the directory closed, then
// the Array is made and filled, so no partial Array is ever answered.
oop listDir(oop receiver) {
  char path[maxPathChars + 1];
  if (!pathOfFileName(receiver, path)) FAIL_PRIM(primErrBadReceiver, 0);
  pdBeginCritical();
  errno = 0;
  DIR *dir = opendir(path);
  int reason = dir ? 0 : errno ? errno : reasonDirCannotOpen(path);
  pdEndCritical();
  if (!dir) FAIL_WITH_ERRNO(reason, 0);
  std::vector<std::string> names;
  int readError = readNames(dir, names);
  closedir(dir);
  if (readError) FAIL_WITH_ERRNO(readError, 0);
  oop array = allocSmallObjInline(sysOop(arrayClassX), oopInt(4 * names.size()), hasPtrsBit, nilOop());
  if (array == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  for (size_t i = 0; i < names.size(); ++i) {
    oop name = STStringWithSize(names[i].data(), q32(names[i].size()));
    if (!name) FAIL_PRIM(primErrNoMemory, 0);
    objStoreSlot(array, q32(i), name);
  }
  return anyReq != anyAck ? commitPrimitiveAndHandleRequests(array) : array;
}

// Primitive 1602: true for a directory, false for a regular file.
oop isDirectory(oop receiver) {
  char path[maxPathChars + 1];
  struct stat st;
  if (oop error = statOfFileName(receiver, path, &st)) FAIL_PRIM_CODE(error, 0);
  if (S_ISDIR(st.st_mode)) return trueOop();
  if (S_ISREG(st.st_mode)) return falseOop();
  FAIL_PRIM(primErrInappropriate, 0);
}

// Primitive 1604.
oop makeDir(oop receiver) {
  char path[maxPathChars + 1];
  if (!pathOfFileName(receiver, path)) FAIL_PRIM(primErrBadReceiver, 0);
  errno = 0;
  if (mkdir(path, 0777) != 0) FAIL_WITH_ERRNO(errno, 0);
  return anyReq != anyAck ? commitPrimitiveAndHandleRequests(receiver) : receiver;
}

// Primitive 1605: the working directory, however long.
oop defaultDir(oop) {
  char *cwd = getcwd(nullptr, 0);
  if (!cwd) FAIL_PRIM(primErrGeneral, 0);
  oop path = stringFromC(cwd);
  free(cwd);
  if (!path) FAIL_PRIM(primErrNoMemory, 0);
  return path;
}

}  // namespace

void initDirPrims() {
  addCPrimitive(1690, listDir, 0);
  addCPrimitive(1602, isDirectory, 0);
  addCPrimitive(1604, makeDir, 0);
  addCPrimitive(1605, defaultDir, 0);
}
