// Prints the explorer's schedules of COUNT seeds from FIRST on, as
// explore --schedule describes each: built once as the explorer has it and
// once with a kind appended to its table, for the check that a seed keeps
// its schedule when a kind is added.
#include <cstdio>
#include <cstdlib>

#include "schedule.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: explore_schedules FIRST COUNT\n", stderr);
        return 2;
    }
    const unsigned long long first = std::strtoull(argv[1], nullptr, 10);
    const unsigned long long count = std::strtoull(argv[2], nullptr, 10);
    for (unsigned long long seed = first; seed < first + count; ++seed)
        std::fputs(explore::describe(explore::drawSchedule(seed)).c_str(), stdout);
    return 0;
}
