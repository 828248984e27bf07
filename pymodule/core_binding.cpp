// The compiled binding behind phasemerge.unwrap: numpy arrays in, one engine request,
// the engine's status out as a Python exception.
//
// Every array is checked here (dtype, C order, CPU memory, writability of the outputs
// and one common shape) before the engine sees a pointer, because the engine trusts
// the sizes it is given. The interpreter lock is released for the engine's run, so
// other Python threads go on meanwhile; the arrays stay referenced by the call's
// arguments until it returns.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "binding_support.h"
#include "phasemerge.h"

#ifndef PHASEMERGE_CORE_MODULE
#error "PHASEMERGE_CORE_MODULE (the module's name) is set by the build"
#endif
#ifndef PHASEMERGE_LEGACY_MODULE
#error "PHASEMERGE_LEGACY_MODULE (the legacy module's name) is set by the build"
#endif
#define PHASEMERGE_STRING_OF(name) #name
#define PHASEMERGE_STRING(name) PHASEMERGE_STRING_OF(name)

namespace nb = nanobind;

namespace {

using phasemerge_binding::fail;
using phasemerge_binding::raiseForStatus;
using phasemerge_binding::requireSeparate;
using phasemerge_binding::Span;
using phasemerge_binding::spanOf;

// Raises for a guide setting of `request` that the engine refuses; returns otherwise.
void failForGuide(const PhasemergeRequest &request) {
    char message[256];
    const std::int32_t window = request.smoothWindow, mode = request.smoothMode;
    if (mode != PHASEMERGE_SMOOTH_BOX && mode != PHASEMERGE_SMOOTH_FRINGE &&
        mode != PHASEMERGE_SMOOTH_AUTO) {
        std::snprintf(message, sizeof message,
                      "smooth_mode must be SMOOTH_BOX, SMOOTH_FRINGE or SMOOTH_AUTO; got %d",
                      static_cast<int>(mode));
        fail(PyExc_ValueError, message);
    }
    if (window == 0) return;
    const bool box = mode == PHASEMERGE_SMOOTH_BOX;
    const int smallest = mode == PHASEMERGE_SMOOTH_AUTO ? 3 : 1;
    const int largest = box ? phasemergeMaxSmoothWindow() : phasemergeMaxFringeWindow();
    if (window < smallest || window % 2 == 0 || window > largest) {
        std::snprintf(message, sizeof message,
                      "smooth_window must be 0 (none) or an odd window size from %d to %d%s; "
                      "got %d",
                      smallest, largest, box ? "" : " for the fringe guides",
                      static_cast<int>(window));
        fail(PyExc_ValueError, message);
    }
    if (mode == PHASEMERGE_SMOOTH_AUTO && request.depth > 1) {
        fail(PyExc_ValueError,
             "the auto guide is made of 2D frames (frames, height, width), not volumes");
    }
}

}  // namespace

namespace phasemerge_binding {

void fail(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

// The engine reads its inputs while it writes its outputs: an output may be the phase
// array itself (the engine allows exactly that) but must not overlap anything else of
// the call, inputs (mask, quality) and other outputs alike.
void requireSeparate(Span output, const char *name, Span wrapped,
                     std::initializer_list<Span> others, bool mayBeWrapped) {
    auto overlap = [](Span a, Span b) { return a.begin < b.end && b.begin < a.end; };
    const bool isWrapped = output.begin == wrapped.begin && output.end == wrapped.end;
    bool clash = overlap(output, wrapped) && !(mayBeWrapped && isWrapped);
    for (Span other : others) clash = clash || overlap(output, other);
    if (clash) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "%s overlaps another array of the call%s", name,
                      mayBeWrapped ? " (it may only be wrapped itself)" : "");
        fail(PyExc_ValueError, message);
    }
}

