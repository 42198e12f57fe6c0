// Image-file access on Unix.  Files opened for writing are kept in a small
// table that maps the descriptor to its temporary and target paths.
#include "plat/unxImage.h"

#include "plat/lnxArena.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The links a path may pass through, as many as the system itself follows.
constexpr int maxLinkHops = 40;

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

// A save writes "<image>.saving-<pid>-XXXXXX" beside the image and renames
// it over the image when complete.  The pid tells whose it is: one whose
// process is gone was left by a killed save.
std::string temporaryPrefix(const std::string &path) { return path + ".saving-"; }

// The file a path names, through any chain of symbolic links (a dangling
// last link names the file it would create).  A save replaces that file,
// never the link.  Answers "" for a chain longer than the system follows
// itself (a loop).
std::string followLinks(std::string path) {
  for (int hops = 0; hops < maxLinkHops; hops++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n <= 0 || size_t(n) >= link.size()) return path;
    link.resize(size_t(n));
    size_t slash = path.rfind('/');
    path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
  }
  return "";
}

// Removes the temporaries of [path] that saves of processes no longer
// running left behind.
void removeStaleTemporaries(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string prefix = temporaryPrefix(slash == std::string::npos ? path : path.substr(slash + 1));
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char *end = nullptr;
    long pid = strtol(name.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || *end != '-' || strlen(end) != 7 || pid == long(getpid())) continue;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(d), name.c_str(), 0);
  }
  closedir(d);
}

// A standard descriptor the program closed leaves its number free: the image
// is never written where the program's output goes.  Answers [fd] moved above
// 2, or -1 with errno set.
int aboveStandardDescriptors(int fd) {
  if (fd > 2) return fd;
  int high = fcntl(fd, F_DUPFD, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return high;
}

// A new file next to [path] named after it; answers its descriptor or -1.
int openTemporaryBeside(const std::string &path, std::string &temporary, int *error) {
  temporary = temporaryPrefix(path) + std::to_string(getpid()) + "-XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  fd = aboveStandardDescriptors(fd);
  if (fd < 0) {
    *error = errno;
    unlink(temporary.c_str());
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
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      *error = errno;
      return -1;
    }
    struct stat st;
    int problem = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : pdNotRegularFile;
    if (problem) {
      *error = problem;
      close(fd);
      return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  // An empty name names no file (followLinks would answer it as a loop).
  if (path[0] == 0) {
    *error = ENOENT;
    return -1;
  }
  std::string target = followLinks(path), temporary;
  // The save renames its temporary over the target: over a device, a FIFO
  // or a directory that would replace the node itself.  The answer is an
  // errno, since the snapshot primitive hands it to the image.
  struct stat st;
  if (target.empty() || (stat(target.c_str(), &st) != 0 && errno == ELOOP)) {
    *error = ELOOP;
    return -1;
  }
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
    return -1;
  }
  int fd = openTemporaryBeside(target, temporary, error);
  if (fd >= 0) pendingImages.push_back({fd, temporary, target});
  return fd;
}

longlong pdFileBytes(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? longlong(st.st_size) : -1;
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
  removeStaleTemporaries(p.target);
  return syncDirectoryOf(p.target);
}

const char *pdOpenErrorText(int error) {
  return error == pdNotRegularFile ? "not a regular file" : strerror(error);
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
