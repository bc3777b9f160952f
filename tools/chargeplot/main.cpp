// chargeplot: draws a charge log, or follows one live as it grows.
#include <glob.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "follow.h"
#include "plot.h"
#include "util/version.h"

namespace {

constexpr const char* USAGE =
    "usage: chargeplot LOG PNG                  draw a charge log\n"
    "       chargeplot --script LOG FILE        write the gnuplot script that draws it\n"
    "       chargeplot --follow [--once] PATH...\n"
    "                                           follow charge logs as they grow, one line each (PATH:\n"
    "                                           a log, or a rig's directory: its newest charge log)\n"
    "       chargeplot --help                   this text\n";

int usage(const char* why) {
    fprintf(stderr, "chargeplot: %s\n%s", why, USAGE);
    return 2;
}

// A path that is not there but holds a pattern ("/var/lib/charger-*", quoted
// past a shell) stands for what it matches, in order.
void addExpanded(const std::string& path, std::vector<std::string>* paths) {
    struct stat info {};
    glob_t matches{};
    if (stat(path.c_str(), &info) != 0 && path.find_first_of("*?[") != std::string::npos &&
        glob(path.c_str(), 0, nullptr, &matches) == 0) {
        for (std::size_t i = 0; i < matches.gl_pathc; ++i) paths->push_back(matches.gl_pathv[i]);
        globfree(&matches);
        return;
    }
    globfree(&matches);
    paths->push_back(path);
}

}  // namespace

int main(int argc, char** argv) {
    if (printVersionIfAsked(argc, argv, "chargeplot")) return 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            return 0;
        }
    }
    if (argc >= 2 && strcmp(argv[1], "--follow") == 0) {
        bool once = false;
        std::vector<std::string> paths;
        for (int i = 2; i < argc; ++i) {
            if (strcmp(argv[i], "--once") == 0) {
                once = true;
            } else {
                addExpanded(argv[i], &paths);
            }
        }
        if (paths.empty()) return usage("--follow takes one or more logs or directories");
        return followChargeLogs(paths, once);
    }
    if (argc >= 2 && strcmp(argv[1], "--script") == 0) {
        if (argc != 4) return usage("--script takes a log and a file");
        return drawChargePlot(argv[2], argv[3], true);
    }
    if (argc != 3) return usage("expected a log and an image");
    if (argv[1][0] == '-' && argv[1][1] != '\0') return usage("unknown option");
    return drawChargePlot(argv[1], argv[2], false);
}
