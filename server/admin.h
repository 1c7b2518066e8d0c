// The admin command line (`tallowguard-server admin --db FILE ...`): works on
// the same database as a running server. Prints to stdout; a failure prints
// one line on stderr.
#pragma once

// argv[0] is "admin". Returns the exit code: 0 on success, 1 on failure
// (2 for a command line that cannot be read).
int admin_main(int argc, char** argv);
