// The user-defaults file: records of "<key bytes> <value bytes>\n" followed
// by the key, the value and a newline, so keys and values may hold any
// byte.  Written whole to a fresh owner-only file that replaces the old one.
#include "plat/unxDefaults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Store = std::map<std::string, std::string>;

// The store's directory, created owner-only when [create]; empty when
// neither XDG_CONFIG_HOME nor HOME is set.
std::string storeDirectory(bool create) {
  std::string base;
  if (const char *xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg) base = xdg;
  else if (const char *home = getenv("HOME"); home && *home) base = std::string(home) + "/.config";
  else return "";
  if (create) mkdir(base.c_str(), 0700);
  std::string dir = base + "/engine";
  if (create) mkdir(dir.c_str(), 0700);
  return dir;
}

Store readStore(const std::string &path) {
  Store store;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return store;
  unsigned long keyLength, valueLength;
  while (fscanf(f, "%lu %lu", &keyLength, &valueLength) == 2 && fgetc(f) == '\n') {
    if (keyLength > (1ul << 24) || valueLength > (1ul << 24)) break;
    std::string key(keyLength, '\0'), value(valueLength, '\0');
    if (fread(key.data(), 1, keyLength, f) != keyLength || fread(value.data(), 1, valueLength, f) != valueLength ||
        fgetc(f) != '\n')
      break;
    store[key] = value;
  }
  fclose(f);
  return store;
}

bool writeStore(const std::string &path, const Store &store) {
  std::string temporary = path + ".new";
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FILE *f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    return false;
  }
  bool ok = true;
  for (const auto &[key, value] : store) {
    ok = fprintf(f, "%zu %zu\n", key.size(), value.size()) > 0 && fwrite(key.data(), 1, key.size(), f) == key.size() &&
         fwrite(value.data(), 1, value.size(), f) == value.size() && fputc('\n', f) != EOF && ok;
  }
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    int err = errno;
    unlink(temporary.c_str());
    errno = err;
  }
  return ok;
}

}  // namespace

bool setUserDefault(const std::string &key, const std::string *value) {
  std::string dir = storeDirectory(true);
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string path = dir + "/defaults";
  Store store = readStore(path);
  if (value) store[key] = *value;
  else store.erase(key);
  return writeStore(path, store);
}

bool getUserDefault(const std::string &key, std::string &value) {
  std::string dir = storeDirectory(false);
  if (dir.empty()) return false;
  Store store = readStore(dir + "/defaults");
  auto found = store.find(key);
  if (found == store.end()) return false;
  value = found->second;
  return true;
}
