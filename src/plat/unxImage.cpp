// Image-file access on Unix.  Files opened for writing are kept in a small
// table that maps the descriptor to its temporary and target paths.
#include "plat/unxImage.h"

#include "plat/lnxArena.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    mode_t mask = umask(0);
    umask(mask);
    bits &= ~mask;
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
  if (status != 0) unlink(p.temporary.c_str());
  return status;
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
