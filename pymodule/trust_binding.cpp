// The binding of the trust entries: the guide modes, the components of an unwrapped
// result and the phase-noise map. Arrays are checked here, as in core_binding.cpp, before
// the engine sees a pointer; the engine runs without the interpreter lock.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "binding_support.h"
#include "phasemerge.h"

namespace nb = nanobind;

namespace {

using Phases = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using MaskBytes = nb::ndarray<const std::uint8_t, nb::c_contig, nb::device::cpu>;
using Turns = nb::ndarray<const std::int32_t, nb::c_contig, nb::device::cpu>;
using Labels = nb::ndarray<std::int32_t, nb::c_contig, nb::device::cpu>;
using Noise = nb::ndarray<float, nb::c_contig, nb::device::cpu>;
using Values = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using Components = nb::ndarray<const std::int32_t, nb::c_contig, nb::device::cpu>;
using FrameTurns = nb::ndarray<std::int64_t, nb::c_contig, nb::device::cpu>;

using phasemerge_binding::fail;
using phasemerge_binding::raiseForStatus;
using phasemerge_binding::requireSeparate;
using phasemerge_binding::spanOf;

// A request for (frames, height, width) arrays, every one of the phase's shape.
template <class... Arrays>
PhasemergeRequest imageRequest(const Phases &wrapped, const MaskBytes &mask, bool wrapX,
                               bool wrapY, std::int32_t workers, const Arrays &...others) {
    // The shape reads below index axes 0 to 2, so the rank has to be settled before any of them.
    if (wrapped.ndim() != 3) fail(PyExc_ValueError, "wrapped must have 3 dimensions (frames, height, width)");
    // A generic lambda, because the arrays differ in element type. The rank is tested first, so
    // `shape(axis)` is never asked for an axis that a smaller array lacks.
    auto same = [&](const auto &array) {
        if (array.ndim() != 3) return false;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (array.shape(axis) != wrapped.shape(axis)) return false;
        }
        return true;
    };
    // The fold runs the same test on each extra array a caller hands over, outputs included. With
    // wrapped of (2, 30, 40), an `out` of (2, 40, 30) holds as many elements but fails at axis 1.
    if (!same(mask) || !(same(others) && ...)) fail(PyExc_ValueError, "every array must have the shape of wrapped");
    PhasemergeRequest request;
    // The defaults go in first and the assignments below override them; reversed, they would wipe
    // the caller's values. Fields not assigned here are left to the default call or to the caller,
    // as `phaseNoise` does with the smoothing fields.
    phasemergeDefaultRequest(&request);
    // The request borrows raw pointers and owns nothing, so the arrays must outlive each use of
    // it. The callers hold their array handles until the engine has returned.
    request.wrapped = wrapped.data();
    request.mask = mask.data();
    request.frames = static_cast<std::int64_t>(wrapped.shape(0));
    request.height = static_cast<std::int64_t>(wrapped.shape(1));
    request.width = static_cast<std::int64_t>(wrapped.shape(2));
    request.wrapX = wrapX ? 1 : 0;
    request.wrapY = wrapY ? 1 : 0;
    request.workers = workers;
    return request;
}

