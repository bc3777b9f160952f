// sandbox COMMAND [ARGS...]: runs COMMAND in the namespace sandbox the
// end-to-end tests use (sandbox.h), for the benchmark scripts. Exit status
// 125 when the sandbox cannot be made (the reason is on standard error),
// otherwise COMMAND's own (it replaces this process).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sandbox.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sandbox COMMAND [ARGS...]\n");
        return 125;
    }
    std::string why;
    if (!testsupport::enterNamespaces(&why)) {
        std::fprintf(stderr, "sandbox: %s\n", why.c_str());
        return 125;
    }
    char staging[] = "/tmp/sandbox-dev-XXXXXX";
    if (mkdtemp(staging) == nullptr) {
        std::perror("sandbox: mkdtemp");
        return 125;
    }
    const bool built = testsupport::buildDev(staging, &why);
    // Empty again once the new /dev has moved away, or after a failure
    // (the mount namespace, and any mount left in it, ends with us).
    rmdir(staging);
    if (!built) {
        std::fprintf(stderr, "sandbox: %s\n", why.c_str());
        return 125;
    }
    execvp(argv[1], argv + 1);
    std::perror("sandbox: exec");
    return 125;
}
