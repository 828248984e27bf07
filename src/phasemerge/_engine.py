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
    """
)

OK = 0
NO_MEMORY = 1
TOO_LARGE = 2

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
