"""phasemerge: unwrapping of 2D phase maps by reliability-ordered region merging.

>>> import numpy as np, phasemerge
>>> truth = np.add.outer(np.linspace(0, 20, 64), np.linspace(0, 30, 64))
>>> wrapped = np.angle(np.exp(1j * truth))
>>> unwrapped = phasemerge.unwrap(wrapped, seed=0)
"""

from .api import RESIDUE_WARNING_DENSITY, ResidueWarning, residues, unwrap

__version__ = "0.1.0"
__all__ = ["unwrap", "residues", "ResidueWarning", "RESIDUE_WARNING_DENSITY", "__version__"]
