/* phasemerge: reliability-ordered region merging of wrapped phase maps.
 *
 * The public C entries of the engine: what callers may use, and their contracts.
 * The records and stages behind them are internal (engine.h).
 *
 * The method, for a width x height image stored row by row (pixel (r, c) at index
 * r * width + c):
 *   - every pixel whose whole 3 x 3 neighbourhood is clear is scored by the wrapped
 *     second differences along its row, column and two diagonals; every other pixel
 *     keeps a pseudo-random seed score of 9999999 + one draw of the generator, drawn
 *     for every pixel in index order;
 *   - every pair of clear horizontal or vertical neighbours (and, with a wrap-around
 *     flag, every pair facing each other across that pair of edges) is a link scored
 *     by the sum of its pixels' scores;
 *   - the links are ordered by a fixed median-of-three partition-exchange sort and
 *     walked once; each link joining two groups merges them (a group of one always
 *     joins, otherwise the smaller joins the larger, on equal sizes the first pixel's
 *     group joins the second's), shifting the joining group by whole turns.
 * A volume (PhasemergeRequest.depth > 1; voxel (x, y, z) at index
 * (z * height + y) * width + x) is unwrapped as one body by the same method: voxels
 * are scored by 13 wrapped second differences over their 3 x 3 x 3 neighbourhood,
 * links run along the three axes (each with its own wrap-around flag), and the sort,
 * merge and output rules are unchanged. docs/volumes.md defines it exactly. A volume
 * of depth 1 is an image: the 2D result, bit for bit, with wrapZ ignored.
 * Results are bit-exact and do not depend on the number of worker threads.
 */
#ifndef PHASEMERGE_H
#define PHASEMERGE_H

#include <stdint.h>

#if defined(__GNUC__)
#define PHASEMERGE_EXPORT __attribute__((visibility("default")))
#else
#define PHASEMERGE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the status-returning entries. */
enum {
    PHASEMERGE_OK = 0,
    PHASEMERGE_NO_MEMORY = 1,    /* a working table could not be allocated */
    PHASEMERGE_TOO_LARGE = 2,    /* more pixels than the tables can index */
    PHASEMERGE_BAD_REQUEST = 3,  /* a request field out of its documented range */
    PHASEMERGE_CANCELLED = 4,    /* the caller's cancel flag was set (PhasemergeRequest) */
};

/* The stages of a frame, as progress reports name them (PhasemergeRequest.progress). */
enum {
    PHASEMERGE_STAGE_GUIDE = 0,   /* the denoised guide (smoothWindow) */
    PHASEMERGE_STAGE_SCORE = 1,   /* pixel scores */
    PHASEMERGE_STAGE_LINKS = 2,   /* links between neighbours */
    PHASEMERGE_STAGE_SORT = 3,    /* links ordered by score */
    PHASEMERGE_STAGE_MERGE = 4,   /* groups merged */
    PHASEMERGE_STAGE_LABELS = 5,  /* regions numbered (labels) */
    PHASEMERGE_STAGE_OUTPUT = 6,  /* outputs written */
    PHASEMERGE_STAGE_COUNT = 7,
};

/* What the output holds at masked pixels (mask byte non-zero). */
enum {
    /* The plain rule: pixels whose mask byte is exactly 1 receive the smallest
     * unwrapped phase among the clear pixels (NaN never counts; 100000000.0 when no
     * clear pixel lies below that); every other masked pixel keeps its input phase,
     * passed with zero turns through the same whole-turn addition as the clear pixels
     * (so -0.0 comes back as +0.0 and a signalling NaN comes back quiet). */
    PHASEMERGE_MASKED_FILL_MINIMUM = 0,
    /* Every masked pixel receives its input phase bit for bit. */
    PHASEMERGE_MASKED_KEEP_INPUT = 1,
};