// Validates, packs the settings, then lets the engine write straight into the caller's `out`.
// Taking `out` by value copies the array handle, not its elements, so the labels land in the
// caller's memory.
void components(const Phases &wrapped, const MaskBytes &mask, const Turns &turns, Labels out,
                bool wrapX, bool wrapY, std::int64_t minimumSize, double minimumFraction,
                double maximumDeviation, double maximumNoise, double maximumMeanOffset,
                std::int64_t clusterResidues, double clusterDensity, double clusterNoise,
                double maximumPixelOffset, std::int32_t workers) {
    // `turns` and `out` do not become part of the request. They are passed here only for the shape
    // check and reach the engine as separate arguments.
    PhasemergeRequest request = imageRequest(wrapped, mask, wrapX, wrapY, workers, turns, out);
    requireSeparate(spanOf(out), "out", spanOf(wrapped), {spanOf(mask), spanOf(turns)}, false);
    PhasemergeComponentSettings settings;
    // The nine fields are assigned one by one, with no default call before them: the defaults
    // arrive through the keyword arguments declared in `bindTrust`. A field added to the struct
    // needs a parameter, an assignment here and a keyword there.
    settings.minimumSize = minimumSize;
    settings.minimumFraction = minimumFraction;
    settings.maximumDeviation = maximumDeviation;
    settings.maximumNoise = maximumNoise;
    settings.maximumMeanOffset = maximumMeanOffset;
    settings.clusterResidues = clusterResidues;
    settings.clusterDensity = clusterDensity;
    settings.clusterNoise = clusterNoise;
    settings.maximumPixelOffset = maximumPixelOffset;
    // With no pixels there is nothing to write. Shapes and spans have been checked by now, but the
    // settings have not reached the engine, so an empty batch returns without their being judged.
    if (request.frames == 0 || request.width == 0 || request.height == 0) return;
    int status;
    {
        // The inner block bounds the time without the lock: its end takes the interpreter lock
        // back before `raiseForStatus`, which may set a Python exception. Only raw pointers and
        // plain structs may be used inside.
        nb::gil_scoped_release released;
        status = phasemergeComponents(&request, turns.data(), &settings, out.data());
    }
    raiseForStatus(status, request);
}

// Follows the same path as `components`, except that its one tuning value, the window, travels
// inside the request instead of in a settings struct.
void phaseNoise(const Phases &wrapped, const MaskBytes &mask, Noise out, bool wrapX, bool wrapY,
                std::int32_t window, std::int32_t workers) {
    PhasemergeRequest request = imageRequest(wrapped, mask, wrapX, wrapY, workers, out);
    requireSeparate(spanOf(out), "out", spanOf(wrapped), {spanOf(mask)}, false);
    request.smoothWindow = window;
    // The noise is that of the fringe guide's window: refusals are worded for it.
    request.smoothMode = PHASEMERGE_SMOOTH_FRINGE;
    if (request.frames == 0 || request.width == 0 || request.height == 0) return;
    int status;
    {
        nb::gil_scoped_release released;
        // The output pointer is an argument of its own; the request's `out` field is not set on
        // this path.
        status = phasemergePhaseNoise(&request, out.data());
    }
    raiseForStatus(status, request);
}

