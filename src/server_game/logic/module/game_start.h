// The steps of the game program's start that main runs in order; each logs
// at fatal level (launch status "fail", exit status 1) when it cannot go on.
#pragma once

#include <string>

namespace game {

// Buffered rotating log file, the alert hook on error records, the
// framework's log functions and the gate's write counter.
void InitLog();
// "" when the working directory holds "resources", else "../".
std::string ResourceRoot();
// The bus connection on this server's three subjects, then the area store.
void DoInitEnvDriver();
// The server's global-information and counter records on a first start.
void TryCreateBasicDBInfo();
// Reads the server record and applies its clock offset at once.
void LoadServerRecordAndClock();
// The profiling endpoint on the gate port + 5 unless one is configured.
void TryStartPprof();

// The exit status of the stop: every reason to end non-zero raises it, the
// highest wins (0 when none). Any thread.
void RaiseExitStatus(int status);
int ExitStatus();

}  // namespace game
