// What a program says of its build on --version: the project's version and
// the commit its source was taken from ("unknown" when the build could not
// tell).  The build writes their definitions at every build.
#pragma once

extern const char engineVersion[];
extern const char engineCommit[];
