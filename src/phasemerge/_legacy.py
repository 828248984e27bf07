"""The legacy module: the cffi binding of the compiled engine's plain entry.

The extension module named ``_core.LEGACY_MODULE_NAME`` is built with the package and
installed next to this file. It is loaded with cffi's own verifier loader, which hands it the
ctype descriptors of the declaration below through ``_cffi_setup``. Nothing is ever
compiled at import: a missing module means the package was not built.

``ffi`` and ``lib`` are the binding: ``lib.unwrap2D(wrapped, out, mask, width, height,
wrap_x, wrap_y)`` unwraps in place into ``out``.
"""

import os
import warnings

import cffi

from phasemerge._core import LEGACY_MODULE_NAME as MODULE_NAME
DECLARATIONS = "void unwrap2D(float *, float *, unsigned char *, int, int, int, int);"
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _make_verifier(ffi, directory):
    # On Python < 3.12 cffi's verifier engine imports the deprecated ``imp`` module,
    # whose DeprecationWarning would otherwise reach every importer of this package.
    with warnings.catch_warnings():
        warnings.filterwarnings(
            "ignore", message=r"the imp module is deprecated", category=DeprecationWarning
        )
        import cffi.verifier

        return cffi.verifier.Verifier(ffi, "", modulename=MODULE_NAME, tmpdir=directory)


def load_binding(directory=PACKAGE_DIR):
    """Loads the compiled module found in ``directory``; returns ``(ffi, lib)``.

    A second load in the same process makes cffi warn that reimporting the module
    might overwrite older definitions; the module itself is shared between loads.
    """
    ffi = cffi.FFI()
    ffi.cdef(DECLARATIONS)
    verifier = _make_verifier(ffi, directory)
    # load_library() would compile the module from an empty source if it were missing;
    # a missing file is a packaging fault and must say so.
    if not os.path.isfile(verifier.modulefilename):
        raise ImportError(
            "phasemerge was not built: its compiled module %s is missing. Build and "
            "install the package with `make install` (or `pip install .`) from the "
            "source tree." % verifier.modulefilename,
            name=MODULE_NAME,
            path=verifier.modulefilename,
        )
    return ffi, verifier.load_library()


ffi, lib = load_binding()
