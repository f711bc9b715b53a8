// Traceback entries for code that runs natively: the module body and class bodies.
#pragma once

namespace support {

// Puts an entry for `function_name` at `file_name`:`line` in front of the traceback of the
// exception being raised, as the interpreter does for each frame it leaves.
void add_traceback_entry(const char* function_name, const char* file_name, int line) noexcept;

}  // namespace support
