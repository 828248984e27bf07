"""What :func:`phasemerge.unwrap` warns about: input that is not wrapped radians, input
with every pixel excluded, and many phase residues."""

import math
import warnings

_TURN = 2 * math.pi
# Wrapped radians span at most one turn; the slack covers the rounding of any float
# type near +-pi (float16's spacing there is 0.002 rad) and nothing much more.
_SPAN_LIMIT = _TURN * 1.01
# Above this many residues per 2 x 2 loop of included pixels, unwrap() warns that its
# result is likely wrong by whole turns in places. On smooth surfaces with Gaussian
# phase noise the plain method starts to lose whole patches at about 0.005 (noise of
# 0.7 rad); at 0.0024 (0.65 rad) it still puts 99.99 % of the pixels on the right turn.
RESIDUE_WARNING_DENSITY = 0.003
# A density needs a sample: a few loops of tiny images say little.
_RESIDUE_SAMPLE_LOOPS = 64


class ResidueWarning(UserWarning):
    """Many phase residues: the unwrapped result is likely wrong in places.

    ``density`` is the number of residues per 2 x 2 loop of included pixels of what was
    unwrapped, ``smooth`` the guide window in use ("auto" for the window chosen per
    pixel, 0 for none).
    """

    def __init__(self, message, density, smooth):
        super().__init__(message)
        self.density = density
        self.smooth = smooth

    def __reduce__(self):
        # Made again whole where it is unpickled: a worker's warning travels to the client.
        return type(self), (str(self), self.density, self.smooth)


class ExcludedWarning(UserWarning):
    """Every pixel is excluded: nothing was unwrapped."""


def residue_advice(density, smooth, smooth_option="smooth=", quality_option="quality=",
                   where="phasemerge.residues()", components_option="return_components=True"):
    """The warning's text, with the names of the options as the caller knows them;
    ``smooth`` is the guide window in use, "auto", or 0 for none."""
    if smooth == "auto":
        what = "the guide that follows the fringes"
        advice = f"{quality_option} may help"
    elif smooth:
        what = f"the guide smoothed over {smooth} x {smooth}"
        advice = (f"a larger {smooth_option} window, {smooth_option}auto (a guide that "
                  f"follows the fringes), or {quality_option}, may help")
    else:
        what = "the phase"
        advice = (f"use {smooth_option}auto (a denoised guide that follows the fringes) "
                  f"or {smooth_option}5, and/or {quality_option} (e.g. coherence or "
                  f"magnitude)")
    advice += f"; {components_option} marks where the result can be trusted"
    return (f"{density:.2%} of the 2x2 loops of {what} are phase residues (more than "
            f"{RESIDUE_WARNING_DENSITY:.1%}): the result is likely wrong by whole turns "
            f"in places; {advice}. See where with {where}.")


def residue_density(counts):
    """(density, residues found) from the engine's (loops, positive, negative)."""
    loops, positive, negative = counts
    found = positive + negative
    return (found / loops if loops else 0.0), found


def residue_warning(counts, smooth_window):
    """The ResidueWarning that the residue counts (loops, positive, negative) of what
    was unwrapped call for, or None; ``smooth_window`` as ResidueWarning's ``smooth``."""
    density, found = residue_density(counts)
    # One residue alone bends no path between two.
    if counts[0] >= _RESIDUE_SAMPLE_LOOPS and found >= 2 and density > RESIDUE_WARNING_DENSITY:
        return ResidueWarning(residue_advice(density, smooth_window), density, smooth_window)
    return None


def warn_if_residues(counts, smooth_window, stacklevel):
    """Warns when the residue counts say that the result is likely wrong by whole turns
    in places (residue_warning)."""
    warning = residue_warning(counts, smooth_window)
    if warning is not None:
        warnings.warn(warning, stacklevel=stacklevel + 1)


def not_radians_warning(extent):
    """The warning for included values (low, high) that span clearly more than one turn,
    or None."""
    low, high = extent
    span = high - low
    if span > _SPAN_LIMIT:
        return UserWarning(
            f"phase values span {span:.6g} ({low:.6g} to {high:.6g}), {span / _TURN:.3g} "
            f"turns: phasemerge expects wrapped phase in radians, within one turn "
            f"([-pi, pi] or [0, 2*pi)). Scale the input to radians first: degrees times "
            f"pi/180, integer codes of N levels times 2*pi/N.")
    return None


def warn_if_not_radians(extent, stacklevel):
    """Warns when the included values span clearly more than one turn; says whether it
    did."""
    warning = not_radians_warning(extent)
    if warning is not None:
        warnings.warn(warning, stacklevel=stacklevel + 1)
    return warning is not None


def warn_all_excluded(what, kind, stacklevel):
    """Warns that nothing was unwrapped (all_excluded_warning)."""
    warnings.warn(all_excluded_warning(what, kind), stacklevel=stacklevel + 1)


def all_excluded_warning(what, kind):
    """The warning that nothing was unwrapped, naming the likely cause: ``what`` is the
    argument that excluded everything ("mask", "valid" or None), ``kind`` the phase's
    dtype kind."""
    if what == "mask":
        cause = ("mask= excludes the pixels where it is true or non-zero; if yours marks "
                 "the pixels to use (1 = valid), pass it as valid= instead")
    elif what == "valid":
        cause = ("valid= uses only the pixels where it is true or non-zero; if yours marks "
                 "the pixels to exclude, pass it as mask= instead")
    elif kind == "c":
        cause = "the input holds no finite non-zero value"
    else:
        cause = "the input holds no finite value (or its own mask covers it all)"
    return ExcludedWarning(f"every pixel is excluded, nothing was unwrapped: {cause}")