// The bridges of every frame: `turns` receives the whole turns to subtract per pixel;
// returns the bridges taken as (frame, first, second, turns, confidence, pairs) tuples.
nb::list bridges(const Values &values, const Components &labels, const MaskBytes &included,
                 FrameTurns turns, std::int64_t maximumGap, std::int64_t reach,
                 std::int64_t skip, std::int64_t side, std::int64_t minimumSide,
                 std::int64_t minimumPairs, double minimumAgreement, double maximumResidual,
                 double maximumSideRms, double maximumTurns) {
    if (values.ndim() != 3) fail(PyExc_ValueError, "values must have 3 dimensions (frames, height, width)");
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // The rank tests come first in the chain, so short-circuiting keeps `shape(axis)` from
        // being read on an array with fewer axes. They repeat on each pass, which costs nothing
        // that matters for three axes.
        if (labels.ndim() != 3 || included.ndim() != 3 || turns.ndim() != 3 ||
            labels.shape(axis) != values.shape(axis) || included.shape(axis) != values.shape(axis) ||
            turns.shape(axis) != values.shape(axis)) {
            fail(PyExc_ValueError, "every array must have the shape of values");
        }
    }
    requireSeparate(spanOf(turns), "turns", spanOf(values), {spanOf(labels), spanOf(included)}, false);
    // Positional initialisation: the order must match the struct's declaration. The first six
    // values are integers and the last four doubles, so swapping two neighbours of one type would
    // compile without complaint and change the meaning.
    PhasemergeBridgeSettings settings{maximumGap, reach, skip, side, minimumSide, minimumPairs,
                                      minimumAgreement, maximumResidual, maximumSideRms,
                                      maximumTurns};
    const auto frames = static_cast<std::int64_t>(values.shape(0));
    const auto pixels = static_cast<std::int64_t>(values.shape(1) * values.shape(2));
    // Each bridge taken joins two of a frame's distinct labels: fewer than its pixels
    // and fewer than its largest label.
    const std::int32_t *first = labels.data();
    // On an empty range `max_element` returns the end pointer, which must not be dereferenced,
    // hence the test on the pixel count. The maximum is taken over all frames together, so one
    // bound serves each of them.
    const std::int32_t largest = frames * pixels > 0 ? *std::max_element(first, first + frames * pixels) : 0;
    // Room for the worst case, as the engine fills a table of fixed capacity. With 2 frames of 6 x
    // 5 pixels and a largest label of 4, this is 2 * min(4, 30) = 8 entries; a largest label of
    // 1000 would be cut to 30 a frame, giving 60. A negative largest label counts as 0.
    const std::int64_t capacity = frames * std::min<std::int64_t>(std::max<std::int32_t>(largest, 0), pixels);
    std::vector<PhasemergeBridge> taken;
    try {
        // Allocated while the interpreter lock is still held, so that a failure can be turned into
        // a Python `MemoryError` on the spot.
        taken.resize(static_cast<std::size_t>(capacity));
    } catch (const std::bad_alloc &) {
        fail(PyExc_MemoryError, "no memory for the bridges' table");
    }
    std::int64_t count = 0;
    int status;
    {
        nb::gil_scoped_release released;
        // Unlike the two functions above, there is no early return for an empty batch: the engine
        // is called with a capacity of 0.
        status = phasemergeBridges(values.data(), labels.data(), included.data(), frames,
                                   static_cast<std::int64_t>(values.shape(1)),
                                   static_cast<std::int64_t>(values.shape(2)), &settings,
                                   turns.data(), taken.data(), capacity, &count);
    }
    // `raiseForStatus` words its errors from a `PhasemergeRequest`, and this path builds none, so
    // the status is translated by hand. Memory is told apart first; any other failure is reported
    // as a refusal of the settings.
    if (status == PHASEMERGE_NO_MEMORY) fail(PyExc_MemoryError, "the engine could not allocate the bridges' tables");
    if (status != PHASEMERGE_OK) fail(PyExc_ValueError, "the engine refused the bridge settings as out of range");
    nb::list found;
    // Only the first `count` entries are read; `taken` is sized for the worst case, and the rest
    // of it holds no bridges. Python objects are created here, which needs the lock that the block
    // above has given back.
    for (std::int64_t i = 0; i < count; ++i) {
        const PhasemergeBridge &b = taken[static_cast<std::size_t>(i)];
        found.append(nb::make_tuple(b.frame, b.first, b.second, b.turns, b.confidence, b.pairs));
    }
    return found;
}

}  // namespace

