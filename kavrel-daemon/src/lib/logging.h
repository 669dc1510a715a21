#pragma once

// The daemon's log: leveled lines on standard output, "kavrel_daemon" as their target.

namespace kavrel::daemon {

// Level from SPDLOG_LEVEL (the facility's own loader), info when unset or unreadable. Lines
// read "<UTC time> <LEVEL> kavrel_daemon: <message> <field>=<value> ...". Colours only on a
// terminal, and never when NO_COLOR is set to a non-empty value.
void set_up_logging();

}  // namespace kavrel::daemon
