"""The compiled module _cffi__x3b9f04c7x1a2e58d, loaded through cffi's verifier.

Checks against three independent references: the engine's own shared library (same
computation, called directly), the libc rand() stream (the engine draws one value per
pixel, so it shows whether and how often the engine ran), and the wrapper that cffi
itself generates for the same declaration (compiled here around a stub), whose errors
the module must reproduce message for message.
"""

import ctypes
import json
import math
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import threading
import warnings

import cffi
import cffi.verifier
import numpy as np
import pytest

from phasemerge import _legacy
from phasemerge._legacy import ffi, lib

MODULE_NAME = "_cffi__x3b9f04c7x1a2e58d"
PACKAGE_DIR = os.path.dirname(os.path.abspath(_legacy.__file__))
MODULE_FILE = type(lib)._cffi_python_module.__file__
ENGINE_LIBRARY = os.path.join(PACKAGE_DIR, "libphasemerge_engine.so")
# The link table holds 2 x width x height links, counted in a signed 32-bit integer.
MAX_PIXELS = (2**31 - 1) // 2

LIBC = ctypes.CDLL(None)
LIBC.srand.argtypes = [ctypes.c_uint]
LIBC.srand.restype = None
LIBC.rand.argtypes = []
LIBC.rand.restype = ctypes.c_int


# ----------------------------------------------------------------------------------
# helpers


def rand_values(seed, count):
    LIBC.srand(seed)
    return [LIBC.rand() for _ in range(count)]


def rand_draws_made_by(call, seed=12345, limit=4096):
    """Runs ``call`` right after srand(seed) and tells how many rand() values it used."""
    stream = rand_values(seed, limit + 1)
    LIBC.srand(seed)
    call()
    following = LIBC.rand()
    for used in range(limit + 1):
        if stream[used] == following:
            return used
    raise AssertionError("the call drew more than %d rand() values" % limit)