// Registers the constants and the three functions on the module it is given. It is the one
// function here with external linkage; the others sit in the unnamed namespace and are reached
// through the pointers registered below.
void bindTrust(nb::module_ &module) {
    module.attr("SMOOTH_BOX") = static_cast<int>(PHASEMERGE_SMOOTH_BOX);
    module.attr("SMOOTH_FRINGE") = static_cast<int>(PHASEMERGE_SMOOTH_FRINGE);
    module.attr("SMOOTH_AUTO") = static_cast<int>(PHASEMERGE_SMOOTH_AUTO);
    module.attr("MAX_FRINGE_WINDOW") = phasemergeMaxFringeWindow();
    PhasemergeComponentSettings defaults;
    // One query feeds both the module constants and the keyword defaults of `components`, so the
    // two cannot drift apart. nanobind turns the defaults into Python objects during `def`, so
    // this local may go out of scope afterwards.
    phasemergeDefaultComponentSettings(&defaults);
    module.attr("COMPONENT_MINIMUM_SIZE") = defaults.minimumSize;
    module.attr("COMPONENT_MINIMUM_FRACTION") = defaults.minimumFraction;
    module.attr("COMPONENT_MAXIMUM_DEVIATION") = defaults.maximumDeviation;
    module.attr("COMPONENT_MAXIMUM_NOISE") = defaults.maximumNoise;
    module.attr("COMPONENT_MAXIMUM_MEAN_OFFSET") = defaults.maximumMeanOffset;
    module.attr("COMPONENT_CLUSTER_RESIDUES") = defaults.clusterResidues;
    module.attr("COMPONENT_CLUSTER_DENSITY") = defaults.clusterDensity;
    module.attr("COMPONENT_CLUSTER_NOISE") = defaults.clusterNoise;
    module.attr("COMPONENT_MAXIMUM_PIXEL_OFFSET") = defaults.maximumPixelOffset;
    // The `nb::arg` entries match the C++ parameters by position, so both lists must change
    // together. `noconvert` matters most for `out`: an implicit conversion would hand over a
    // temporary copy, and the results would be lost with it. For the inputs, it makes a wrong
    // element type an error instead of a silent copy.
    module.def("components", &components, nb::arg("wrapped").noconvert(),
               nb::arg("mask").noconvert(), nb::arg("turns").noconvert(),
               nb::arg("out").noconvert(), nb::kw_only(), nb::arg("wrap_x") = false,
               nb::arg("wrap_y") = false, nb::arg("minimum_size") = defaults.minimumSize,
               nb::arg("minimum_fraction") = defaults.minimumFraction,
               nb::arg("maximum_deviation") = defaults.maximumDeviation,
               nb::arg("maximum_noise") = defaults.maximumNoise,
               nb::arg("maximum_mean_offset") = defaults.maximumMeanOffset,
               nb::arg("cluster_residues") = defaults.clusterResidues,
               nb::arg("cluster_density") = defaults.clusterDensity,
               nb::arg("cluster_noise") = defaults.clusterNoise,
               nb::arg("maximum_pixel_offset") = defaults.maximumPixelOffset,
               nb::arg("workers") = 1,
               "Fills `out` (int32) with the trust components of every 2D frame of an "
               "unwrapped result, given its input `wrapped` (float32), `mask` (uint8) and "
               "whole `turns` (int32), all shaped (frames, height, width).");
    module.def("phase_noise", &phaseNoise, nb::arg("wrapped").noconvert(),
               nb::arg("mask").noconvert(), nb::arg("out").noconvert(), nb::kw_only(),
               nb::arg("wrap_x") = false, nb::arg("wrap_y") = false, nb::arg("window") = 5,
               nb::arg("workers") = 1,
               "Fills `out` (float32) with the phase noise in radians implied by the "
               "fringe-demodulated coherence of the window x window box of every pixel.");
    // The ten settings have no defaults, so a caller must name each one. Here `turns` is the
    // output, whereas in `components` the argument of that name is an input of a different integer
    // width.
    module.def("bridges", &bridges, nb::arg("values").noconvert(), nb::arg("labels").noconvert(),
               nb::arg("included").noconvert(), nb::arg("turns").noconvert(), nb::kw_only(),
               nb::arg("maximum_gap"), nb::arg("reach"), nb::arg("skip"), nb::arg("side"),
               nb::arg("minimum_side"), nb::arg("minimum_pairs"), nb::arg("minimum_agreement"),
               nb::arg("maximum_residual"), nb::arg("maximum_side_rms"), nb::arg("maximum_turns"),
               "Fills `turns` (int64) with the whole turns to subtract from every pixel of "
               "the (frames, height, width) float64 `values` to bridge the int32 `labels` "
               "(0: no component) across their gaps; `included` (uint8) marks the pixels "
               "that take turns. Returns the bridges taken, (frame, first, second, turns, "
               "confidence, pairs) each.");
}