/* The order in which links are merged (PhasemergeRequest.order). */
enum {
    /* The fixed median-of-three partition-exchange sort of the method: equal scores
     * come out in the order its partitioning leaves them in. */
    PHASEMERGE_ORDER_DEFAULT = 0,
    /* Ascending score, NaN last, equal scores in construction order (the links along
     * rows, across the left/right edge, along columns, across the top/bottom edge, each
     * in pixel order): a stable sort of the link table, so a total order in which every
     * link has its own place. The merge then takes the unique minimum spanning forest
     * of the links under this order, which tiles reproduce exactly. */
    PHASEMERGE_ORDER_STRICT = 1,
};

/* Which pixel of each merged region keeps zero turns (PhasemergeRequest.offsets). */
enum {
    /* The pixel the merge left as the head of the region's group. */
    PHASEMERGE_OFFSETS_DEFAULT = 0,
    /* The region's first clear pixel in index order: a rule that does not depend on
     * the way the frame was cut or merged. */
    PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL = 1,
};

/* The plain entry: three arrays of width x height elements and four 32-bit integers.
 * A wrap-around flag is on only when it equals 1. Mask bytes: 0 clear; any other value
 * masked, by the PHASEMERGE_MASKED_FILL_MINIMUM rule (byte 1 filled with the minimum,
 * other bytes keeping their input). Seed scores come from the C
 * library's rand(), continuing its sequence (width x height draws). Runs on the calling
 * thread alone and starts no thread. Reports nothing: on a size it cannot handle or a
 * refused allocation it leaves the output untouched. `wrapped` and `out` may be the
 * same array. */
PHASEMERGE_EXPORT void unwrap2D(float *wrapped, float *out, unsigned char *mask, int width,
                                int height, int wrapX, int wrapY);

/* The same computation with a result: PHASEMERGE_OK, or a failure code with the output
 * untouched. A width or height below 1 is an empty image: nothing is read or written. */
PHASEMERGE_EXPORT int unwrap2DStatus(const float *wrapped, float *out, const unsigned char *mask,
                                     int width, int height, int wrapX, int wrapY);

/* Residue counts, summed over the frames of a request. */
typedef struct PhasemergeResidueCounts {
    int64_t loops;     /* 2 x 2 loops of four clear pixels */
    int64_t positive;  /* loops whose wrapped steps sum to +1 turn (or more) */
    int64_t negative;  /* loops whose wrapped steps sum to -1 turn (or less) */
} PhasemergeResidueCounts;

/* One unwrapping request: a single image (depth 1), or a stack of `frames` images laid
 * out one after another, each unwrapped on its own with the same settings and seed, so
 * that every frame comes out as that image would alone. Seeded frames run side by side
 * when there are several workers, each frame in progress with working tables of its
 * own, so a stack takes that much more memory than one frame. */