void raiseForStatus(int status, const PhasemergeRequest &request) {
    char message[256];
    switch (status) {
    case PHASEMERGE_OK:
        return;
    case PHASEMERGE_NO_MEMORY:
        if (request.depth > 1) {
            std::snprintf(message, sizeof message,
                          "the engine could not allocate its tables for a %lldx%lldx%lld volume",
                          static_cast<long long>(request.depth),
                          static_cast<long long>(request.height),
                          static_cast<long long>(request.width));
        } else {
            std::snprintf(message, sizeof message,
                          "the engine could not allocate its tables for a %lldx%lld image",
                          static_cast<long long>(request.height),
                          static_cast<long long>(request.width));
        }
        fail(PyExc_MemoryError, message);
    case PHASEMERGE_TOO_LARGE:
        std::snprintf(message, sizeof message,
                      "a frame of %lld x %lld x %lld pixels is too large for the engine: it "
                      "handles at most %lld pixels a frame",
                      static_cast<long long>(request.depth),
                      static_cast<long long>(request.height),
                      static_cast<long long>(request.width), phasemergeMaxPixels());
        fail(PyExc_ValueError, message);
    case PHASEMERGE_CANCELLED:
        // The binding stops the engine only on its way out with an exception of its own.
        fail(PyExc_KeyboardInterrupt, "the engine was stopped before it finished");
    case PHASEMERGE_BAD_REQUEST: {
        // Shapes, dtypes and masked-pixel modes are settled by the binding before the
        // call; what the engine alone checks is the guide's mode and window, the quality
        // values and, for residues and the fringe guides, that the frames are images.
        failForGuide(request);
        if (request.quality) {
            fail(PyExc_ValueError,
                 "quality must be finite and non-negative at every included pixel");
        }
        if (request.order != PHASEMERGE_ORDER_DEFAULT && request.order != PHASEMERGE_ORDER_STRICT) {
            std::snprintf(message, sizeof message,
                          "order must be ORDER_DEFAULT or ORDER_STRICT; got %d",
                          static_cast<int>(request.order));
            fail(PyExc_ValueError, message);
        }
        if (request.offsets != PHASEMERGE_OFFSETS_DEFAULT &&
            request.offsets != PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL) {
            std::snprintf(message, sizeof message,
                          "offsets must be OFFSETS_DEFAULT or OFFSETS_REGION_FIRST_PIXEL; got %d",
                          static_cast<int>(request.offsets));
            fail(PyExc_ValueError, message);
        }
        if (request.tileHeight != 0 || request.tileWidth != 0 || request.tileDepth != 0) {
            fail(PyExc_ValueError,
                 "tiles take a positive tile_height and tile_width, ORDER_STRICT and "
                 "OFFSETS_REGION_FIRST_PIXEL, and 2D frames, or volumes with a positive "
                 "tile_depth");
        }
        if (request.depth > 1) {
            fail(PyExc_ValueError,
                 "residues are counted on 2D frames (frames, height, width), not volumes");
        }
        fail(PyExc_ValueError, "the engine refused the request as malformed");
    }
    default:
        std::snprintf(message, sizeof message, "the engine returned unknown status %d", status);
        fail(PyExc_RuntimeError, message);
    }
}

}  // namespace phasemerge_binding

namespace {

using Phases = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using MaskBytes = nb::ndarray<const std::uint8_t, nb::c_contig, nb::device::cpu>;
using Output = nb::ndarray<float, nb::c_contig, nb::device::cpu>;
using Counts = nb::ndarray<std::int32_t, nb::c_contig, nb::device::cpu>;
using NewOutput = nb::ndarray<nb::numpy, float, nb::c_contig>;
using ResidueMap = nb::ndarray<std::int8_t, nb::c_contig, nb::device::cpu>;

// The frame geometry shared by every array of one call: (frames, height, width) for
// images, (frames, depth, height, width) for volumes.
struct Layout {
    std::size_t ndim = 0;
    std::int64_t frames = 0, depth = 1, height = 0, width = 0;
    std::size_t shape[4] = {0, 0, 0, 0};

