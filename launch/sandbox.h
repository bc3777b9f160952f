// The namespace sandbox the end-to-end tests and the benchmarks run in: the
// calling process gets network and mount namespaces of its own (and a user
// namespace with a root mapping when it is not root), a loopback that is up
// and nothing else, and a fresh /dev. Children started afterwards inherit
// all of it.
#pragma once

#include <string>

namespace testsupport {

// Enters the namespaces and brings loopback up: the fixed ports and every
// address belong to this process alone from here on. On failure, why says
// what the kernel refused.
bool enterNamespaces(std::string* why);

// Puts a tmpfs on /dev holding null, zero, full, random, urandom and tty
// (bind mounts of the host's nodes), a private devpts on /dev/pts with
// /dev/ptmx pointing into it (openpty keeps working), /dev/shm and the
// fd/stdin/stdout/stderr links. It is built in staging, an empty directory
// that is left empty, and moved onto /dev whole. Nothing listens on
// /dev/log: the caller binds its own reader there.
bool buildDev(const std::string& staging, std::string* why);

// Path of libfaketime.so.1 (the environment variable E2E_LIBFAKETIME, or the
// usual multiarch paths), or empty when it is not installed.
std::string libfaketimePath();

}  // namespace testsupport
