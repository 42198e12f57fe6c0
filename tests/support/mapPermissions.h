// The permissions of this process's mappings, as /proc/self/maps shows them.
#pragma once
#include <cstdio>
#include <string>

// The permissions ("rwxp" form) of the mapping that holds [addr], or "".
inline std::string mapPermissions(unsigned long long addr) {
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps) return "";
  char line[512];
  std::string perms;
  while (perms.empty() && fgets(line, sizeof line, maps)) {
    unsigned long long lo, hi;
    char p[5] = {};
    if (sscanf(line, "%llx-%llx %4s", &lo, &hi, p) == 3 && lo <= addr && addr < hi) perms = p;
  }
  fclose(maps);
  return perms;
}