    std::int64_t elements() const { return frames * depth * height * width; }
};

Layout layoutOf(const Phases &wrapped) {
    Layout layout;
    layout.ndim = wrapped.ndim();
    if (layout.ndim != 3 && layout.ndim != 4) {
        fail(PyExc_ValueError,
             "wrapped must have 3 dimensions (frames, height, width) or 4 (frames, depth, "
             "height, width)");
    }
    for (std::size_t axis = 0; axis < layout.ndim; ++axis) {
        layout.shape[axis] = wrapped.shape(axis);
        // numpy sizes are below 2**63; anything else is not an array we can index.
        constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
        if (layout.shape[axis] > largest) {
            fail(PyExc_ValueError, "wrapped has a dimension too large to index");
        }
    }
    layout.frames = static_cast<std::int64_t>(layout.shape[0]);
    layout.depth = layout.ndim == 4 ? static_cast<std::int64_t>(layout.shape[1]) : 1;
    layout.height = static_cast<std::int64_t>(layout.shape[layout.ndim - 2]);
    layout.width = static_cast<std::int64_t>(layout.shape[layout.ndim - 1]);
    return layout;
}

template <class Array>
void requireShape(const Array &array, const Layout &layout, const char *name) {
    bool same = array.ndim() == layout.ndim;
    for (std::size_t axis = 0; same && axis < layout.ndim; ++axis) {
        same = array.shape(axis) == layout.shape[axis];
    }
    if (!same) {
        char message[160];
        std::snprintf(message, sizeof message, "%s must have the shape of wrapped", name);
        fail(PyExc_ValueError, message);
    }
}

// What the engine's thread tells the calling thread: progress as it comes, and the end.
struct EngineRun {
    std::int32_t cancel = 0;  // written with __atomic_store_n, read by the engine likewise
    std::atomic<std::int32_t> stage{-1};
    std::atomic<double> fraction{-1.0};
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int status = PHASEMERGE_OK;
    std::thread thread;

    static void onProgress(void *context, std::int32_t stage, double fraction) {
        auto *run = static_cast<EngineRun *>(context);
        run->stage.store(stage);
        run->fraction.store(fraction);
    }
    void stop() { __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED); }
    // The one cleanup path: whatever leaves the call, the engine is told to stop and its
    // thread is joined without the interpreter lock, which the engine never needs.
    ~EngineRun() {
        if (!thread.joinable()) return;
        stop();
        nb::gil_scoped_release released;
        thread.join();
    }
};

// How often the waiting thread takes the lock to look for signals and progress.
constexpr std::chrono::milliseconds WATCH_INTERVAL{50};

// Runs entry(request) on an engine thread while this thread waits in slices of
// WATCH_INTERVAL without the interpreter lock. Between slices, with the lock: a pending
// signal (Ctrl-C) stops the engine and raises its exception (KeyboardInterrupt), and
// `progress`, when given, is called with the stage's name and the fraction done. An
// exception from `progress` stops the engine too. Returns the engine's status.
template <class Entry>
int runWatched(PhasemergeRequest &request, nb::handle progress, Entry entry) {
    EngineRun run;
    request.cancel = &run.cancel;
    if (!progress.is_none()) {
        request.progress = &EngineRun::onProgress;
        request.progressContext = &run;
    }
    try {
        run.thread = std::thread([&run, &request, entry] {
            const int status = entry(request);
            const std::lock_guard<std::mutex> hold(run.lock);
            run.status = status;
            run.done = true;
            run.finished.notify_all();
        });
    } catch (const std::exception &) {
        // No thread to be had: the engine runs here, uninterruptible but complete.
        nb::gil_scoped_release released;
        return entry(request);
    }
    double delivered = -1.0;
    auto deliverProgress = [&] {
        const double fraction = run.fraction.load();
        if (progress.is_none() || fraction <= delivered) return;
        delivered = fraction;
        progress(phasemergeStageName(run.stage.load()), fraction);
    };
    for (;;) {
        bool done;
        {
            nb::gil_scoped_release released;
            std::unique_lock<std::mutex> hold(run.lock);
            done = run.finished.wait_for(hold, WATCH_INTERVAL, [&] { return run.done; });
        }
        if (done) break;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        deliverProgress();
    }
    {
        nb::gil_scoped_release released;
        run.thread.join();
    }
    deliverProgress();
    return run.status;
}

// numpy marks the machine's byte order '=' (and single bytes '|'): '<' or '>' is the
// other one, which the engine cannot read.
void refuseForeignOrder(const char *name, nb::handle value) {
    if (!nb::hasattr(value, "dtype")) return;
    const nb::object order = value.attr("dtype").attr("byteorder");
    if (!nb::isinstance<nb::str>(order)) return;
    const char *mark = nb::borrow<nb::str>(order).c_str();
    if (mark[0] != '<' && mark[0] != '>') return;
    char message[256];
    std::snprintf(message, sizeof message,
                  "%s is %s-endian (byte order '%c'), not in this machine's byte order; "
                  "convert it first, e.g. with a.astype(a.dtype.newbyteorder('='))",
                  name, mark[0] == '>' ? "big" : "little", mark[0]);
    fail(PyExc_TypeError, message);
}

