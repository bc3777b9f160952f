// chargeplot: draws a charge log, or follows one live as it grows.
#include <glob.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "follow.h"
#include "plot.h"
#include "util/version.h"

namespace {

// Printed to stdout for --help, and to stderr after the reason when usage() rejects a command
// line.
constexpr const char* USAGE =
    "usage: chargeplot LOG PNG                  draw a charge log (PNG only: a name ending in .png)\n"
    "       chargeplot --script LOG FILE        write the gnuplot script that draws it\n"
    "       chargeplot --follow [--once] PATH...\n"
    "                                           follow charge logs as they grow, one line each (PATH:\n"
    "                                           a log, or a rig's directory: its newest charge log)\n"
    "       chargeplot --help                   this text\n"
    "       chargeplot --version                the version\n";

// Status 2 marks a wrong command line, apart from the 1 that a failed drawing or follow returns.
int usage(const std::string& why) {
    fprintf(stderr, "chargeplot: %s\n%s", why.c_str(), USAGE);
    return 2;
}

// The check ignores case: "plot.PNG" passes. A name shorter than four characters never does.
bool endsWithPng(const std::string& name) {
    if (name.size() < 4) return false;
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return suffix == ".png";
}

// A path that is not there but holds a pattern ("/var/lib/charger-*", quoted
// past a shell) stands for what it matches, in order.
void addExpanded(const std::string& path, std::vector<std::string>* paths) {
    struct stat info {};
    glob_t matches{};
    // An existing path is taken as given, even one with '*' in its name. A pattern that matches
    // nothing keeps its own text, so following waits for it and --once reports that it is not
    // there.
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
    // This runs before any parsing, and --help anywhere wins over every later check, even an
    // unknown option.
    if (printVersionIfAsked(argc, argv, "chargeplot")) return 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            return 0;
        }
    }
    // Options in any order, before or after the operands.
    bool follow = false;
    bool once = false;
    bool script = false;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--follow") {
            follow = true;
        } else if (arg == "--once") {
            once = true;
        } else if (arg == "--script") {
            script = true;
        } else if (arg == "--version") {
            return usage("--version takes nothing else");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("unknown option '" + arg + "'");
        } else {
            operands.push_back(arg);
        }
    }
    if (follow && script) return usage("--follow and --script do not go together");
    if (once && !follow) return usage("--once goes with --follow");
    if (follow) {
        if (operands.empty()) return usage("--follow takes one or more logs or directories");
        std::vector<std::string> paths;
        // One operand may become several paths, in the sorted order glob gives, or none if the
        // pattern is dropped.
        for (const std::string& operand : operands) addExpanded(operand, &paths);
        return followChargeLogs(paths, once);
    }
    // A third operand is named before the counts are checked, so "LOG PNG extra" points at
    // "extra".
    if (operands.size() > 2) return usage("unexpected argument '" + operands[2] + "'");
    if (script) {
        if (operands.size() != 2) return usage("--script takes a log and a file");
        return drawChargePlot(operands[0], operands[1], true);
    }
    if (operands.size() != 2) return usage("expected a log and an image");
    // The .png check is only for drawing: --script has already returned and writes to any name.
    if (!endsWithPng(operands[1])) {
        return usage("cannot write '" + operands[1] +
                     "': the image is PNG only, to a name ending in .png (--script writes the gnuplot "
                     "script, for any other format)");
    }
    return drawChargePlot(operands[0], operands[1], false);
}
