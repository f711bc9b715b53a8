// Pending signals inside long native loops.
//
// The interpreter runs signal handlers between bytecodes; a native loop runs none, so it lets
// them through itself, every few thousand steps: Ctrl-C, signal.alarm and timers then act
// about as promptly as in the same loop written in Python, at the cost of a count per step.
#pragma once

#include "support/ref.hpp"

namespace support {

class Interrupts {
public:
    // One step of the loop; every `interval` steps, runs the handlers of pending signals, as
    // the interpreter does between bytecodes, and throws what a handler raised. Python code
    // may run here: the loop must hold no borrowed reference across it.
    //
    // Py_MakePendingCalls handles signals first, on the main thread only, as the interpreter
    // does. PyErr_CheckSignals would first run a collection the interpreter has scheduled: a
    // gc callback written in Python (pytest has one) then takes the signal, and the
    // KeyboardInterrupt it raises there is reported as unraisable and lost.
    void poll() {
        if (--countdown_ != 0) return;
        countdown_ = interval;
        if (Py_MakePendingCalls() < 0) raise();
    }

private:
    static constexpr unsigned interval = 4096;
    unsigned countdown_ = interval;
};

}  // namespace support