typedef struct PhasemergeRequest {
    const float *wrapped;        /* frames x depth x height x width phases, radians */
    const unsigned char *mask;   /* as many bytes: 0 clear, anything else masked */
    float *out;                  /* as many values; may be `wrapped` itself */
    int32_t *wrapCounts;         /* optional: every pixel's whole turns (0 if masked) */
    int32_t *labels;             /* optional: per frame, 0 for masked pixels and 1..n
                                    for the merged regions, the largest first (ties:
                                    the region whose first pixel comes first) */
    const float *quality;        /* optional: as many quality weights, higher = more
                                    trustworthy (coherence, magnitude); finite and
                                    non-negative at every clear pixel, else
                                    PHASEMERGE_BAD_REQUEST. Each clear pixel's score is
                                    divided by (q / largest clear q of its frame)^2,
                                    the ratio floored at 1e-3, so poor pixels are
                                    joined last; zero quality excludes nothing, and
                                    equal qualities change nothing. */
    int64_t width;               /* columns */
    int64_t height;              /* rows */
    int64_t depth;               /* slices of a volume; 1 for a 2D image */
    int64_t frames;              /* independent images in the arrays; at least 1 */
    int32_t wrapX, wrapY, wrapZ; /* on only when exactly 1 */
    int32_t maskedPixels;        /* PHASEMERGE_MASKED_* */
    int32_t useSeed;             /* 0: seed scores from rand(), continuing its shared
                                    sequence: drawn on the calling thread in index
                                    order, frame after frame (another thread drawing
                                    from rand() meanwhile changes them);
                                    1: from a generator local to each frame, identical
                                    to glibc's rand() right after srand(seed) */
    uint32_t seed;
    int32_t workers;             /* threads the call may use, the caller's included:
                                    1 runs on the calling thread alone; 0 or negative
                                    means phasemergeAvailableCores(). Each stage takes
                                    no more threads than its work repays. The result
                                    does not depend on it. */
    int32_t smoothWindow;        /* 0: off. An odd K from 1 to phasemerge-
                                    MaxSmoothWindow(): unwrap a denoised
                                    guide (the angle of the sum of exp(i phase) over
                                    the clear pixels of the K x K box, K x K x K in a
                                    volume, clipped at edges,
                                    continued across wrapped ones), then give each clear
                                    pixel the whole turns that put its own input nearest
                                    the unwrapped guide. Any other value:
                                    PHASEMERGE_BAD_REQUEST. */
    int32_t smoothMode;          /* PHASEMERGE_SMOOTH_*: which guide smoothWindow makes */
    PhasemergeResidueCounts *residueCounts; /* optional output: the residue counts of
                                    the images this call unwraps, as phasemergeResidues
                                    counts them (the raw phases, or the guide with
                                    smoothWindow, the call's own), summed over the
                                    frames. 2D frames only: with depth > 1,
                                    PHASEMERGE_BAD_REQUEST. */
    int32_t order;               /* PHASEMERGE_ORDER_* */
    int32_t offsets;             /* PHASEMERGE_OFFSETS_* */
    int64_t tileHeight;          /* 0 and 0: the frame in one piece. Both positive: */
    int64_t tileWidth;           /* the frame is cut into tiles of this many rows and
                                    columns (the last ones shorter), each sorted and
                                    merged on its own, side by side on the workers, and
                                    joined along the seams by one small step over the
                                    tiles' borders. The result is bit for bit the
                                    whole-frame call with PHASEMERGE_ORDER_STRICT and
                                    PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL, which a
                                    tiled request must name; one size alone or a
                                    negative one is PHASEMERGE_BAD_REQUEST. A volume is
                                    cut into blocks of tileDepth slices too (below). */
    const volatile int32_t *cancel; /* optional: once the caller (any thread) sets it
                                    non-zero, the call stops at its next poll and returns
                                    PHASEMERGE_CANCELLED. Every stage polls it at least
                                    every 65536 pixels or links of work; the output pass,
                                    once begun, runs to its end (so an image's outputs are
                                    written whole or not at all) unless
                                    cancelDuringOutput. Null: never. */
    void (*progress)(void *context, int32_t stage, double fraction);
                                 /* optional: called with progressContext, the stage of
                                    the frame reporting (PHASEMERGE_STAGE_*) and the
                                    fraction of the whole call done, never decreasing,
                                    at most every 5 ms, and with 1.0 once at the end of a
                                    call that succeeds. Called from the engine's threads
                                    (the caller's or a worker's), never two at once; it
                                    should return quickly and must not call the engine. */
    void *progressContext;
    int32_t cancelDuringOutput;  /* 1: the output pass polls the flag too, so that the
                                    call stops promptly wherever the flag finds it; a
                                    call stopped there returns PHASEMERGE_CANCELLED with
                                    its outputs partly written. For callers that discard
                                    the outputs of a cancelled call (never with `out`
                                    being `wrapped`). 0 (the default): outputs untouched. */
    int64_t tileDepth;           /* a volume's blocks: tileDepth x tileHeight x tileWidth
                                    voxels (the last ones thinner), each block sorted and
                                    merged on its own and the blocks joined over their
                                    faces, with the same promise as tiles: bit for bit
                                    the whole-volume call with PHASEMERGE_ORDER_STRICT and
                                    PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL. 0: no blocks.
                                    A volume with tileHeight and tileWidth needs a positive
                                    tileDepth; a negative one, or one without tileHeight
                                    and tileWidth, is PHASEMERGE_BAD_REQUEST. An image
                                    (depth 1) ignores a positive tileDepth. */
} PhasemergeRequest;

