"""The strict order and tiles: the arguments ``order=`` and ``tiles=`` of :func:`unwrap`.

With ``order="strict"`` the links are merged by ascending score and, among equal scores,
in construction order, and each region's first included pixel (in the frame's C order)
keeps its input value. The merge then takes the unique minimum spanning forest of the
links, so the result no longer depends on how the frame is cut: with ``tiles=(th, tw)``
the frame is sorted and merged tile by tile on the workers and joined along the seams
by one small step over the tiles' borders, and the result equals the untiled strict call
bit for bit. The default order breaks ties as the fixed partition-exchange sort leaves
them; where no two links tie, both orders give the same result up to one offset per
region.
"""

import operator

ORDERS = ("default", "strict")


def _tile_side(value, name):
    if isinstance(value, bool):
        raise TypeError(f"tiles must hold two integers, not a bool for the {name}")
    try:
        side = operator.index(value)
    except TypeError:
        raise TypeError(f"tiles must hold two integers; got {type(value).__name__} for the "
                        f"{name}") from None
    if side < 1:
        raise ValueError(f"tiles must hold two positive sizes; got {side} for the {name}")
    return side


def tile_shape(tiles):
    """``tiles`` as (rows, columns) of positive integers, or None."""
    if tiles is None:
        return None
    try:
        rows, columns = tiles
    except (TypeError, ValueError):
        raise TypeError("tiles must be a pair (rows, columns) of tile sizes") from None
    return _tile_side(rows, "rows"), _tile_side(columns, "columns")


def order_settings(order, tiles, engine):
    """The engine's order, offset and tile arguments for ``order=`` and ``tiles=``.

    ``order`` None is "strict" with tiles and "default" without."""
    shape = tile_shape(tiles)
    if order is None:
        order = "default" if shape is None else "strict"
    if order not in ORDERS:
        raise ValueError(f"order must be one of {ORDERS}; got {order!r}")
    if shape is not None and order != "strict":
        raise ValueError("tiles reproduce the strict order only: give order='strict' (or "
                         "leave order out) with tiles=")
    strict = order == "strict"
    rows, columns = shape if shape is not None else (0, 0)
    return dict(order=engine.ORDER_STRICT if strict else engine.ORDER_DEFAULT,
                offsets=engine.OFFSETS_REGION_FIRST_PIXEL if strict else engine.OFFSETS_DEFAULT,
                tile_height=rows, tile_width=columns)


def check_frame_axes(settings, frame_axes):
    """Tiles cut images: a volume (three frame axes) is refused."""
    if settings and settings["tile_height"] and frame_axes != 2:
        raise ValueError("tiles= cuts 2D frames only; a volume is unwrapped whole")
