"""phasemerge: unwrapping of phase maps by reliability-ordered region merging.

One image, a stack of images (every axis but the two frame axes indexes frames), a dask
array or an xarray DataArray of them: see :func:`unwrap`.

>>> import numpy as np, phasemerge
>>> truth = np.add.outer(np.linspace(0, 20, 64), np.linspace(0, 30, 64))
>>> wrapped = np.angle(np.exp(1j * truth))
>>> unwrapped = phasemerge.unwrap(wrapped)
"""

from .api import RESIDUE_WARNING_DENSITY, ResidueWarning, residues, unwrap
from .trust import Bridge, bridge_components, components, phase_noise

__version__ = "0.1.0"
__all__ = ["unwrap", "residues", "ResidueWarning", "RESIDUE_WARNING_DENSITY", "components",
           "phase_noise", "bridge_components", "Bridge", "__version__"]