/* The guides of PhasemergeRequest.smoothMode (docs/trust.md defines them). */
enum {
    PHASEMERGE_SMOOTH_BOX = 0,    /* the box average of smoothWindow above */
    PHASEMERGE_SMOOTH_FRINGE = 1, /* the K x K box average after removing the local
                                     fringe plane (odd K up to phasemergeMaxFringe-
                                     Window()); in a volume the K x K x K box and the
                                     plane along all three axes */
    PHASEMERGE_SMOOTH_AUTO = 2,   /* the fringe guide with, at every pixel, the odd K
                                     from 3 to smoothWindow of least estimated phase
                                     variance, every K with the fringe rate of the
                                     smoothWindow box, widened up to phasemerge-
                                     MaxFringeWindow() where none of them is clear
                                     enough (smoothWindow odd, 3 to
                                     phasemergeMaxFringeWindow(); 2D frames only) */
};

/* Fills a request with the defaults: null arrays and outputs, an empty 2D image of one
 * frame, flags off, PHASEMERGE_MASKED_FILL_MINIMUM, useSeed 1 with seed 1, one worker,
 * the default order and offsets, no tiles. */
PHASEMERGE_EXPORT void phasemergeDefaultRequest(PhasemergeRequest *request);

/* Runs a request. PHASEMERGE_OK, or a failure code. A call that fails writes nothing:
 * every table a call needs is taken before its first output is written, so a refused
 * allocation (PHASEMERGE_NO_MEMORY) leaves every output untouched, for a stack as for
 * one image. PHASEMERGE_CANCELLED leaves an image's (or a volume's) outputs untouched
 * (unless cancelDuringOutput);
 * in a stack, whose frames are written as each finishes, the frames finished before the
 * flag was seen keep their results and the others are untouched. residueCounts is
 * written only on success.
 * PHASEMERGE_BAD_REQUEST for a null required array, frames < 1, depth < 1, an unknown
 * maskedPixels mode, residueCounts asked of a volume, or an option the engine does not
 * support. A width or height below 1 is an empty image (residue counts all 0). */
PHASEMERGE_EXPORT int phasemergeUnwrap(const PhasemergeRequest *request);

/* Phase residues of the images a request would unwrap: the raw phases, or the denoised
 * guide of smoothMode when smoothWindow is set (quality, out, wrapCounts, labels and
 * residueCounts are not used). The loop whose top-left pixel is (r, c) runs (r, c) -> (r, c + 1) ->
 * (r + 1, c + 1) -> (r + 1, c) -> (r, c); its residue is the sum of the engine's wrap
 * steps along it, in turns. Across an edge the loop exists only where that edge wraps
 * around. `residues` (optional) receives one signed byte per pixel: the residue of the
 * loop at its top-left corner, 0 where there is no clear loop. Returns PHASEMERGE_OK, or
 * a failure code with nothing written: PHASEMERGE_BAD_REQUEST for a null request or
 * counts, a null wrapped or mask, frames < 1, depth other than 1 or a bad smoothWindow
 * or smoothMode; PHASEMERGE_NO_MEMORY; PHASEMERGE_CANCELLED when the request's cancel
 * flag is set (progress is not used). A width or height below 1 is an empty image: no
 * loop, nothing read. */
PHASEMERGE_EXPORT int phasemergeResidues(const PhasemergeRequest *request, int8_t *residues,
                                         PhasemergeResidueCounts *counts);

/* The name of a PHASEMERGE_STAGE_* value ("guide", "score", "links", "sort", "merge",
 * "labels", "output"); "" for any other value. */
PHASEMERGE_EXPORT const char *phasemergeStageName(int32_t stage);

