// The live view: one line per followed charge log (or rig directory) as the
// charger appends to it.
#pragma once

#include <string>
#include <vector>

// Follows each path (a charge log, or a directory whose newest charge log
// with a record is followed) until SIGINT or SIGTERM; with once, shows the
// view once and returns. Several paths get a line each, named. Returns the
// exit status.
int followChargeLogs(const std::vector<std::string>& paths, bool once);
