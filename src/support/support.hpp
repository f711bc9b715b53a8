// Everything a module of this project needs to live inside the interpreter.
#pragma once

#include "support/builtins.hpp"
#include "support/classes.hpp"
#include "support/function.hpp"
#include "support/interrupts.hpp"
#include "support/module.hpp"
#include "support/ref.hpp"
#include "support/traceback.hpp"
