// The one version of the charger and its tools, set by the build (project()
// in the top CMakeLists.txt, as CHARGER_VERSION).
#pragma once

#include <cstdio>
#include <cstring>

// When the command line is "--version" alone, prints "NAME VERSION" on
// standard output and returns true; nothing else is done.
inline bool printVersionIfAsked(int argc, char** argv, const char* name) {
    if (argc != 2 || strcmp(argv[1], "--version") != 0) return false;
    printf("%s %s\n", name, CHARGER_VERSION);
    return true;
}
