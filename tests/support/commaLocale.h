// A locale whose decimal point is a comma (de_DE.UTF-8), built once per
// process by localedef into a directory of its own, so no test depends on
// the locales a machine happens to have.  (locale_t)0 when it cannot be
// built (no localedef or no locale sources): the caller skips.
#pragma once
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale.h>
#include <string>
#include <unistd.h>

inline locale_t commaLocale() {
  static locale_t made = [] {
    char dir[] = "/tmp/commaLocaleXXXXXX";
    if (!mkdtemp(dir)) return locale_t(0);
    std::string command = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    locale_t loc = locale_t(0);
    if (std::system(command.c_str()) == 0) {
      const char *old = getenv("LOCPATH");
      std::string saved = old ? old : "";
      setenv("LOCPATH", dir, 1);
      loc = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t(0));
      if (old) setenv("LOCPATH", saved.c_str(), 1);
      else unsetenv("LOCPATH");
    }
    // The loaded locale lives in memory; its files are no longer needed.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return loc;
  }();
  return made;
}

// Runs [body] with the comma locale as this thread's locale.
template <typename F> void inCommaLocale(F body) {
  locale_t old = uselocale(commaLocale());
  body();
  uselocale(old);
}
