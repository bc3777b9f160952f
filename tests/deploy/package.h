// The lab's package as package_build.cmake makes it, in two releases:
// release 1 with the rigs bay1 (TCP) and bay2 (serial lines), release 2
// with bay1 only.
#pragma once

#include <dirent.h>

#include <string>

namespace deploy {

inline const std::string LAB_PACKAGE = "charger-testlab";

// The one .deb in PACKAGE_WORK/release<release>; empty when there is none.
inline std::string packageOf(int release) {
    const std::string dir = std::string(PACKAGE_WORK) + "/release" + std::to_string(release);
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name.ends_with(".deb")) found = dir + "/" + name;
        }
        closedir(d);
    }
    return found;
}

}  // namespace deploy