// The overload tried when an entry's arguments do not bind: an array in the other byte
// order gets an error that says so; anything else goes back to the usual refusal.
template <std::size_t N>
nb::object foreignOrderFallback(const char *const (&names)[N], const nb::args &args,
                                const nb::kwargs &kwargs) {
    for (std::size_t i = 0; i < args.size() && i < N; ++i) refuseForeignOrder(names[i], args[i]);
    for (auto [key, value] : kwargs) {
        const char *name = nb::borrow<nb::str>(key).c_str();
        for (const char *known : names) {
            if (std::strcmp(known, name) == 0) refuseForeignOrder(known, value);
        }
    }
    throw nb::next_overload();
}

constexpr const char *UNWRAP_ARRAYS[] = {"wrapped", "mask", "out", "wrap_counts", "labels", "quality"};
constexpr const char *RESIDUE_ARRAYS[] = {"wrapped", "mask", "residues"};

// A new float32 array of the layout's shape, owned by Python once returned.
NewOutput allocateOutput(const Layout &layout) {
    const std::size_t count = static_cast<std::size_t>(layout.elements());
    float *data = new (std::nothrow) float[count == 0 ? 1 : count];
    if (!data) fail(PyExc_MemoryError, "no memory for the output array");
    nb::capsule owner(data, [](void *pointer) noexcept { delete[] static_cast<float *>(pointer); });
    return NewOutput(data, layout.ndim, layout.shape, owner);
}

nb::object unwrap(const Phases &wrapped, const MaskBytes &mask, nb::object outObject,
                  std::optional<Counts> wrapCounts, std::optional<Counts> labels, bool wrapX,
                  bool wrapY, bool wrapZ, int maskedPixels, std::optional<std::uint32_t> seed,
                  std::int32_t workers, std::optional<Phases> quality,
                  std::int32_t smoothWindow, std::int32_t smoothMode, bool residueCounts,
                  std::int32_t order, std::int32_t offsets, std::int64_t tileHeight,
                  std::int64_t tileWidth, std::int64_t tileDepth, nb::object progress) {
    const Layout layout = layoutOf(wrapped);
    if (residueCounts && layout.depth > 1) {
        fail(PyExc_ValueError, "residue counts are taken of 2D frames, not of volumes");
    }
    requireShape(mask, layout, "mask");
    if (quality) requireShape(*quality, layout, "quality");
    if (maskedPixels != PHASEMERGE_MASKED_FILL_MINIMUM &&
        maskedPixels != PHASEMERGE_MASKED_KEEP_INPUT) {
        fail(PyExc_ValueError, "masked_pixels must be MASKED_FILL_MINIMUM or MASKED_KEEP_INPUT");
    }

    nb::object result;
    Output out;
    if (outObject.is_none()) {
        NewOutput created = allocateOutput(layout);
        out = Output(created);
        result = nb::cast(created);
    } else {
        // No conversion: a converted copy would receive the result and be lost.
        if (!nb::try_cast(outObject, out, false)) {
            fail(PyExc_TypeError,
                 "out must be a writable, C-contiguous float32 array in CPU memory");
        }
        result = outObject;
    }
    requireShape(out, layout, "out");
    if (wrapCounts) requireShape(*wrapCounts, layout, "wrap_counts");
    if (labels) requireShape(*labels, layout, "labels");

    auto withCounts = [residueCounts](nb::object out, const PhasemergeResidueCounts &counts) {
        if (!residueCounts) return out;
        return nb::object(nb::make_tuple(
            out, nb::make_tuple(counts.loops, counts.positive, counts.negative)));
    };
    PhasemergeResidueCounts counts{0, 0, 0};
    // No frames, or frames without pixels: nothing to read or write.
    if (layout.elements() == 0) return withCounts(result, counts);

    const Span phaseSpan = spanOf(wrapped), maskSpan = spanOf(mask), outSpan = spanOf(out);
    const Span none = {nullptr, nullptr};
    const Span countSpan = wrapCounts ? spanOf(*wrapCounts) : none;
    const Span labelSpan = labels ? spanOf(*labels) : none;
    const Span qualitySpan = quality ? spanOf(*quality) : none;
    requireSeparate(outSpan, "out", phaseSpan, {maskSpan, qualitySpan, countSpan, labelSpan}, true);
    requireSeparate(countSpan, "wrap_counts", phaseSpan, {maskSpan, qualitySpan, labelSpan}, false);
    requireSeparate(labelSpan, "labels", phaseSpan, {maskSpan, qualitySpan}, false);

    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = wrapped.data();
    request.mask = mask.data();
    request.out = out.data();
    request.wrapCounts = wrapCounts ? wrapCounts->data() : nullptr;
    request.labels = labels ? labels->data() : nullptr;
    request.frames = layout.frames;
    request.depth = layout.depth;
    request.height = layout.height;
    request.width = layout.width;
    request.wrapX = wrapX ? 1 : 0;
    request.wrapY = wrapY ? 1 : 0;
    request.wrapZ = wrapZ ? 1 : 0;
    request.maskedPixels = maskedPixels;
    request.useSeed = seed ? 1 : 0;
    request.seed = seed ? *seed : 0;
    request.workers = workers;
    request.quality = quality ? quality->data() : nullptr;
    request.smoothWindow = smoothWindow;
    request.smoothMode = smoothMode;
    request.residueCounts = residueCounts ? &counts : nullptr;
    request.order = order;
    request.offsets = offsets;
    request.tileHeight = tileHeight;
    request.tileWidth = tileWidth;
    request.tileDepth = tileDepth;
    // A call stopped by Ctrl-C raises, and its outputs are dropped or partly written as
    // numpy's own out= arrays are; only an output over the input itself must stay whole.
    request.cancelDuringOutput = outSpan.begin == phaseSpan.begin ? 0 : 1;

    const int status =
        runWatched(request, progress, [](const PhasemergeRequest &r) { return phasemergeUnwrap(&r); });
    raiseForStatus(status, request);
    return withCounts(result, counts);
}