/* Trust components (docs/trust.md): how the turns of an unwrapped result hang together. */
typedef struct PhasemergeComponentSettings {
    int64_t minimumSize;     /* components below this many pixels are set to 0 ... */
    double minimumFraction;  /* ... and below this fraction of the frame's clear pixels */
    double maximumDeviation; /* radians: a pixel farther than this from the mean of its
                                opposite neighbours' unwrapped phases is set to 0 */
    double maximumNoise;     /* radians: a pixel whose phase noise (phasemergePhaseNoise
                                over 15 x 15) exceeds this is set to 0; 2 disables it */
    double maximumMeanOffset; /* radians: a pixel whose 9 x 9 mean unwrapped phase, the
                                fringe plane removed, lies farther than this from the
                                fringe guide modulo a turn is set to 0; 4 disables it */
    int64_t clusterResidues;  /* a pixel whose 9 x 9 box holds at least this many residues
                                of the input (phasemergeResidues) is set to 0 where ... */
    double clusterDensity;    /* ... its 25 x 25 box holds fewer residues than this many
                                per pixel (a cluster in otherwise clean phase) ... */
    double clusterNoise;      /* ... and its phase noise over 9 x 9 exceeds this (radians);
                                0 residues disables the cut */
    double maximumPixelOffset; /* radians: a pixel whose unwrapped phase lies farther than
                                this from the local estimate (the 9 x 9 fringe guide plus
                                the whole turns nearest the box's mean unwrapped phase,
                                the fringe plane removed) is set to 0; infinity disables
                                it */
} PhasemergeComponentSettings;

/* Fills the defaults: 300 pixels, 0.01, 2.5, 1.75 and 1.0 radians, clusters of 3
 * residues below 0.05 per pixel where the noise exceeds 0.8 radians, 2.5 radians of
 * pixel offset. */
PHASEMERGE_EXPORT void phasemergeDefaultComponentSettings(PhasemergeComponentSettings *settings);

/* The components of an unwrapped result, per 2D frame of the request (wrapped, mask, the
 * shape, wrap flags, frames and workers are read): `wrapCounts` are the result's whole
 * turns (as phasemergeUnwrap writes them); `components` receives 0 for masked pixels and
 * for pixels whose turns the result does not establish, and 1..n for components, the
 * largest first (ties: the one whose first pixel comes first). A link between clear
 * neighbours is consistent when its difference of turns equals the wrapped step of the
 * input; components are joined by consistent links between pixels within
 * maximumDeviation, maximumNoise, maximumMeanOffset and maximumPixelOffset and outside
 * residue clusters (clusterResidues, clusterDensity, clusterNoise), filtered by size and regrown
 * through consistent links. Returns PHASEMERGE_OK, or a failure code with nothing
 * written (PHASEMERGE_BAD_REQUEST for a null request, settings or array, settings out
 * of range, frames < 1, depth other than 1). A width or height below 1 is an empty
 * image: nothing is read or written. */
PHASEMERGE_EXPORT int phasemergeComponents(const PhasemergeRequest *request,
                                           const int32_t *wrapCounts,
                                           const PhasemergeComponentSettings *settings,
                                           int32_t *components);

/* Bridges between the components of an unwrapped result (docs/trust.md): the rules'
 * numbers, every one given by the caller. */
typedef struct PhasemergeBridgeSettings {
    int64_t maximumGap;      /* facing pixels with at most this many pixels between them vote */
    int64_t reach;           /* pixels of label 0 move with a component this many steps away */
    int64_t skip;            /* pixels nearest the gap left out of a side's line ... */
    int64_t side;            /* ... then at most this many fitted ... */
    int64_t minimumSide;     /* ... and at least this many */
    int64_t minimumPairs;    /* votes a pair of components needs */
    double minimumAgreement; /* share of the votes that must round to the median's turns */
    double maximumResidual;  /* turns: the median's largest distance from a whole number */
    double maximumSideRms;   /* radians: a side's line leaving more than this does not vote */
    double maximumTurns;     /* a median vote farther than this many turns from 0 is no bridge */
} PhasemergeBridgeSettings;