def run_fresh(script):
    """Runs ``script`` in a new interpreter (fresh module state); returns its JSON output."""
    prologue = textwrap.dedent(
        """
        import importlib.util, json, sys
        MODULE_NAME = %r
        MODULE_FILE = %r
        def load_module():
            module_found = importlib.util.spec_from_file_location(MODULE_NAME, MODULE_FILE)
            module = importlib.util.module_from_spec(module_found)
            module_found.loader.exec_module(module)
            return module
        def outcome(call):
            try:
                return ["ok", repr(call())]
            except Exception as error:
                return [type(error).__name__, str(error), len(error.args)]
        """
    ) % (MODULE_NAME, MODULE_FILE)
    completed = subprocess.run(
        [sys.executable, "-W", "error", "-c", prologue + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


def phase_image(width, height, seed=3):
    """A steep ramp with a little noise, wrapped into [-pi, pi]."""
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[0:height, 0:width]
    truth = 0.9 * cols + 0.6 * rows + 0.05 * rng.standard_normal((height, width))
    wrapped = np.angle(np.exp(1j * truth)).astype(np.float32)
    return truth, wrapped


def patchy_mask(width, height):
    """Clear everywhere but a block of 1s (filled) and a column of 2s (kept wrapped)."""
    mask = np.zeros((height, width), np.uint8)
    mask[height // 3 : height // 2, width // 4 : width // 2] = 1
    mask[:, width - 2] = 2
    return mask


def buffers(array):
    return ffi.from_buffer("float[]" if array.dtype == np.float32 else "unsigned char[]", array)


class Recorder:
    """An integer-like argument that records when the backend converts it."""

    def __init__(self, name, value, log, fails=False):
        self.name, self.value, self.log, self.fails = name, value, log, fails

    def __int__(self):
        self.log.append(self.name)
        if self.fails:
            raise ZeroDivisionError("cannot convert " + self.name)
        return self.value

    __index__ = __int__


@pytest.fixture(scope="module")
def engine():
    engine_ffi = cffi.FFI()
    engine_ffi.cdef(
        "void unwrap2D(float *, float *, unsigned char *, int, int, int, int);"
        "int unwrap2DExtended(const float *, float *, const unsigned char *, int, int, int,"
        " int, int, unsigned int, int32_t *, int32_t *);"
    )
    return engine_ffi, engine_ffi.dlopen(ENGINE_LIBRARY)


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    """cffi's own generated wrapper for the same declaration, around a stub engine."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build cffi's reference wrapper")
    directory = str(tmp_path_factory.mktemp("peer"))
    peer_ffi = cffi.FFI()
    peer_ffi.cdef(_legacy.DECLARATIONS)
    stub = "void unwrap2D(float *a, float *b, unsigned char *c, int w, int h, int x, int y)" \
        " { (void)a; (void)b; (void)c; (void)w; (void)h; (void)x; (void)y; }"
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=r"the imp module is deprecated",
                                category=DeprecationWarning)
        verifier = cffi.verifier.Verifier(peer_ffi, stub, modulename="_cffi_peer_unwrap2d",
                                          tmpdir=directory)
    verifier.write_source()
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-I", sysconfig.get_paths()["include"],
         verifier.sourcefilename, "-o", verifier.modulefilename],
        check=True, capture_output=True,
    )
    return peer_ffi, verifier.load_library()


# ----------------------------------------------------------------------------------
# loading


def test_module_is_loaded_by_cffi_from_the_package_directory():
    module = type(lib)._cffi_python_module
    assert module.__name__ == MODULE_NAME
    assert os.path.dirname(MODULE_FILE) == PACKAGE_DIR
    assert module.__doc__ is None
    assert lib.unwrap2D is module.unwrap2D
    for name in ("unwrap2D", "_cffi_setup"):
        function = getattr(module, name)
        assert function.__name__ == name and function.__doc__ is None
    # Only the two registered methods; cffi's loader adds its own bookkeeping.
    methods = {name for name in dir(module) if callable(getattr(module, name))}
    assert methods == {"unwrap2D", "_cffi_setup"}


def test_initialiser_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", MODULE_FILE], check=True,
                             capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_" + MODULE_NAME]


def test_the_name_comes_from_the_build():
    from phasemerge import _core
    # The build writes the name once; both compiled modules and the loader carry it.
    assert _core.LEGACY_MODULE_NAME == MODULE_NAME
    assert _legacy.MODULE_NAME == MODULE_NAME
    assert sys.modules[MODULE_NAME].__name__ == MODULE_NAME


def test_import_emits_no_warning_in_a_fresh_interpreter():
    result = run_fresh(
        """
        import phasemerge._legacy as binding
        print(json.dumps(binding.lib.unwrap2D.__name__))
        """
    )
    assert result == "unwrap2D"


def test_missing_module_reports_an_unbuilt_package_and_compiles_nothing(tmp_path):
    with pytest.raises(ImportError, match="phasemerge was not built.*make install"):
        _legacy.load_binding(str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_second_load_warns_and_both_bindings_keep_working():
    with pytest.warns(UserWarning, match="reimporting '%s' might overwrite" % MODULE_NAME):
        second_ffi, second_lib = _legacy.load_binding()
    for binding_ffi, binding_lib in ((ffi, lib), (second_ffi, second_lib)):
        out = binding_ffi.new("float[1]", [7.0])
        assert binding_lib.unwrap2D([0.5], out, [0], 1, 1, 0, 0) is None
        assert out[0] == 0.5


@pytest.mark.parametrize(
    "api_value, error, message",
    [
        ("42", "ImportError", ""),            # an int: not a capsule
        ("object()", "ImportError", ""),      # any other non-capsule object
        # a genuine capsule whose name is not "cffi": the capsule API's own error
        ("make_capsule(b'other')", "ValueError", "PyCapsule_GetPointer called with incorrect name"),
        (None, "AttributeError", "_C_API"),   # the attribute is missing altogether
    ],
)
def test_import_fails_without_the_backend_capsule(api_value, error, message):
    assignment = "" if api_value is None else "stand_in._C_API = " + api_value
    result = run_fresh(
        """
        import ctypes, types
        def make_capsule(name):
            new = ctypes.pythonapi.PyCapsule_New
            new.restype = ctypes.py_object
            new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            keep.append(name)
            return new(ctypes.addressof(table), name, None)
        keep, table = [], (ctypes.c_void_p * 25)()
        stand_in = types.ModuleType("_cffi_backend")
        %s
        sys.modules["_cffi_backend"] = stand_in
        print(json.dumps(outcome(load_module)))
        """ % assignment
    )
    assert result[0] == error
    assert message in result[1]
    if error == "ImportError":
        assert result[1:] == ["", 0]  # raised with no message at all


# ----------------------------------------------------------------------------------
# _cffi_setup


def test_cffi_setup_first_and_later_calls_and_references():
    result = run_fresh(
        """
        import gc, weakref, cffi
        module = load_module()
        ffi = cffi.FFI()
        class TypeList(list):
            pass
        class Marker:
            pass
        def fresh():
            return TypeList([ffi.typeof("float *"), ffi.typeof("unsigned char *")]), Marker()
        report = {}
        types, marker = fresh()
        refs = [weakref.ref(types), weakref.ref(marker)]
        report["two_arguments"] = outcome(lambda: module._cffi_setup(types, marker))
        del types, marker
        gc.collect()
        report["failed_call_kept"] = [r() is not None for r in refs]
        report["unwrap_after_failed"] = outcome(lambda: module.unwrap2D(
            [0.0], ffi.new("float[1]"), [0], 1, 1, 0, 0))
        results, generations = [], []
        for _ in range(3):
            types, marker = fresh()
            generations.append([weakref.ref(types), weakref.ref(marker)])
            results.append(module._cffi_setup(types, marker, object()))
            del types, marker
            gc.collect()
        report["results"] = results
        report["alive"] = [[r() is not None for r in refs] for refs in generations]
        out = ffi.new("float[1]", [9.0])
        report["unwrap_after_setup"] = outcome(lambda: module.unwrap2D([1.5], out, [0], 1, 1, 0, 0))
        report["out"] = out[0]
        print(json.dumps(report))
        """
    )
    assert result["two_arguments"] == ["TypeError", "function takes exactly 3 arguments (2 given)", 1]
    assert result["failed_call_kept"] == [False, False]
    assert result["unwrap_after_failed"][0] == "RuntimeError"
    assert result["results"] == [False, True, True]
    # Each call releases what the previous one stored; only the last pair stays alive.
    assert result["alive"] == [[False, False], [False, False], [True, True]]
    assert result["unwrap_after_setup"] == ["ok", "None"] and result["out"] == 1.5


TYPE_LIST_ROWS = {
    # never set up at all
    "no_setup": (None, "RuntimeError", "before _cffi_setup"),
    # a tuple holds the right ctypes but is not a list
    "tuple": ("(f, u)", "TypeError", "must be a list, not tuple"),
    # one item short: item 1 (the mask's type) is missing
    "one_item": ("[f]", "TypeError", "has 1 items"),
    # a non-pointer ctype must be stopped before the backend dereferences it
    "int_ctype": ("[ffi.typeof('int'), u]", "TypeError", "item 0"),
    # strings naming the types are not ctypes
    "names": ("['float *', 'unsigned char *']", "TypeError", "item 0"),
    # swapped: the mask type where the phase type belongs
    "swapped": ("[u, f]", "TypeError", "item 0"),
    # a pointer ctype, but of the wrong item type for the mask
    "wrong_mask_type": ("[f, f]", "TypeError", "item 1"),
    # the list cffi itself builds has a third item (void); extra items are fine
    "valid": ("[f, u, ffi.typeof('void')]", "ok", "None"),
}


@pytest.fixture(scope="module")
def type_list_outcomes():
    rows = [[name, expression] for name, (expression, _, _) in TYPE_LIST_ROWS.items()]
    return run_fresh(
        """
        import cffi
        module = load_module()
        ffi = cffi.FFI()
        f, u = ffi.typeof("float *"), ffi.typeof("unsigned char *")
        out = ffi.new("float[1]")
        report = {}
        for name, expression in json.loads(%r):
            if expression is not None:
                module._cffi_setup(eval(expression), None, None)
            report[name] = outcome(lambda: module.unwrap2D([0.0], out, [0], 1, 1, 0, 0))
        print(json.dumps(report))
        """ % json.dumps(rows)
    )


@pytest.mark.parametrize("row", list(TYPE_LIST_ROWS))
def test_unwrap2d_requires_a_valid_type_list(type_list_outcomes, row):
    _, error, message = TYPE_LIST_ROWS[row]
    assert type_list_outcomes[row][0] == error
    assert message in type_list_outcomes[row][1]


# ----------------------------------------------------------------------------------
# argument conversion, against cffi's own wrapper


def bad_calls():
    def arrays():
        return [0.0] * 6, ffi.new("float[6]", [5.0] * 6), [0] * 6

    def call(**changes):
        wrapped, out, mask = arrays()
        args = {"wrapped": wrapped, "out": out, "mask": mask, "width": 3, "height": 2,
                "wrap_x": 0, "wrap_y": 0}
        args.update(changes)
        return list(args.values())

    return {
        "six_arguments": call()[:6],
        "eight_arguments": call() + [0],
        "width_text": call(width="3"),
        "width_float": call(width=3.0),
        "width_overflow": call(width=2**31),                # one past INT_MAX
        "height_underflow": call(height=-2**31 - 1),        # one below INT_MIN
        "mask_text": call(mask="abc"),
        "mask_number": call(mask=7),
        "wrapped_bad_item": call(wrapped=[0.0, "x", 0.0, 0.0, 0.0, 0.0]),
        "out_none": call(out=None),
    }


BAD_CALLS = bad_calls()


@pytest.mark.parametrize("row", list(BAD_CALLS))
def test_failed_conversions_leave_the_output_and_do_not_run_the_engine(row):
    args = BAD_CALLS[row]

    def attempt():
        with pytest.raises((TypeError, OverflowError)):
            lib.unwrap2D(*args)

    assert rand_draws_made_by(attempt) == 0
    if row.endswith("_arguments"):
        assert "unwrap2D()" in str(pytest.raises(TypeError, lib.unwrap2D, *args).value)
    if row != "out_none":
        assert list(args[1]) == [5.0] * 6


@pytest.mark.parametrize("row", list(BAD_CALLS))
def test_conversion_errors_match_cffis_wrapper(peer, row):
    _, peer_lib = peer
    args = BAD_CALLS[row]
    with pytest.raises(Exception) as ours:
        lib.unwrap2D(*args)
    with pytest.raises(Exception) as theirs:
        peer_lib.unwrap2D(*args)
    assert (type(ours.value), str(ours.value)) == (type(theirs.value), str(theirs.value))


@pytest.mark.parametrize(
    "name, args, keywords, message",
    [
        # positional only, even when the count is right
        ("unwrap2D", ([0.0], None, [0], 1, 1, 0), {"wrap_y": 0},
         "unwrap2D() takes no keyword arguments"),
        # set-up: one short and one over
        ("_cffi_setup", ([], None), {}, "function takes exactly 3 arguments (2 given)"),
        ("_cffi_setup", ([], None, None, None), {}, "function takes exactly 3 arguments (4 given)"),
    ],
)
def test_parser_errors_match_cffis_wrapper(peer, name, args, keywords, message):
    _, peer_lib = peer
    messages = []
    for binding_lib in (lib, peer_lib):
        function = getattr(type(binding_lib)._cffi_python_module, name)
        with pytest.raises(TypeError) as error:
            function(*args, **keywords)
        messages.append(str(error.value))
    assert messages == [message, message]


@pytest.mark.parametrize(
    "failing, expected_log",
    [
        (None, ["width", "height", "wrap_x", "wrap_y"]),  # all convert, strictly in order
        ("mask", []),                                       # an array fails: no integer is touched
        ("width", ["width"]),                               # the first integer ends the call
        ("wrap_x", ["width", "height", "wrap_x"]),          # the last one is never reached
    ],
)
def test_arguments_are_converted_in_order_and_the_first_failure_ends_the_call(
        peer, failing, expected_log):
    peer_ffi, peer_lib = peer
    logs = []
    for function in (lib.unwrap2D, peer_lib.unwrap2D):
        log = []
        values = {"width": 2, "height": 1, "wrap_x": 0, "wrap_y": 0}
        integers = [Recorder(name, value, log, fails=(name == failing))
                    for name, value in values.items()]
        mask = "not a mask" if failing == "mask" else [0, 0]
        try:
            function([0.0, 1.0], ffi.new("float[2]"), mask, *integers)
        except (TypeError, ZeroDivisionError):
            assert failing is not None
        logs.append(log)
    assert logs[0] == logs[1] == expected_log


# ----------------------------------------------------------------------------------
# the wrapper's own refusals


W, H = 5, 3  # a non-square image: width and height must not be swapped


@pytest.mark.parametrize(
    "wrapped, out, mask, error, fragment",
    [
        # the output as a list would be filled in a temporary copy and lost
        ("list", "list", "list", TypeError, "argument 1 (out)"),
        ("cdata", "tuple", "cdata", TypeError, "argument 1 (out)"),
        # one element short of width x height
        ("short list", "cdata", "list", ValueError, "argument 0 (wrapped) holds 14 elements"),
        ("list", "cdata", "short list", ValueError, "argument 2 (mask) holds 14 elements"),
        # NULL pointers for a non-empty image, one argument at a time
        ("null", "cdata", "cdata", ValueError, "argument 0 (wrapped) is a NULL pointer"),
        ("cdata", "null", "cdata", ValueError, "argument 1 (out) is a NULL pointer"),
        ("cdata", "cdata", "null", ValueError, "argument 2 (mask) is a NULL pointer"),
    ],
)
def test_unsafe_arrays_are_refused_before_the_engine_runs(wrapped, out, mask, error, fragment):
    count = W * H
    makers = {
        "list": lambda kind: [0.5] * count if kind == "float" else [0] * count,
        "short list": lambda kind: [0.5] * (count - 1) if kind == "float" else [0] * (count - 1),
        "tuple": lambda kind: (0.5,) * count,
        "cdata": lambda kind: ffi.new(kind + "[]", count),
        "null": lambda kind: ffi.NULL,
    }
    args = [makers[wrapped]("float"), makers[out]("float"), makers[mask]("unsigned char"),
            W, H, 0, 0]
    before = None if out == "null" else list(args[1])

    def attempt():
        with pytest.raises(error, match=fragment.replace("(", r"\(").replace(")", r"\)")):
            lib.unwrap2D(*args)

    assert rand_draws_made_by(attempt) == 0
    if before is not None:
        assert list(args[1]) == before


@pytest.mark.parametrize(
    "width, height",
    [
        (0, 5),        # no columns
        (5, 0),        # no rows
        (-3, -4),      # negative sizes are empty too, whatever their product
    ],
)
def test_empty_images_accept_null_pointers_and_draw_nothing(width, height):
    call = lambda: lib.unwrap2D(ffi.NULL, ffi.NULL, ffi.NULL, width, height, 0, 0)
    assert rand_draws_made_by(call) == 0


@pytest.mark.parametrize(
    "width, height",
    [
        (32768, 32768),    # 2**30 pixels: one past the largest supported image
        (65536, 65536),    # 2**32 pixels: wraps to 0 in 32-bit arithmetic, must not pass as empty
        (2**31 - 1, 2),    # the widest row, twice
    ],
)
def test_images_beyond_the_engine_limit_raise_value_error(width, height):
    assert width * height > MAX_PIXELS
    out = ffi.new("float[1]", [3.0])
    with pytest.raises(ValueError, match="too large"):
        lib.unwrap2D(ffi.new("float[1]"), out, ffi.new("unsigned char[1]"), width, height, 0, 0)
    assert out[0] == 3.0


def test_refused_table_allocation_raises_memory_error():
    result = run_fresh(
        """
        import resource
        from phasemerge._legacy import ffi, lib
        with open("/proc/self/status") as status:
            size = [int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize")][0]
        limit = size + 512 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        out = ffi.new("float[1]", [3.0])
        # 20000 x 20000 is within the engine's limit, but its tables need ~26 GB. Plain
        # pointers carry no length, so the module cannot refuse them as too short and
        # the engine's allocation is what fails.
        owners = ffi.new("float[1]"), ffi.new("unsigned char[1]")
        wrapped = ffi.cast("float *", owners[0])
        mask = ffi.cast("unsigned char *", owners[1])
        report = outcome(lambda: lib.unwrap2D(wrapped, ffi.cast("float *", out), mask,
                                              20000, 20000, 0, 0))
        print(json.dumps([report[0], out[0]]))
        """
    )
    assert result == ["MemoryError", 3.0]


# ----------------------------------------------------------------------------------
# results


def call_styles():
    def new_arrays(wrapped, mask):
        return (ffi.new("float[]", wrapped.ravel().tolist()), ffi.new("float[]", wrapped.size),
                ffi.new("unsigned char[]", mask.ravel().tolist()))

    def from_buffers(wrapped, mask):
        return buffers(wrapped), buffers(np.zeros_like(wrapped)), buffers(mask)

    def cast_pointers(wrapped, mask):
        keep = from_buffers(wrapped, mask)
        return (ffi.cast("float *", keep[0]), ffi.cast("float *", keep[1]),
                ffi.cast("unsigned char *", keep[2]), keep)

    def lists(wrapped, mask):
        return wrapped.ravel().tolist(), ffi.new("float[]", wrapped.size), mask.ravel().tolist()

    return {"ffi.new": new_arrays, "from_buffer": from_buffers, "cast": cast_pointers,
            "lists": lists}


CALL_STYLES = call_styles()


@pytest.mark.parametrize("style", list(CALL_STYLES))
@pytest.mark.parametrize(
    "width, height, wrap_x, wrap_y, masked",
    [
        (23, 17, 0, 0, False),   # plain ramp, no flags
        (17, 23, 1, 1, True),    # both edges joined, with filled and kept masked pixels
        (19, 11, 1, 2, True),    # 2 is not 1: the y flag is off
    ],
)
def test_results_equal_the_engines(engine, style, width, height, wrap_x, wrap_y, masked):
    engine_ffi, engine_lib = engine
    truth, wrapped = phase_image(width, height)
    mask = patchy_mask(width, height) if masked else np.zeros((height, width), np.uint8)
    args = CALL_STYLES[style](wrapped, mask)
    seed = 2024

    draws = rand_draws_made_by(lambda: lib.unwrap2D(*args[:3], width, height, wrap_x, wrap_y),
                               seed=seed)
    assert draws == width * height  # exactly one run of the engine
    ours = np.frombuffer(ffi.buffer(args[1], wrapped.nbytes), np.float32).reshape(height, width)

    expected = np.zeros_like(wrapped)
    LIBC.srand(seed)
    engine_lib.unwrap2D(engine_ffi.from_buffer("float[]", wrapped),
                        engine_ffi.from_buffer("float[]", expected),
                        engine_ffi.from_buffer("unsigned char[]", mask),
                        width, height, wrap_x, wrap_y)
    np.testing.assert_array_equal(ours, expected)

    # Independently of the engine: clear pixels move by whole turns only, and a
    # smooth unmasked ramp comes back as the ramp up to one constant turn count.
    clear = mask == 0
    turns = (ours[clear] - wrapped[clear]) / (2 * math.pi)
    np.testing.assert_allclose(turns, np.round(turns), atol=1e-4)
    if not masked and not wrap_x and not wrap_y:
        offset = ours - truth
        np.testing.assert_allclose(offset, offset[0, 0], atol=1e-3)


def test_seeded_engine_entry_agrees_after_srand(engine):
    # The module's engine reads the process's rand(); the shared library's seeded entry
    # promises the same stream after srand(seed).
    engine_ffi, engine_lib = engine
    width, height = 13, 9
    _, wrapped = phase_image(width, height, seed=5)
    mask = patchy_mask(width, height)
    ours = np.zeros_like(wrapped)
    LIBC.srand(77)
    lib.unwrap2D(buffers(wrapped), buffers(ours), buffers(mask), width, height, 1, 0)
    seeded = np.zeros_like(wrapped)
    status = engine_lib.unwrap2DExtended(
        engine_ffi.from_buffer("float[]", wrapped), engine_ffi.from_buffer("float[]", seeded),
        engine_ffi.from_buffer("unsigned char[]", mask), width, height, 1, 0, 1, 77,
        engine_ffi.NULL, engine_ffi.NULL)
    assert status == 0
    np.testing.assert_array_equal(ours, seeded)


def test_interpreter_lock_is_released_during_the_engine_run():
    # With a huge switch interval the interpreter never takes the lock away from the
    # main thread, so the busy thread can only see `inside` set if unwrap2D releases
    # the lock. The busy thread then ends itself, handing the lock back.
    width = height = 1000
    _, wrapped = phase_image(width, height)
    out = np.zeros_like(wrapped)
    mask = np.zeros((height, width), np.uint8)
    args = (buffers(wrapped), buffers(out), buffers(mask), width, height, 0, 0)
    wanted = 10000
    state = {"inside": False, "done": False, "seen": 0}
    go = threading.Event()

    def busy():
        go.wait()
        while not state["done"] and state["seen"] < wanted:
            if state["inside"]:
                state["seen"] += 1

    worker = threading.Thread(target=busy)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        worker.start()
        state["inside"] = True
        go.set()
        result = lib.unwrap2D(*args)
        state["inside"] = False
        state["done"] = True
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert result is None
    assert state["seen"] == wanted
    assert np.any(out != 0)
