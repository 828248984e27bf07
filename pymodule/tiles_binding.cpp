// The tile stages one tile at a time, for task graphs in which no task holds a whole
// frame (phasemerge.tiles builds the dask graph): scores, summary, the global step and
// integration, and beside them the guide, the residue tally and the guide's turns. Each
// tile comes with a ring of one pixel wherever the frame goes on, as dask's overlap of
// depth 1 gives it (no ring at an edge that does not wrap); the guide's with a halo of
// the guide's reach. The records passed between the stages are opaque bytes. Every
// array is checked here; no C++ exception leaves a call.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fringe_guide.h"
#include "strict_order.h"
#include "tile_halos.h"

#ifndef PHASEMERGE_TILES_MODULE
#error "PHASEMERGE_TILES_MODULE (the module's name) is set by the build"
#endif

namespace nb = nanobind;

namespace {

using Floats = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Bytes = nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Turns = nb::ndarray<std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Needs the interpreter lock, because it sets Python's error state; the exception it throws then
// carries that error to nanobind, which raises it in the caller. An engine stage runs without the
// lock, so nothing inside a stage may call this: runStage notes the failure and calls it
// afterwards.
[[noreturn]] void fail(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// The frame and the tile, checked: a frame of at least one pixel, a tile inside it of at
// most the engine's pixels per frame.
struct Placement {
    phasemerge::Geometry g;
    // Gives the sizes the input arrays must have, paddedRows and paddedColumns, as well as being
    // handed to the engine with the frame.
    phasemerge::TileShape shape;
};

// Height comes before width here and in the wrappers' parameters, all of one integer type, so a
// swapped pair would compile. The fields are therefore set by name.
phasemerge::Geometry frameGeometry(std::int64_t height, std::int64_t width, bool wrapX, bool wrapY) {
    if (height < 1 || width < 1) fail(PyExc_ValueError, "the frame must have at least one pixel");
    phasemerge::Geometry g;
    g.width = width;
    g.height = height;
    g.wrapX = wrapX;
    g.wrapY = wrapY;
    return g;
}

// Every wrapper that takes a tile calls this first. What follows relies on it: the padded sizes
// are those of a tile inside the frame, and rows * columns can be computed and allocated without
// overflow.
Placement place(std::int64_t row0, std::int64_t column0, std::int64_t rows, std::int64_t columns,
                std::int64_t height, std::int64_t width, bool wrapX, bool wrapY) {
    Placement p;
    p.g = frameGeometry(height, width, wrapX, wrapY);
    // The far edge is tested by subtraction, since row0 + rows could overflow for huge arguments
    // while height - rows cannot once both are at least 1. With height 100 and rows 30, row0 may
    // be at most 70. The tests on rows and columns stand first so that the subtractions are
    // reached only with positive sizes.
    if (rows < 1 || columns < 1 || row0 < 0 || column0 < 0 || row0 > height - rows || column0 > width - columns) {
        fail(PyExc_ValueError, "the tile must lie inside the frame");
    }
    // Division avoids forming rows * columns before it is known to fit. For positive integers the
    // test is exact: with a limit of 100 and 30 rows, 100 / 30 gives 3, so 3 columns (90 pixels)
    // pass and 4 (120 pixels) are refused.
    if (phasemergeMaxPixels() / rows < columns) {
        fail(PyExc_ValueError, "a tile may hold at most " + std::to_string(phasemergeMaxPixels()) + " pixels");
    }
    p.shape = phasemerge::tileShape(p.g, row0, column0, rows, columns);
    return p;
}

// The engine gets bare pointers and takes the extents from the shape, so the array must match the
// padded sizes exactly. The array types already ensure two dimensions, contiguous rows and CPU
// memory. By the ring rule above, a 4 x 5 tile with neighbours on all sides comes as 6 x 7.
template <class Array>
void requireRinged(const Array &array, const phasemerge::TileShape &s, const char *name) {
    if (static_cast<std::int64_t>(array.shape(0)) != s.paddedRows ||
        static_cast<std::int64_t>(array.shape(1)) != s.paddedColumns) {
        fail(PyExc_ValueError, std::string(name) + " must be the tile with its ring: " +
                                   std::to_string(s.paddedRows) + " x " + std::to_string(s.paddedColumns));
    }
}

// Runs an engine stage without the interpreter lock; its failures become Python's.
template <class Stage>
void runStage(Stage stage) {
    // Only a flag: the text reported is the one in message. These three variables stand outside
    // the block because a failure is noted without the lock but raised with it.
    const char *problem = nullptr;
    bool noMemory = false;
    std::string message;
    {
        // The lock is taken back when this object is destroyed at the end of the block, on success
        // and failure alike. Until then the stage may use only C++ data and the raw array
        // pointers, with no call into Python.
        nb::gil_scoped_release released;
        try {
            stage();
        } catch (const std::bad_alloc &) {
            // This handler precedes the one for std::exception, which is the base of
            // std::bad_alloc and would otherwise turn a lack of memory into a ValueError.
            noMemory = true;
        } catch (const std::exception &error) {
            // Copied, because the text belongs to the exception object, which is gone once the
            // handler ends.
            message = error.what();
            problem = "bad";
        } catch (...) {
            message = "the tile stage failed";
            problem = "bad";
        }
    }
    // The lock is held again from here on, as fail requires.
    if (noMemory) fail(PyExc_MemoryError, "no memory for the tile's tables");
    if (problem) fail(PyExc_ValueError, message);
}

// Hands a result to Python without copying its elements: the vector moves to the heap, and a
// capsule that the array keeps alive deletes it when the last user of the array has gone. The
// caller's vector must not be used afterwards. The product of the shape must equal the number of
// elements, since nothing here compares them.
template <class T>
nb::ndarray<nb::numpy, T> owned(std::vector<T> &&values, std::initializer_list<std::size_t> shape) {
    auto *data = new std::vector<T>(std::move(values));
    nb::capsule owner(data, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    return nb::ndarray<nb::numpy, T>(data->data(), shape, owner);
}

// Copies the record while the lock is held, so that a stage can read it without touching a Python
// object. The length comes from size(), not from a terminator, so zero bytes inside a record are
// kept.
std::vector<unsigned char> bytesOf(const nb::bytes &record) {
    const auto *begin = static_cast<const unsigned char *>(static_cast<const void *>(record.c_str()));
    return std::vector<unsigned char>(begin, begin + record.size());
}

nb::bytes toBytes(const std::vector<unsigned char> &record) {
    return nb::bytes(reinterpret_cast<const char *>(record.data()), record.size());
}

// Inputs come with the ring but the result does not: a 4 x 5 tile yields 4 x 5 scores.
nb::object scoreTile(const Floats &phases, const Bytes &mask, std::int64_t row0, std::int64_t column0,
                     std::int64_t rows, std::int64_t columns, std::int64_t height, std::int64_t width,
                     bool wrapX, bool wrapY, std::uint32_t seed, std::optional<Floats> quality,
                     double largestQuality) {
    const Placement p = place(row0, column0, rows, columns, height, width, wrapX, wrapY);
    requireRinged(phases, p.shape, "phases");
    requireRinged(mask, p.shape, "mask");
    // Quality is optional and, unlike phases and mask, has no ring. When it is absent the engine
    // receives a null pointer in its place.
    if (quality && (static_cast<std::int64_t>(quality->shape(0)) != rows ||
                    static_cast<std::int64_t>(quality->shape(1)) != columns)) {
        fail(PyExc_ValueError, "quality must be the tile without its ring");
    }
    std::vector<float> scores(static_cast<std::size_t>(rows * columns));
    runStage([&] {
        // The third input is null because it holds the reliability, which the later stages read
        // and this one does not have.
        phasemerge::scoreTile(phasemerge::TileInputs{phases.data(), mask.data(), nullptr}, p.shape, p.g,
                              phasemerge::SeedSource::seeded(seed), quality ? quality->data() : nullptr,
                              largestQuality, scores.data());
    });
    return nb::cast(owned(std::move(scores), {static_cast<std::size_t>(rows), static_cast<std::size_t>(columns)}));
}

// Reliability must carry the ring here, while score_tile returns its scores without one; the
// caller has to add the neighbours' values in between.
nb::bytes summariseTile(const Floats &phases, const Bytes &mask, const Floats &reliability, std::int64_t row0,
                        std::int64_t column0, std::int64_t rows, std::int64_t columns, std::int64_t height,
                        std::int64_t width, bool wrapX, bool wrapY) {
    const Placement p = place(row0, column0, rows, columns, height, width, wrapX, wrapY);
    requireRinged(phases, p.shape, "phases");
    requireRinged(mask, p.shape, "mask");
    requireRinged(reliability, p.shape, "reliability");
    std::vector<unsigned char> summary;
    runStage([&] {
        summary = phasemerge::summariseTile({phases.data(), mask.data(), reliability.data()}, p.shape, p.g);
    });
    return toBytes(summary);
}

std::vector<nb::bytes> joinTiles(const std::vector<nb::bytes> &summaries, const std::vector<std::int64_t> &rowStarts,
                                 const std::vector<std::int64_t> &columnStarts, std::int64_t height,
                                 std::int64_t width, bool wrapX, bool wrapY) {
    // No single tile is placed in this step, so only the frame is checked here; the tiles are
    // described by their starts alone.
    const phasemerge::Geometry g = frameGeometry(height, width, wrapX, wrapY);
    // Strictly rising starts from 0 with the last one below the extent put every start inside the
    // frame and leave no tile empty. For an extent of 100, {0, 40, 80} passes, {0, 40, 40} fails
    // on the repeat and {0, 100} on its last start. The empty list is refused first, before
    // starts[0] and back() are read.
    auto ascending = [](const std::vector<std::int64_t> &starts, std::int64_t extent) {
        if (starts.empty() || starts[0] != 0) return false;
        for (std::size_t k = 1; k < starts.size(); ++k) {
            if (starts[k] <= starts[k - 1]) return false;
        }
        return starts.back() < extent;
    };
    if (!ascending(rowStarts, height) || !ascending(columnStarts, width)) {
        fail(PyExc_ValueError, "tile starts must rise from 0 within the frame");
    }
    std::vector<std::vector<unsigned char>> records;
    // The records are copied out before the lock is released, in the order given, which must be
    // row-major.
    for (const nb::bytes &summary : summaries) records.push_back(bytesOf(summary));
    std::vector<std::vector<unsigned char>> answers;
    runStage([&] { answers = phasemerge::joinTileSummaries(records, rowStarts, columnStarts, g); });
    std::vector<nb::bytes> result;
    for (const auto &answer : answers) result.push_back(toBytes(answer));
    return result;
}

nb::tuple integrateTile(const Floats &phases, const Bytes &mask, const Floats &reliability, const nb::bytes &answer,
                        std::int64_t row0, std::int64_t column0, std::int64_t rows, std::int64_t columns,
                        std::int64_t height, std::int64_t width, bool wrapX, bool wrapY) {
    const Placement p = place(row0, column0, rows, columns, height, width, wrapX, wrapY);
    requireRinged(phases, p.shape, "phases");
    requireRinged(mask, p.shape, "mask");
    requireRinged(reliability, p.shape, "reliability");
    const std::size_t pixels = static_cast<std::size_t>(rows * columns);
    // Sized in advance, because the engine writes through bare pointers, one entry per tile pixel
    // without the ring. The number of pieces is not known beforehand, so they come back in a
    // vector that the engine fills.
    std::vector<std::uint64_t> roots(pixels);
    std::vector<std::int32_t> turns(pixels);
    std::vector<phasemerge::TilePiece> pieces;
    const std::vector<unsigned char> record = bytesOf(answer);
    runStage([&] {
        phasemerge::integrateTile({phases.data(), mask.data(), reliability.data()}, p.shape, p.g, record,
                                  roots.data(), turns.data(), pieces);
    });
    // The pieces are split into four parallel arrays: entry k of each describes the same piece.
    // One loop fills them all, which keeps their lengths and order equal.
    std::vector<std::uint64_t> pieceRoot, pieceFirst;
    std::vector<std::int32_t> pieceTurns;
    std::vector<std::int64_t> pieceSize;
    for (const auto &piece : pieces) {
        pieceRoot.push_back(piece.root);
        pieceFirst.push_back(piece.firstPixel);
        pieceTurns.push_back(piece.firstTurns);
        pieceSize.push_back(piece.size);
    }
    // Taken once so that all four piece arrays are given the same length; a tile without pieces
    // gives arrays of length 0.
    const std::size_t n = pieces.size();
    const std::initializer_list<std::size_t> tile = {static_cast<std::size_t>(rows), static_cast<std::size_t>(columns)};
    return nb::make_tuple(owned(std::move(roots), tile), owned(std::move(turns), tile),
                          owned(std::move(pieceRoot), {n}), owned(std::move(pieceFirst), {n}),
                          owned(std::move(pieceTurns), {n}), owned(std::move(pieceSize), {n}));
}

// The guide's window and mode, checked as the whole-frame request checks them.
void requireGuide(std::int32_t window, std::int32_t mode) {
    // A window below 1 is refused whatever the settings check would say of it, so the guide
    // wrappers need a real window.
    if (window < 1 || !phasemerge::guideSettingsAreValid(mode, window, 1)) {
        fail(PyExc_ValueError, "no guide of mode " + std::to_string(mode) + " has window " + std::to_string(window));
    }
}

std::int64_t guideReach(std::int32_t window, std::int32_t mode) {
    requireGuide(window, mode);
    // The wrappers take window first, whereas this engine call takes mode first. Both are 32-bit
    // integers, so exchanging them would compile.
    return phasemerge::guideReach(mode, window);
}

std::int64_t smallestWrappedExtent(std::int32_t window, std::int32_t mode) {
    requireGuide(window, mode);
    return phasemerge::smallestWrappedExtent(mode, window);
}

bool guideTakesWhole(std::int64_t extent, bool wraps, std::int32_t window, std::int32_t mode) {
    requireGuide(window, mode);
    return phasemerge::guideTakesWhole(extent, wraps, mode, window);
}

nb::object guideTile(const Floats &phases, const Bytes &mask, std::int64_t row0, std::int64_t column0,
                     std::int64_t rows, std::int64_t columns, std::int64_t height, std::int64_t width, bool wrapX,
                     bool wrapY, std::int32_t window, std::int32_t mode) {
    const Placement p = place(row0, column0, rows, columns, height, width, wrapX, wrapY);
    // Has to come before guideHalo, which is given the same window and mode.
    requireGuide(window, mode);
    const phasemerge::GuideHalo whole = phasemerge::guideHalo(p.g, row0, column0, rows, columns, mode, window);
    // An axis that the guide takes whole gets no halo to stand in for missing pixels, so a tile
    // covering part of it cannot be computed. If rows wrap whole in a frame of height 12, a tile
    // of 6 rows is refused and one of 12 accepted.
    if ((whole.wrapRows && rows != height) || (whole.wrapColumns && columns != width)) {
        fail(PyExc_ValueError, "the guide takes a wrapping axis shorter than " +
                                   std::to_string(phasemerge::smallestWrappedExtent(mode, window)) +
                                   " pixels whole: the tile must span it");
    }
    const phasemerge::TileShape &halo = whole.shape;
    // The padded sizes here are those of the guide's halo, not of the one-pixel ring in p.shape,
    // which is why requireRinged is not given p.shape as in the other stages.
    auto haloed = [&](std::size_t r, std::size_t c) {
        return static_cast<std::int64_t>(r) == halo.paddedRows && static_cast<std::int64_t>(c) == halo.paddedColumns;
    };
    if (!haloed(phases.shape(0), phases.shape(1)) || !haloed(mask.shape(0), mask.shape(1))) {
        fail(PyExc_ValueError, "phases and mask must be the tile with its halo: " + std::to_string(halo.paddedRows) +
                                   " x " + std::to_string(halo.paddedColumns));
    }
    std::vector<float> guide(static_cast<std::size_t>(rows * columns));
    // The engine reports a lack of memory by returning false, not only by throwing, so the flag is
    // carried out of the stage and raised once the lock is back.
    bool taken = false;
    runStage([&] { taken = phasemerge::guideTile(phases.data(), mask.data(), whole, window, mode, guide.data()); });
    if (!taken) fail(PyExc_MemoryError, "no memory for the tile's guide");
    return nb::cast(owned(std::move(guide), {static_cast<std::size_t>(rows), static_cast<std::size_t>(columns)}));
}

// A loop belongs to the tile that holds its first pixel, so the tallies of tiles that cover the
// frame once can be added without counting a loop twice.
nb::tuple tileResidues(const Floats &phases, const Bytes &mask, std::int64_t row0, std::int64_t column0,
                       std::int64_t rows, std::int64_t columns, std::int64_t height, std::int64_t width, bool wrapX,
                       bool wrapY) {
    const Placement p = place(row0, column0, rows, columns, height, width, wrapX, wrapY);
    requireRinged(phases, p.shape, "phases");
    requireRinged(mask, p.shape, "mask");
    phasemerge::ResidueTally tally;
    runStage([&] { tally = phasemerge::tileResidues(phases.data(), mask.data(), p.shape, p.g); });
    return nb::make_tuple(tally.loops, tally.positive, tally.negative);
}

// Works in place and returns nothing: turns is a handle to the caller's own array, and copying the
// handle does not copy the data. It takes no frame or tile position, since each pixel is treated
// on its own arrays' entries; the four arrays need only share one shape.
void addTurnsTowardGuide(const Floats &guide, const Floats &raw, const Bytes &mask, Turns turns) {
    for (std::size_t axis = 0; axis < 2; ++axis) {
        if (guide.shape(axis) != turns.shape(axis) || raw.shape(axis) != turns.shape(axis) ||
            mask.shape(axis) != turns.shape(axis)) {
            fail(PyExc_ValueError, "guide, raw, mask and turns must have one shape");
        }
    }
    // One flat count is enough because all four arrays are contiguous and row-major, so the same
    // index means the same pixel in each.
    const std::int64_t count = static_cast<std::int64_t>(turns.shape(0) * turns.shape(1));
    runStage([&] { phasemerge::addTurnsTowardGuide(guide.data(), raw.data(), mask.data(), count, turns.data()); });
}

}  // namespace

NB_MODULE(PHASEMERGE_TILES_MODULE, module) {
    module.doc() = "The tile stages of phasemerge's strict order, one tile at a time.";
    // The names are matched to the C++ parameters by position, so exchanging two of them, say rows
    // and columns, would compile and swap the values. Everything after kw_only must be named by
    // the caller, which guards the long run of integers. With noconvert an array of another type
    // or layout is refused instead of being silently copied.
    module.def("score_tile", &scoreTile, nb::arg("phases").noconvert(), nb::arg("mask").noconvert(), nb::kw_only(),
               nb::arg("row0"), nb::arg("column0"), nb::arg("rows"), nb::arg("columns"), nb::arg("height"),
               nb::arg("width"), nb::arg("wrap_x"), nb::arg("wrap_y"), nb::arg("seed"),
               nb::arg("quality").noconvert().none() = nb::none(), nb::arg("largest_quality") = 0.0,
               "The tile's scores (rows x columns, float32) from its phases and mask with the ring.");
    module.def("summarise_tile", &summariseTile, nb::arg("phases").noconvert(), nb::arg("mask").noconvert(),
               nb::arg("reliability").noconvert(), nb::kw_only(), nb::arg("row0"), nb::arg("column0"),
               nb::arg("rows"), nb::arg("columns"), nb::arg("height"), nb::arg("width"), nb::arg("wrap_x"),
               nb::arg("wrap_y"), "The tile's summary for the global step (bytes).");
    module.def("join_tiles", &joinTiles, nb::arg("summaries"), nb::arg("row_starts"), nb::arg("column_starts"),
               nb::kw_only(), nb::arg("height"), nb::arg("width"), nb::arg("wrap_x"), nb::arg("wrap_y"),
               "The global step over every tile's summary, row-major: each tile's answer (bytes).");
    module.def("integrate_tile", &integrateTile, nb::arg("phases").noconvert(), nb::arg("mask").noconvert(),
               nb::arg("reliability").noconvert(), nb::arg("answer"), nb::kw_only(), nb::arg("row0"),
               nb::arg("column0"), nb::arg("rows"), nb::arg("columns"), nb::arg("height"), nb::arg("width"),
               nb::arg("wrap_x"), nb::arg("wrap_y"),
               "(roots, turns, piece_root, piece_first, piece_first_turns, piece_size): every pixel's "
               "region root (a frame pixel) and turns relative to it, and the tile's pieces.");
    module.def("guide_reach", &guideReach, nb::arg("window"), nb::arg("mode"),
               "How many pixels beyond a tile the guide of this window and mode reads: its halo.");
    module.def("guide_takes_whole", &guideTakesWhole, nb::arg("extent"), nb::arg("wraps"), nb::arg("window"),
               nb::arg("mode"),
               "Whether the tiles' guide takes an axis of this extent whole (a short wrapping axis): "
               "each tile then spans it, with no halo along it.");
    module.def("smallest_wrapped_extent", &smallestWrappedExtent, nb::arg("window"), nb::arg("mode"),
               "The fewest pixels along a wrapping axis that the tiles' guide reads with a halo.");
    module.def("guide_tile", &guideTile, nb::arg("phases").noconvert(), nb::arg("mask").noconvert(), nb::kw_only(),
               nb::arg("row0"), nb::arg("column0"), nb::arg("rows"), nb::arg("columns"), nb::arg("height"),
               nb::arg("width"), nb::arg("wrap_x"), nb::arg("wrap_y"), nb::arg("window"), nb::arg("mode"),
               "The guide of the tile (rows x columns, float32) from its phases and mask with the halo.");
    module.def("tile_residues", &tileResidues, nb::arg("phases").noconvert(), nb::arg("mask").noconvert(),
               nb::kw_only(), nb::arg("row0"), nb::arg("column0"), nb::arg("rows"), nb::arg("columns"),
               nb::arg("height"), nb::arg("width"), nb::arg("wrap_x"), nb::arg("wrap_y"),
               "(loops, positive, negative): the residue tally of the loops whose first pixel is the tile's.");
    // For turns, noconvert is essential: a converted copy would receive the additions and then be
    // dropped, leaving the caller's array unchanged.
    module.def("add_turns_toward_guide", &addTurnsTowardGuide, nb::arg("guide").noconvert(),
               nb::arg("raw").noconvert(), nb::arg("mask").noconvert(), nb::arg("turns").noconvert(),
               "Adds to each clear pixel's turns those that bring its raw phase nearest the guide.");
}