/* One bridge taken: component `second` of frame `frame` moved by -turns whole turns to
 * continue component `first`; `confidence` is the share of the `pairs` votes for turns. */
typedef struct PhasemergeBridge {
    int64_t frame;
    int32_t first;
    int32_t second;
    int64_t turns;
    double confidence;
    int64_t pairs;
} PhasemergeBridge;

/* Whole-turn offsets between components from the continuation of the phase across the
 * gaps between them, per frame of `frames` x `height` x `width`: `values` are the
 * unwrapped phases (read only where `labels` > 0), `labels` the components (0: none),
 * `included` nonzero where a pixel holds a result (only those take turns). Writes
 * `turns`, the whole turns to subtract from every pixel (0 where nothing moves), the
 * bridges taken, frame by frame in the order taken, into `taken` (room for `capacity`;
 * frames x (distinct labels of a frame - 1) always suffice) and their number into
 * `takenCount`. Returns PHASEMERGE_OK, or a failure code with nothing written:
 * PHASEMERGE_BAD_REQUEST for a null array or settings, a negative extent, settings out
 * of range (gap, reach or skip below 0, side or minimumSide below 1, minimumPairs below
 * 1, minimumAgreement, maximumResidual, maximumSideRms or maximumTurns not finite and
 * >= 0) or too little capacity; PHASEMERGE_NO_MEMORY (turns may then be partly
 * written). */
PHASEMERGE_EXPORT int phasemergeBridges(const double *values, const int32_t *labels,
                                        const unsigned char *included, int64_t frames,
                                        int64_t height, int64_t width,
                                        const PhasemergeBridgeSettings *settings,
                                        int64_t *turns, PhasemergeBridge *taken,
                                        int64_t capacity, int64_t *takenCount);

/* The phase noise implied by the local coherence, per 2D frame: at every clear pixel
 * sqrt(-ln c2), c2 the bias-corrected squared coherence of the K x K fringe-demodulated
 * phasors around it (K = request->smoothWindow, odd, 1 to phasemergeMaxFringeWindow()),
 * at most pi / sqrt(3) (a uniform phase); NaN at masked pixels. Returns PHASEMERGE_OK or a failure code with
 * nothing written (PHASEMERGE_BAD_REQUEST as for phasemergeComponents, or for another
 * window). A width or height below 1 is an empty image: nothing is read or written. */
PHASEMERGE_EXPORT int phasemergePhaseNoise(const PhasemergeRequest *request, float *noise);

/* The largest number of pixels (width x height x depth) of one frame. */
PHASEMERGE_EXPORT long long phasemergeMaxPixels(void);

/* The cores this process may run on (its CPU affinity; where that cannot be read, the
 * cores of the machine), at least 1: the threads that workers <= 0 stands for. */
PHASEMERGE_EXPORT int phasemergeAvailableCores(void);

/* The largest smoothWindow accepted. */
PHASEMERGE_EXPORT int phasemergeMaxSmoothWindow(void);

/* The largest smoothWindow of PHASEMERGE_SMOOTH_FRINGE and PHASEMERGE_SMOOTH_AUTO, and
 * the largest window of phasemergePhaseNoise. */
PHASEMERGE_EXPORT int phasemergeMaxFringeWindow(void);

/* Compatibility entry of the first API: one 2D image, mask bytes by the plain rule,
 * one worker. useSeed and seed as in PhasemergeRequest; wrapCounts and labels may be
 * null. */
PHASEMERGE_EXPORT int unwrap2DExtended(const float *wrapped, float *out,
                                       const unsigned char *mask, int width, int height,
                                       int wrapX, int wrapY, int useSeed, unsigned int seed,
                                       int32_t *wrapCounts, int32_t *labels);

/* Same value as phasemergeMaxPixels(). */
PHASEMERGE_EXPORT long long unwrap2DMaxPixels(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PHASEMERGE_H */
