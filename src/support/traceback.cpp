#include "support/traceback.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace support {

void add_traceback_entry(const char* function_name, const char* file_name, int line) noexcept {
    _PyTraceback_Add(function_name, file_name, line);
}

}  // namespace support