// Residue counts (loops, positive, negative) of the frames, the map into `residues`.
nb::tuple residues(const Phases &wrapped, const MaskBytes &mask, std::optional<ResidueMap> map,
                   bool wrapX, bool wrapY, std::int32_t smoothWindow, std::int32_t workers,
                   std::int32_t smoothMode) {
    const Layout layout = layoutOf(wrapped);
    requireShape(mask, layout, "mask");
    if (map) requireShape(*map, layout, "residues");
    PhasemergeResidueCounts counts{0, 0, 0};
    if (layout.elements() != 0) {
        if (map) requireSeparate(spanOf(*map), "residues", spanOf(wrapped), {spanOf(mask)}, false);
        PhasemergeRequest request;
        phasemergeDefaultRequest(&request);
        request.wrapped = wrapped.data();
        request.mask = mask.data();
        request.frames = layout.frames;
        request.depth = layout.depth;
        request.height = layout.height;
        request.width = layout.width;
        request.wrapX = wrapX ? 1 : 0;
        request.wrapY = wrapY ? 1 : 0;
        request.smoothWindow = smoothWindow;
        request.smoothMode = smoothMode;
        request.workers = workers;
        std::int8_t *const residueMap = map ? map->data() : nullptr;
        PhasemergeResidueCounts *const total = &counts;
        const int status = runWatched(request, nb::none(), [residueMap, total](const PhasemergeRequest &r) {
            return phasemergeResidues(&r, residueMap, total);
        });
        raiseForStatus(status, request);
    }
    return nb::make_tuple(counts.loops, counts.positive, counts.negative);
}

}  // namespace

void bindTrust(nb::module_ &module);  // trust_binding.cpp

