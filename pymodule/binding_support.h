// What the binding's files share: a Python exception raised through nanobind's error
// path, and the one place where the engine's status becomes a Python exception.
#ifndef PHASEMERGE_BINDING_SUPPORT_H
#define PHASEMERGE_BINDING_SUPPORT_H

#include <nanobind/nanobind.h>

#include "phasemerge.h"

namespace phasemerge_binding {

// Sets a Python exception and leaves through nanobind's error path: the bound
// function's caller sees exactly this type and message.
[[noreturn]] void fail(PyObject *type, const char *message);

// Returns for PHASEMERGE_OK; otherwise raises the exception that says what the engine
// refused in `request`.
void raiseForStatus(int status, const PhasemergeRequest &request);

}  // namespace phasemerge_binding

#endif  // PHASEMERGE_BINDING_SUPPORT_H
