// The instruments' endpoints, fixed when the program is built: each charger
// executable is linked with one generated definition of them (from
// endpoints.cpp.in), one per rig.
#pragma once

// The charger's name: "charger", or "charger-NAME" for a rig.
extern const char* const CHARGER_NAME;
extern const char* const PACK_ENDPOINT;
extern const char* const SUPPLY_ENDPOINT;
// The supply's model, by its name in the driver's list ("xantrex", "scpi").
extern const char* const SUPPLY_MODEL;
// The directory of the metrics file (node_exporter's textfile directory),
// "" when the charger writes none.
extern const char* const METRICS_DIRECTORY;
