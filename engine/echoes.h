// The per-voxel stages of multi-echo phase (phasemerge.unwrap_echoes): the survey of the
// input and magnitude, the temporal step that puts every echo on the whole turn nearest
// its prediction with the field-map fit, and the box sums that smooth the offset at echo
// time zero. Each voxel (each line of the box sums) is computed on its own, in the
// order and the precision of phasemerge.echoes' numpy reference, so the results do not
// depend on the number of threads and equal the reference bit for bit.
#ifndef PHASEMERGE_ECHOES_H
#define PHASEMERGE_ECHOES_H

#include <cstdint>

namespace phasemerge {

// An (echoes, voxels) table in memory, in either layout of a multi-echo array (echoes
// first: echoStride = voxels; echoes last: voxelStride = echoes) or any other strides.
template <class T>
struct EchoTable {
    T *data = nullptr;
    std::int64_t echoStride = 0;
    std::int64_t voxelStride = 0;
    T &at(std::int64_t echo, std::int64_t voxel) const { return data[echo * echoStride + voxel * voxelStride]; }
};

// Per voxel over `echoes` echoes: bad[v] = 1 where the float64 sum of the phase over the
// echoes is not finite (where any echo is not, for phase of ordinary size), else 0.
template <class T>
void surveyPhase(EchoTable<const T> phase, std::int64_t echoes, std::int64_t voxels, std::uint8_t *bad,
                 int workers);

// Per voxel: bad[v] = 1 where the float64 sum of the squared magnitudes is not finite or
// an echo's magnitude is not >= 0; rootMeanSquare[v] = sqrt(that sum / echoes).
template <class T>
void surveyMagnitude(EchoTable<const T> magnitude, std::int64_t echoes, std::int64_t voxels, std::uint8_t *bad,
                     double *rootMeanSquare, int workers);

// What the temporal step needs besides the echo tables.
struct EchoPlan {
    std::int64_t echoes = 0;
    std::int64_t voxels = 0;
    const double *times = nullptr;        // seconds, per echo
    const std::int32_t *order = nullptr;  // the template first, then the order of placing
    const double *start = nullptr;        // per voxel: the template unwrapped, offset removed
    const double *offsets = nullptr;      // offsetRows rows of voxels: odd echoes, even ones
    std::int32_t offsetRows = 1;          // 1, or 2 (echo e takes row e % 2)
    const std::uint8_t *included = nullptr;
    double floor = 0.0;                   // the least magnitude a weight is made of
    int workers = 1;
};

// The temporal step: at included voxels each echo's input less its offset is moved by the
// whole turns that put it nearest t_e times the slope fitted through zero (weights: the
// squared magnitude, at least `floor`; 1 without a magnitude) to the echoes placed
// before it; out receives the input plus those turns, excluded voxels their input. With
// hz and stdHz (both or neither), B0 and its standard error in Hz, NaN where not
// included or undetermined. `magnitude.data` may be null; magnitudeEchoes is 1 (one
// magnitude for every echo) or plan.echoes. Work is the precision of the arithmetic
// between turns (float for float32 phase); Magnitude that of the weights.
template <class Work, class Magnitude>
void placeEchoes(const EchoPlan &plan, EchoTable<const Work> phase, EchoTable<const Magnitude> magnitude,
                 std::int64_t magnitudeEchoes, EchoTable<Work> out, Work *hz, Work *stdHz);

// Sums of complex float values (interleaved real, imaginary) over a box of `size`
// (odd) positions along each of `ndim` axes of a C-ordered array of `shape`, clipped at
// the edges: running sums along each axis in turn, each position the difference of two
// of them. `values` is replaced by the sums; `scratch` holds as many values.
void boxSums(float *values, float *scratch, const std::int64_t *shape, int ndim, std::int64_t size, int workers);

}  // namespace phasemerge

#endif  // PHASEMERGE_ECHOES_H
