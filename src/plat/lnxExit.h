// Process exit, the debugger trap and the platform's start-up hook.
#pragma once

// Ends the process with exit([status]); standard output is flushed first.
[[noreturn]] void pdExit(int status);

// Answers whether a debugger is tracing this process (TracerPid in
// /proc/self/status is not 0).
bool debuggerAttached();

// Stops in an attached debugger with a trap; does nothing when none is
// attached, since an untraced trap would kill the process.
void pdInvokeDebugger();

// The platform's start-up hook; nothing to do on this host.
void pdInitPlatform();
