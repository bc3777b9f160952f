// The process-wide setting that the port layer and the supply driver read.
// It is the charger's (it never changes it), declared and defined here, at
// the bottom of the house, so that every layer and every tool built on them
// finds it without linking anything above.
#pragma once

// Verbosity of the diagnostic traces on standard error: the port layer and
// the supply driver trace above 0, 3 or 4. The charger never changes it.
extern int DEBUG_LEVEL;