NB_MODULE(PHASEMERGE_CORE_MODULE, module) {
    module.doc() = "The compiled engine entry behind phasemerge.unwrap.";
    module.attr("OK") = static_cast<int>(PHASEMERGE_OK);
    module.attr("NO_MEMORY") = static_cast<int>(PHASEMERGE_NO_MEMORY);
    module.attr("TOO_LARGE") = static_cast<int>(PHASEMERGE_TOO_LARGE);
    module.attr("BAD_REQUEST") = static_cast<int>(PHASEMERGE_BAD_REQUEST);
    module.attr("CANCELLED") = static_cast<int>(PHASEMERGE_CANCELLED);
    module.attr("MASKED_FILL_MINIMUM") = static_cast<int>(PHASEMERGE_MASKED_FILL_MINIMUM);
    module.attr("MASKED_KEEP_INPUT") = static_cast<int>(PHASEMERGE_MASKED_KEEP_INPUT);
    module.attr("ORDER_DEFAULT") = static_cast<int>(PHASEMERGE_ORDER_DEFAULT);
    module.attr("ORDER_STRICT") = static_cast<int>(PHASEMERGE_ORDER_STRICT);
    module.attr("OFFSETS_DEFAULT") = static_cast<int>(PHASEMERGE_OFFSETS_DEFAULT);
    module.attr("OFFSETS_REGION_FIRST_PIXEL") = static_cast<int>(PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL);
    module.attr("MAX_PIXELS") = phasemergeMaxPixels();
    module.attr("MAX_SMOOTH_WINDOW") = phasemergeMaxSmoothWindow();
    module.attr("LEGACY_MODULE_NAME") = PHASEMERGE_STRING(PHASEMERGE_LEGACY_MODULE);
    bindTrust(module);

    module.def("available_cores", &phasemergeAvailableCores,
               "The cores this process may run on (its CPU affinity), at least 1: the "
               "threads that workers < 1 stands for.");
    module.def("unwrap", &unwrap, nb::arg("wrapped").noconvert(), nb::arg("mask").noconvert(),
               nb::arg("out").none() = nb::none(),
               nb::arg("wrap_counts").noconvert().none() = nb::none(),
               nb::arg("labels").noconvert().none() = nb::none(), nb::kw_only(),
               nb::arg("wrap_x") = false, nb::arg("wrap_y") = false, nb::arg("wrap_z") = false,
               nb::arg("masked_pixels") = static_cast<int>(PHASEMERGE_MASKED_KEEP_INPUT),
               nb::arg("seed").none() = 1u, nb::arg("workers") = 1,
               nb::arg("quality").noconvert().none() = nb::none(), nb::arg("smooth_window") = 0,
               nb::arg("smooth_mode") = static_cast<int>(PHASEMERGE_SMOOTH_BOX),
               nb::arg("residue_counts") = false,
               nb::arg("order") = static_cast<int>(PHASEMERGE_ORDER_DEFAULT),
               nb::arg("offsets") = static_cast<int>(PHASEMERGE_OFFSETS_DEFAULT),
               nb::arg("tile_height") = 0, nb::arg("tile_width") = 0, nb::arg("tile_depth") = 0,
               nb::arg("progress").none() = nb::none(),
               "Unwraps every frame of `wrapped` (float32, C order, shaped (frames, height, "
               "width) or (frames, depth, height, width)) with `mask` (uint8, same shape, "
               "non-zero = excluded) into `out` (float32, same shape; allocated when None; "
               "may be `wrapped` itself) and returns `out`. `wrap_counts` and `labels` "
               "(int32, same shape) are filled when given. `seed` None draws seed scores from "
               "the C library's rand(); `workers` < 1 uses every core. Runs without the "
               "interpreter lock. `quality` (float32, same shape) and `smooth_window` (odd, 0 "
               "off) are the noisy-data options of PhasemergeRequest; `order`, `offsets`, "
               "`tile_height`, `tile_width` and `tile_depth` its order, offset and tile fields. With "
               "`residue_counts` (2D frames only) returns (out, (loops, positive, negative)): "
               "the residues of what was unwrapped, as residues() counts them. "
               "`progress`, when given, is "
               "called with the lock held, from the calling thread, as progress(stage, "
               "fraction): the name of the stage under way and the fraction of the call "
               "done, increasing, 1.0 last. Ctrl-C (any signal whose handler raises) stops "
               "the engine within about 0.1 s and raises (a given `out`, unless it is "
               "`wrapped`, and `wrap_counts` and `labels` may then hold part of a result); "
               "so does an exception from `progress`.");
    module.def("unwrap", [](nb::args args, nb::kwargs kwargs) {
        return foreignOrderFallback(UNWRAP_ARRAYS, args, kwargs);
    });
    module.def("residues", &residues, nb::arg("wrapped").noconvert(),
               nb::arg("mask").noconvert(), nb::arg("residues").noconvert().none() = nb::none(),
               nb::kw_only(), nb::arg("wrap_x") = false, nb::arg("wrap_y") = false,
               nb::arg("smooth_window") = 0, nb::arg("workers") = 1,
               nb::arg("smooth_mode") = static_cast<int>(PHASEMERGE_SMOOTH_BOX),
               "Counts the residues of every 2D frame of `wrapped` (of its denoised guide with "
               "`smooth_window`) and returns (loops, positive, negative); fills `residues` "
               "(int8, same shape) with the map when given.");
    module.def("residues", [](nb::args args, nb::kwargs kwargs) {
        return foreignOrderFallback(RESIDUE_ARRAYS, args, kwargs);
    });
}
