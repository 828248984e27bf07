// What the binding's files share: a Python exception raised through nanobind's error
// path, the check that an output overlaps no other array of its call, and the one place
// where the engine's status becomes a Python exception.
#ifndef PHASEMERGE_BINDING_SUPPORT_H
#define PHASEMERGE_BINDING_SUPPORT_H

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "phasemerge.h"

namespace phasemerge_binding {

// Sets a Python exception and leaves through nanobind's error path: the bound
// function's caller sees exactly this type and message.
[[noreturn]] void fail(PyObject *type, const char *message);

// The bytes an array occupies.
struct Span {
    const unsigned char *begin;
    const unsigned char *end;
};

template <class Array>
Span spanOf(const Array &array) {
    const auto *begin = reinterpret_cast<const unsigned char *>(array.data());
    return {begin, begin + array.nbytes()};
}

// Raises ValueError when `output` overlaps `wrapped` (unless it is exactly `wrapped`
// and `mayBeWrapped`) or any of `others`.
void requireSeparate(Span output, const char *name, Span wrapped,
                     std::initializer_list<Span> others, bool mayBeWrapped);

// Returns for PHASEMERGE_OK; otherwise raises the exception that says what the engine
// refused in `request`.
void raiseForStatus(int status, const PhasemergeRequest &request);

}  // namespace phasemerge_binding

#endif  // PHASEMERGE_BINDING_SUPPORT_H
