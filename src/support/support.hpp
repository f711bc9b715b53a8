// Everything a module of this project needs to live inside the interpreter.
#pragma once

#include "support/builtins.hpp"
#include "support/calls.hpp"
#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/interrupts.hpp"
#include "support/module.hpp"
#include "support/names.hpp"
#include "support/ref.hpp"
#include "support/traceback.hpp"
