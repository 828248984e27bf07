"""The engine's shared library, reached through cffi in ABI mode.

The compiled extension module serves only the plain seven-argument ``unwrap2D``.
The Python API needs more than that call can give (a status code, a call-local
seed, the whole turns of every pixel and the region labels), so it opens the
engine's shared library, installed next to this file, and declares the entries
itself. No compiler is needed at import time.
"""

import os

import cffi

ffi = cffi.FFI()
ffi.cdef(
    """
    void unwrap2D(float *wrapped, float *out, unsigned char *mask, int width,
                  int height, int wrapX, int wrapY);
    int unwrap2DStatus(const float *wrapped, float *out, const unsigned char *mask,
                       int width, int height, int wrapX, int wrapY);
    int unwrap2DExtended(const float *wrapped, float *out, const unsigned char *mask,
                         int width, int height, int wrapX, int wrapY, int useSeed,
                         unsigned int seed, int32_t *wrapCounts, int32_t *labels);
    long long unwrap2DMaxPixels(void);

    typedef struct PhasemergeRequest {
        const float *wrapped;
        const unsigned char *mask;
        float *out;
        int32_t *wrapCounts;
        int32_t *labels;
        const float *quality;
        int64_t width;
        int64_t height;
        int64_t depth;
        int64_t frames;
        int32_t wrapX, wrapY, wrapZ;
        int32_t maskedPixels;
        int32_t useSeed;
        uint32_t seed;
        int32_t workers;
        int32_t smoothWindow;
    } PhasemergeRequest;
    typedef struct PhasemergeResidueCounts {
        int64_t loops;
        int64_t positive;
        int64_t negative;
    } PhasemergeResidueCounts;
    void phasemergeDefaultRequest(PhasemergeRequest *request);
    int phasemergeMaxSmoothWindow(void);
    int phasemergeUnwrap(const PhasemergeRequest *request);
    int phasemergeResidues(const PhasemergeRequest *request, int8_t *residues,
                           PhasemergeResidueCounts *counts);
    """
)

OK = 0
NO_MEMORY = 1
TOO_LARGE = 2
BAD_REQUEST = 3

LIBRARY_NAME = "libphasemerge_engine.so"
LIBRARY_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)

try:
    lib = ffi.dlopen(LIBRARY_PATH)
except OSError as exc:
    raise ImportError(
        f"phasemerge was not built: the engine library {LIBRARY_PATH} cannot be "
        f"loaded ({exc}). Build and install the package (make install, or "
        f"pip install .) rather than importing it from the source tree."
    ) from exc

MAX_PIXELS = int(lib.unwrap2DMaxPixels())
MAX_SMOOTH_WINDOW = int(lib.phasemergeMaxSmoothWindow())
