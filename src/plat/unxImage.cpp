// Image-file access on Unix.  Files opened for writing are kept in a small
// table that maps the descriptor to its temporary and target paths.
#include "plat/unxImage.h"

#include "plat/lnxArena.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct PendingImage {
  int fd;
  std::string temporary, target;
};
std::vector<PendingImage> pendingImages;

PendingImage *pendingFor(int fd) {
  for (PendingImage &p : pendingImages)
    if (p.fd == fd) return &p;
  return nullptr;
}

void forget(int fd) {
  for (size_t i = 0; i < pendingImages.size(); i++)
    if (pendingImages[i].fd == fd) {
      pendingImages.erase(pendingImages.begin() + long(i));
      return;
    }
}

// The process's file-mode mask.  Linux shows it in /proc/self/status, so we
// read it there rather than set and restore it, which would briefly give any
// file another thread creates the mode 0666.  Kernels without the line fall
// back to the set-and-restore probe.
mode_t currentUmask() {
  if (FILE *status = fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, status)) found = sscanf(line, "Umask: %o", &mask) == 1;
    fclose(status);
    if (found) return mode_t(mask);
  }
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Makes a rename in the directory of [path] durable; answers 0 or errno.
// File systems that cannot sync a directory answer EINVAL, which is no
// failure of the write.
int syncDirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int status = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  close(fd);
  return status;
}

// A new file next to [path] named after it; answers its descriptor or -1.
int openTemporaryBeside(const std::string &path, std::string &temporary, int *error) {
  temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat old;
  mode_t bits = 0666;
  if (stat(path.c_str(), &old) == 0) {
    bits = old.st_mode & 07777;
  } else {
    bits &= ~currentUmask();
  }
  if (fchmod(fd, bits) != 0) {
    *error = errno;
    close(fd);
    unlink(temporary.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

int pdOpenImage(const char *path, int mode, int *error) {
  *error = 0;
  if (mode == 0) {
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) *error = errno;
    return fd;
  }
  std::string temporary;
  int fd = openTemporaryBeside(path, temporary, error);
  if (fd >= 0) pendingImages.push_back({fd, temporary, path});
  return fd;
}

longlong pdRead(int fd, void *buffer, q32 length, int *error) {
  *error = 0;
  q8 *at = static_cast<q8 *>(buffer);
  ulonglong done = 0;
  while (done < length) {
    ssize_t n = read(fd, at + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return -1;
    }
    if (n == 0) break;
    done += ulonglong(n);
  }
  return longlong(done);
}

longlong pdWrite(int fd, const void *buffer, q32 length, int *error) {
  *error = 0;
  const q8 *at = static_cast<const q8 *>(buffer);
  ulonglong done = 0;
  while (done < length) {
    ssize_t n = write(fd, at + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return -1;
    }
    if (n == 0) {
      *error = ENOSPC;
      return -1;
    }
    done += ulonglong(n);
  }
  return longlong(done);
}

int pdCloseImage(int fd) {
  PendingImage *pending = pendingFor(fd);
  if (!pending) return close(fd) == 0 ? 0 : errno;
  PendingImage p = *pending;
  forget(fd);
  int status = 0;
  if (fsync(fd) != 0) status = errno;
  if (close(fd) != 0 && status == 0) status = errno;
  if (status == 0 && rename(p.temporary.c_str(), p.target.c_str()) != 0) status = errno;
  if (status != 0) {
    unlink(p.temporary.c_str());
    return status;
  }
  return syncDirectoryOf(p.target);
}

void pdDiscardImage(int fd) {
  PendingImage *pending = pendingFor(fd);
  if (pending) {
    unlink(pending->temporary.c_str());
    forget(fd);
  }
  close(fd);
}

q32 pdMapFile(int fd, ulonglong offset, q32 length, q32 address) {
  if (q32 at = arenaMapFileAt(fd, offset, length, address)) return at;
  perror("mmap error, retrying");
  if (q32 at = arenaMapFile(fd, offset, length)) return at;
  fprintf(stderr, "mmap error again\n");
  return 0;
}

bool pdBlessSnapshot(const char *, ulonglong) { return true; }
