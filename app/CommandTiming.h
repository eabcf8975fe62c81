#pragma once

// A measuring mode of the host program. With TERVIO_TIME_COMMANDS=N in its environment the client,
// at its first "all synced", sends N blocking metadata commands (command 5, the space's change
// stamp) one after another from its sync thread, through the program's own API client and
// connections as every command of the engine goes, prints the time of each on standard output in
// one line ("command-times-ms: T1 T2 ..."; "command-failures: K" first when some failed) and ends
// through its quit path. The benchmarks time the program's commands with it.

class CKdCore;

namespace kdhost {

// Arms the mode when the environment asks for it.
void armCommandTiming(CKdCore& core);

}  // namespace kdhost
