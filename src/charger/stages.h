// The charge's setpoints and the rule that steps its current down: what the
// charger follows, and what a reader of its charge log follows after it.
#pragma once

#include <array>

// The supply's voltage for the whole charge, and the current of each stage.
constexpr double CHARGE_VOLTS = 35.9;
constexpr std::array<double, 4> STAGE_CURRENT{45.0, 22.5, 12.5, 7.5};
constexpr int FINAL_STAGE = 3;
constexpr int ALL_CELLS_BALANCED = 0xFF;

// Whether an accepted reply whose balance register is balance moves the
// charge on from stage: any balancing cell steps the first two stages down;
// the last step waits for every cell. In the final stage it is the end of
// charge, and the pack is commanded off.
constexpr bool balanceAdvances(int stage, int balance) {
    return stage < 2 ? balance != 0 : balance == ALL_CELLS_BALANCED;
}
