// Ctrl+C and SIGTERM for the command-line programs. The first signal asks every wait to end:
// waits look at stop_requested() at least every 50 ms, and the program then closes its bus and
// exits with interrupted_status(). A second signal ends the program at once, and so does the
// first when the program has not ended STOP_GRACE_S after it (a call the kernel will not
// interrupt, such as opening a FIFO nobody writes).
#pragma once

inline constexpr double STOP_GRACE_S = 0.6;

// Installs the handlers; `program` starts the line printed when the program is ended for the
// operator.
void install_stop_signals(const char* program);
bool stop_requested();
// 130 after SIGINT, 143 after SIGTERM (128 + the signal), 0 before either.
int interrupted_status();
// Prints "<program>: interrupted (SIGINT)" (or SIGTERM) to standard error once the command
// has closed its bus, and returns interrupted_status() to exit with.
int report_interrupted();
