// The per-voxel stages of multi-echo phase (engine/echoes.h) for phasemerge.echoes. The
// echo tables are (echoes, voxels) views of the caller's arrays with any non-negative
// strides, so that neither layout of a 4D array is copied; float32 and float64. Every
// array is checked here before the engine sees a pointer; the stages run without the
// interpreter lock, and no C++ exception leaves a call.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/optional.h>

#include <complex>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "echoes.h"

#ifndef PHASEMERGE_ECHOES_MODULE
#error "PHASEMERGE_ECHOES_MODULE (the module's name) is set by the build"
#endif

namespace nb = nanobind;

namespace {

using Input = nb::ndarray<nb::ro, nb::device::cpu>;
using Output = nb::ndarray<nb::device::cpu>;

// Sets the Python error first and then throws nb::python_error, which picks up the pending error
// as it is constructed. Both steps touch interpreter state, so this must only be called while the
// interpreter lock is held.
[[noreturn]] void fail(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

enum class Kind { Float32, Float64 };

// Maps the runtime dtype to the tag that later picks the float or double instantiation. The match
// is exact, so integers, float16 and complex values raise TypeError. No return is needed after the
// last line because fail is noreturn.
template <class Array>
Kind kindOf(const Array &array, const char *name) {
    if (array.dtype() == nb::dtype<float>()) return Kind::Float32;
    if (array.dtype() == nb::dtype<double>()) return Kind::Float64;
    fail(PyExc_TypeError, std::string(name) + " must be float32 or float64");
}

// The bytes from an array's first element to just past its last, for the overlap check.
struct Extent {
    // A null begin marks an array without elements, which overlap treats as touching nothing.
    const unsigned char *begin = nullptr;
    const unsigned char *end = nullptr;
};

// Strides count elements, not bytes, so the offset of the last element is the sum of (length - 1)
// * stride over the axes, scaled by the item size at the end. A float32 array of shape (3, 4) with
// strides (4, 1) gives 2 * 4 + 3 * 1 = 11, so it ends 48 bytes after begin.
template <class Array>
Extent extentOf(const Array &array, const char *name) {
    std::int64_t last = 0;
    for (std::size_t axis = 0; axis < array.ndim(); ++axis) {
        if (array.shape(axis) == 0) return {};
        // With a negative stride the first element would not be the lowest address, and begin
        // would no longer bound the range from below.
        if (array.stride(axis) < 0) fail(PyExc_ValueError, std::string(name) + " must not have negative strides");
        last += (static_cast<std::int64_t>(array.shape(axis)) - 1) * array.stride(axis);
    }
    const auto *begin = static_cast<const unsigned char *>(array.data());
    return {begin, begin + (last + 1) * static_cast<std::int64_t>(array.itemsize())};
}

// Compares half-open byte ranges, so arrays that merely touch end to end pass. The test is
// conservative: two interleaved views of one buffer count as overlapping even if they share no
// element.
bool overlap(Extent a, Extent b) { return a.begin && b.begin && a.begin < b.end && b.begin < a.end; }

template <class Array>
void requireShape(const Array &array, const char *name, std::initializer_list<std::int64_t> shape) {
    bool same = array.ndim() == shape.size();
    std::size_t axis = 0;
    for (std::int64_t n : shape) {
        if (!same) break;
        same = static_cast<std::int64_t>(array.shape(axis++)) == n;
    }
    if (!same) fail(PyExc_ValueError, std::string(name) + " does not have the expected shape");
}

// Expects a two-dimensional array whose dtype the caller has already matched to T. The casts drop
// constness only to reach T, which is itself const for the inputs, so writing is possible only
// through tables made with a non-const T.
template <class T, class Array>
phasemerge::EchoTable<T> tableOf(const Array &array) {
    phasemerge::EchoTable<T> table;
    table.data = static_cast<T *>(const_cast<void *>(static_cast<const void *>(array.data())));
    table.echoStride = array.stride(0);
    table.voxelStride = array.stride(1);
    return table;
}

// Carries no strides and checks no dtype: the caller must have established both contiguity and the
// element type before indexing the result.
template <class T, class Array>
T *pointerOf(const Array &array) {
    return static_cast<T *>(const_cast<void *>(static_cast<const void *>(array.data())));
}

// Runs a stage without the interpreter lock; what it throws becomes a Python exception.
template <class Stage>
void runStage(Stage stage) {
    // The outcome is kept in flags because fail needs the interpreter lock, which is taken back
    // only when the inner block ends and released is destroyed.
    bool refused = false;
    bool failed = false;
    {
        nb::gil_scoped_release released;
        try {
            // Runs without the lock, so a stage must not create, raise or otherwise use Python
            // objects; it works on pointers and sizes taken from arrays that the caller keeps
            // alive until this returns.
            stage();
        } catch (const std::bad_alloc &) {
            refused = true;
        } catch (...) {
            failed = true;
        }
    }
    if (refused) fail(PyExc_MemoryError, "not enough memory for the echo stage");
    if (failed) fail(PyExc_RuntimeError, "the echo stage failed");
}

// The flags per voxel of the non-finite input (and, for a magnitude, negative values)
// and, with `rms`, the root mean square over the echoes.
void survey(const Input &values, Output bad, std::optional<Output> rms, int workers) {
    if (values.ndim() != 2) fail(PyExc_ValueError, "values must be an (echoes, voxels) table");
    const Kind kind = kindOf(values, "values");
    const std::int64_t echoes = static_cast<std::int64_t>(values.shape(0));
    const std::int64_t voxels = static_cast<std::int64_t>(values.shape(1));
    // The dimension count is tested before stride(0) is read, and unit stride is required because
    // the engine receives a bare pointer.
    if (bad.dtype() != nb::dtype<std::uint8_t>() || bad.ndim() != 1 || bad.stride(0) != 1) {
        fail(PyExc_TypeError, "bad must be a contiguous uint8 array");
    }
    requireShape(bad, "bad", {voxels});
    if (rms) {
        if (rms->dtype() != nb::dtype<double>() || rms->ndim() != 1 || rms->stride(0) != 1) {
            fail(PyExc_TypeError, "rms must be a contiguous float64 array");
        }
        requireShape(*rms, "rms", {voxels});
    }
    const Extent in = extentOf(values, "values");
    // All three pairs are tested: values with bad, values with rms, and bad with rms. The last two
    // apply only when rms is given.
    if (overlap(in, extentOf(bad, "bad")) || (rms && (overlap(in, extentOf(*rms, "rms")) ||
                                                      overlap(extentOf(bad, "bad"), extentOf(*rms, "rms"))))) {
        fail(PyExc_ValueError, "the outputs must not overlap the values or each other");
    }
    // Comes after the checks, so wrong arguments raise even when there are no voxels.
    if (voxels == 0) return;
    auto *flags = pointerOf<std::uint8_t>(bad);
    // A null pointer stands for a missing rms and also selects the stage below: with roots the
    // values are surveyed as a magnitude, without them as a phase.
    double *roots = rms ? pointerOf<double>(*rms) : nullptr;
    runStage([&] {
        if (kind == Kind::Float32) {
            const auto table = tableOf<const float>(values);
            if (roots) phasemerge::surveyMagnitude(table, echoes, voxels, flags, roots, workers);
            else phasemerge::surveyPhase(table, echoes, voxels, flags, workers);
        } else {
            const auto table = tableOf<const double>(values);
            if (roots) phasemerge::surveyMagnitude(table, echoes, voxels, flags, roots, workers);
            else phasemerge::surveyPhase(table, echoes, voxels, flags, workers);
        }
    });
}

// Work is the dtype shared by phase, out and the two maps, while the magnitude keeps its own
// dtype, so float32 phase can go with float64 magnitude and neither is converted. hz and stdHz are
// either both null or both set, as place has checked.
template <class Work>
void placeIn(const phasemerge::EchoPlan &plan, const Input &phase, const std::optional<Input> &magnitude,
             Kind magnitudeKind, Output out, Work *hz, Work *stdHz) {
    const auto table = tableOf<const Work>(phase);
    const auto into = tableOf<Work>(out);
    if (!magnitude) {
        // Without a magnitude the table is empty; double and the single row merely fill the
        // template and the row count.
        phasemerge::placeEchoes<Work, double>(plan, table, {}, 1, into, hz, stdHz);
    } else if (magnitudeKind == Kind::Float32) {
        phasemerge::placeEchoes<Work, float>(plan, table, tableOf<const float>(*magnitude),
                                             static_cast<std::int64_t>(magnitude->shape(0)), into, hz, stdHz);
    } else {
        phasemerge::placeEchoes<Work, double>(plan, table, tableOf<const double>(*magnitude),
                                              static_cast<std::int64_t>(magnitude->shape(0)), into, hz, stdHz);
    }
}

// The temporal step and, with hz and std, the field map (engine/echoes.h).
void place(const Input &phase, std::optional<Input> magnitude, Output out, const Input &times, const Input &order,
           const Input &start, const Input &offsets, const Input &included, double floor,
           std::optional<Output> hz, std::optional<Output> stdHz, int workers) {
    if (phase.ndim() != 2) fail(PyExc_ValueError, "phase must be an (echoes, voxels) table");
    const Kind kind = kindOf(phase, "phase");
    const std::int64_t echoes = static_cast<std::int64_t>(phase.shape(0));
    const std::int64_t voxels = static_cast<std::int64_t>(phase.shape(1));
    // placeIn reads phase and writes out through the same Work type, so their dtypes have to
    // agree.
    if (out.dtype() != phase.dtype()) fail(PyExc_TypeError, "out must have the phase's dtype");
    requireShape(out, "out", {echoes, voxels});
    // Float64 is a placeholder when there is no magnitude; placeIn tests for the magnitude before
    // it looks at the kind.
    const Kind magnitudeKind = magnitude ? kindOf(*magnitude, "magnitude") : Kind::Float64;
    if (magnitude) {
        const bool rows = magnitude->ndim() == 2 &&
                          (magnitude->shape(0) == 1 || static_cast<std::int64_t>(magnitude->shape(0)) == echoes);
        if (!rows || static_cast<std::int64_t>(magnitude->shape(1)) != voxels) {
            fail(PyExc_ValueError, "magnitude must be a table of one or every echo");
        }
    }
    // Walks from the last axis to the first, with step holding the stride that a packed array
    // would have. For shape (2, 5) the strides must be 5 and 1. Axes of length 1 are exempt, since
    // their stride never moves the pointer.
    auto contiguous = [](const Input &array, const char *name, nb::dlpack::dtype dtype) {
        if (array.dtype() != dtype) fail(PyExc_TypeError, std::string(name) + " has the wrong dtype");
        std::int64_t step = 1;
        for (std::size_t axis = array.ndim(); axis-- > 0;) {
            if (array.shape(axis) > 1 && array.stride(axis) != step) {
                fail(PyExc_ValueError, std::string(name) + " must be C-contiguous");
            }
            step *= static_cast<std::int64_t>(array.shape(axis));
        }
    };
    contiguous(times, "times", nb::dtype<double>());
    contiguous(order, "order", nb::dtype<std::int32_t>());
    contiguous(start, "start", nb::dtype<double>());
    contiguous(offsets, "offsets", nb::dtype<double>());
    contiguous(included, "included", nb::dtype<std::uint8_t>());
    requireShape(times, "times", {echoes});
    requireShape(order, "order", {echoes});
    requireShape(start, "start", {voxels});
    requireShape(included, "included", {voxels});
    if (offsets.ndim() != 2 || (offsets.shape(0) != 1 && offsets.shape(0) != 2) ||
        static_cast<std::int64_t>(offsets.shape(1)) != voxels) {
        fail(PyExc_ValueError, "offsets must have one or two rows of voxels");
    }
    // The engine takes both maps or neither, and placeIn passes the two pointers on without
    // testing them again.
    if (hz.has_value() != stdHz.has_value()) fail(PyExc_ValueError, "give hz and std together");
    const auto *rank = pointerOf<const std::int32_t>(order);
    // With exactly echoes entries, all in range and none repeated, order must be a permutation.
    // For three echoes, {0, 2, 2} is refused at k = 2 because seen[2] is already set. The range
    // tests come first so that seen is never indexed out of bounds.
    std::vector<bool> seen(static_cast<std::size_t>(echoes), false);
    for (std::int64_t k = 0; k < echoes; ++k) {
        if (rank[k] < 0 || rank[k] >= echoes || seen[static_cast<std::size_t>(rank[k])]) {
            fail(PyExc_ValueError, "order must hold every echo once");
        }
        seen[static_cast<std::size_t>(rank[k])] = true;
    }
    // Inputs may share memory with one another, since they are only read. Building these extents
    // is also what refuses negative strides in phase and magnitude, so it has to precede tableOf.
    std::vector<Extent> read = {extentOf(phase, "phase"), extentOf(start, "start"), extentOf(offsets, "offsets"),
                                extentOf(included, "included"), extentOf(times, "times"), extentOf(order, "order")};
    if (magnitude) read.push_back(extentOf(*magnitude, "magnitude"));
    std::vector<Extent> written = {extentOf(out, "out")};
    // Iterates over pointers to the optionals, so one body checks both maps and an absent one is
    // skipped.
    for (std::optional<Output> *map : {&hz, &stdHz}) {
        if (!*map) continue;
        if ((*map)->dtype() != phase.dtype()) fail(PyExc_TypeError, "hz and std must have the phase's dtype");
        if ((*map)->ndim() != 1 || (*map)->stride(0) != 1) fail(PyExc_ValueError, "hz and std must be contiguous");
        requireShape(**map, "hz and std", {voxels});
        written.push_back(extentOf(**map, "hz"));
    }
    // Each output is compared with every input and then only with the outputs before it, so each
    // pair is tested once. Passing phase itself as out is refused: the stage does not work in
    // place.
    for (std::size_t i = 0; i < written.size(); ++i) {
        for (const Extent &input : read) {
            if (overlap(written[i], input)) fail(PyExc_ValueError, "the outputs must not overlap an input");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (overlap(written[i], written[j])) fail(PyExc_ValueError, "the outputs must not overlap one another");
        }
    }
    // With no echoes the call returns here and leaves hz and std unwritten, even if there are
    // voxels.
    if (voxels == 0 || echoes == 0) return;

    // The plan borrows raw pointers from the argument arrays, which stay alive until runStage
    // returns; it must not be kept beyond this call.
    phasemerge::EchoPlan plan;
    plan.echoes = echoes;
    plan.voxels = voxels;
    plan.times = pointerOf<const double>(times);
    plan.order = rank;
    plan.start = pointerOf<const double>(start);
    plan.offsets = pointerOf<const double>(offsets);
    plan.offsetRows = static_cast<std::int32_t>(offsets.shape(0));
    plan.included = pointerOf<const std::uint8_t>(included);
    plan.floor = floor;
    plan.workers = workers;
    runStage([&] {
        if (kind == Kind::Float32) {
            placeIn<float>(plan, phase, magnitude, magnitudeKind, out, hz ? pointerOf<float>(*hz) : nullptr,
                           stdHz ? pointerOf<float>(*stdHz) : nullptr);
        } else {
            placeIn<double>(plan, phase, magnitude, magnitudeKind, out, hz ? pointerOf<double>(*hz) : nullptr,
                            stdHz ? pointerOf<double>(*stdHz) : nullptr);
        }
    });
}

// The box sums of a C-contiguous complex64 array of 1 to 3 dimensions, in place.
void boxSums(Output values, std::int64_t size, int workers) {
    if (values.dtype() != nb::dtype<std::complex<float>>()) fail(PyExc_TypeError, "values must be complex64");
    if (values.ndim() < 1 || values.ndim() > 3) fail(PyExc_ValueError, "values must have 1 to 3 dimensions");
    if (size < 1 || size % 2 == 0) fail(PyExc_ValueError, "the box size must be a positive odd number");
    // Unused trailing dimensions stay 1, so an array of shape (5, 7) becomes {5, 7, 1} with ndim
    // 2.
    std::int64_t shape[3] = {1, 1, 1};
    std::int64_t count = 1;
    std::int64_t step = 1;
    // step is the packed stride expected at each axis. For shape (2, 3, 4) it goes 1, 4, 12 and
    // ends at 24, the same as count.
    for (std::size_t axis = values.ndim(); axis-- > 0;) {
        shape[axis] = static_cast<std::int64_t>(values.shape(axis));
        if (shape[axis] > 1 && values.stride(axis) != step) fail(PyExc_ValueError, "values must be C-contiguous");
        step *= shape[axis];
        count *= shape[axis];
    }
    if (count == 0) return;
    // std::complex<float> is laid out as two adjacent floats, real then imaginary, so the array
    // can be handed over as 2 * count floats.
    auto *floats = pointerOf<float>(values);
    const int ndim = static_cast<int>(values.ndim());
    runStage([&] {
        // Allocated inside the stage so that a failed allocation reaches runStage and becomes
        // MemoryError, and so that zeroing a large buffer does not hold the interpreter lock. For
        // 24 complex values it holds 48 floats.
        std::vector<float> scratch(static_cast<std::size_t>(2 * count));
        phasemerge::boxSums(floats, scratch.data(), shape, ndim, size, workers);
    });
}

}  // namespace

// The argument names are the Python keywords, so renaming one breaks callers. magnitude, hz and
// std accept None but have no default and must be passed, whereas rms may be left out.
NB_MODULE(PHASEMERGE_ECHOES_MODULE, m) {
    m.doc() = "The per-voxel stages of multi-echo phase (phasemerge.echoes).";
    m.def("survey", &survey, nb::arg("values"), nb::arg("bad"), nb::arg("rms") = nb::none(),
          nb::arg("workers") = 1);
    m.def("place", &place, nb::arg("phase"), nb::arg("magnitude").none(), nb::arg("out"), nb::arg("times"),
          nb::arg("order"), nb::arg("start"), nb::arg("offsets"), nb::arg("included"), nb::arg("floor"),
          nb::arg("hz").none(), nb::arg("std").none(), nb::arg("workers") = 1);
    m.def("box_sums", &boxSums, nb::arg("values"), nb::arg("size"), nb::arg("workers") = 1);
}
