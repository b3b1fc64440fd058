// Runs an outside program and captures what it writes on standard output.
//
// The program is looked up by name on the executable search path (PATH) and
// started directly with the given argument vector, never through a shell.
// Its standard input is empty (/dev/null), its standard error is discarded,
// and the call waits for it to end, reading all of its output meanwhile, for
// at most `time_limit` (by default without a limit): then the program, and whatever it started, is killed
// and the call fails with "{name} did not finish within {ms} ms".
//
// Fails when the program cannot be started (the error is the system's text)
// or overstays its time; a program that starts and fails reports its exit
// code. Any thread
// may call it; the child inherits no other open file of the process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "quorvel/result.h"

namespace quorvel::ingest {

struct ProgramRun {
    int exit_code = -1;  // -1 when the program was ended by a signal
    std::string output;  // standard output, whole and unchanged
};

Result<ProgramRun> run_program(const std::string& name, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit = std::chrono::milliseconds::max());

}  // namespace quorvel::ingest
