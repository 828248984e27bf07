"""phasemerge: unwrapping of phase maps by reliability-ordered region merging.

One image, a stack of images (every axis but the two frame axes indexes frames), a dask
array or an xarray DataArray of them: see :func:`unwrap`.

>>> import numpy as np, phasemerge
>>> truth = np.add.outer(np.linspace(0, 20, 64), np.linspace(0, 30, 64))
>>> wrapped = np.angle(np.exp(1j * truth))
>>> unwrapped = phasemerge.unwrap(wrapped)
"""

# The package's one statement of its version: the build reads it from here.
__version__ = "0.1.0"

from .api import RESIDUE_WARNING_DENSITY, ResidueWarning, residues, unwrap  # noqa: E402
from .echoes import EchoResult, FieldMap, field_map, magnitude_mask, unwrap_echoes  # noqa: E402
from .trust import Bridge, bridge_components, components, phase_noise  # noqa: E402

__all__ = ["unwrap", "residues", "ResidueWarning", "RESIDUE_WARNING_DENSITY", "__version__",
           "unwrap_echoes", "field_map", "magnitude_mask", "EchoResult", "FieldMap",
           "components", "phase_noise", "bridge_components", "Bridge"]
