"""Memory and references over many calls of the compiled module.

Every path through ``unwrap2D`` (successes, and each way its arguments can fail) and
``_cffi_setup`` is called over and over in a separate interpreter, so that the module's
process-wide state is not left altered for other tests. Each path gets its own
measurement, so that a leak is pinned to the path that has it:

* the resident set (VmRSS) after a warm-up batch, and again after two more batches of
  10,000 calls, must grow by less than RSS_BOUND;
* the reference count of every argument object (lists and an item of each, the
  integers, the strings, the cdata, the stored ctype list and its items, and None,
  True and False, which the functions return) is the same after the calls as before.

The bound: the smallest block the C library's malloc hands out takes 32 bytes, a
pymalloc block 16 bytes, so leaking even the smallest allocation once a call grows the
process by at least 16 B x 20,000 = 312 KiB, and a leaked temporary copy of an
argument (256 bytes or more here) by 5 MiB or more. The C heap's free pages are given
back to the system before each measurement, so that a leak cannot hide in them. On a
clean module the growth seen is a page at most; 128 KiB leaves room for a few pages of
the interpreter's own bookkeeping. A control path that leaks one malloc(1) per call
shows that the measurement sees it.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/status"),
                                reason="reads VmRSS from /proc")

WARM_UP_CALLS = 2000
BATCH_CALLS = 10000
BATCHES = 2
RSS_BOUND = 128 * 1024

SCRIPT = textwrap.dedent(
    r"""
    import ctypes, gc, json, sys, weakref
    import cffi
    import numpy as np
    from phasemerge._legacy import ffi, lib

    WARM_UP, BATCH, BATCHES = map(int, sys.argv[1:4])
    module = sys.modules["_cffi__x3b9f04c7x1a2e58d"]
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]

    def trim():
        # glibc's malloc_trim; elsewhere nothing to do.
        if hasattr(libc, "malloc_trim"):
            libc.malloc_trim(0)

    def rss():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    # The list that cffi's loader handed to _cffi_setup. cffi keeps no other list of
    # these ctypes, so it is the only list among their referrers.
    f, u = ffi.typeof("float *"), ffi.typeof("unsigned char *")
    found = [o for o in gc.get_referrers(f) if type(o) is list and o[:2] == [f, u]]
    assert len(found) == 1, found
    original = found[0]
    del found

    side, pixels = 16, 256
    wrapped = np.linspace(-3, 3, pixels).astype(np.float32)
    out = np.zeros(pixels, np.float32)
    mask = np.zeros(pixels, np.uint8)
    W = ffi.from_buffer("float[]", wrapped)
    O = ffi.from_buffer("float[]", out)
    M = ffi.from_buffer("unsigned char[]", mask)
    WL = [float(v) for v in wrapped]       # becomes a 1 KiB temporary copy
    ML = [0] * pixels                       # a 256-byte temporary copy
    OL = [0.0] * pixels
    big = 65536

    def plain(*args):
        return args, {}

    paths = {
        "success, buffers": plain(W, O, M, side, side, 0, 0),
        "success, lists copied": plain(WL, O, ML, side, side, 1, 1),
        "six arguments": plain(WL, O, ML, side, side, 0),
        "keyword argument": ((WL, O, ML, side, side, 0), {"wrap_y": 0}),
        "width a string": plain(WL, O, ML, "16", side, 0, 0),
        "height beyond int32": plain(WL, O, ML, side, 2**31, 0, 0),
        "wrap flag None": plain(WL, O, ML, side, side, None, 0),
        "mask a string": plain(WL, O, "abc", side, side, 0, 0),
        "mask item beyond a byte": plain(WL, O, [0] * (pixels - 1) + [256], side, side, 0, 0),
        "wrapped item not a number": plain([0.0] * (pixels - 1) + ["x"], O, ML, side, side, 0, 0),
        "output a list": plain(WL, OL, ML, side, side, 0, 0),
        "output None": plain(WL, None, ML, side, side, 0, 0),
        "wrapped a short list": plain(WL[:-1], O, ML, side, side, 0, 0),
        "mask a short list": plain(WL, O, ML[:-1], side, side, 0, 0),
        "mask NULL": plain(WL, O, ffi.NULL, side, side, 0, 0),
        "too large for the engine": plain(W, O, M, big, big, 0, 0),
        "control: leaks malloc(1)": plain(W, O, M, side, side, 0, 0),
    }

    def caller(name, args, kwargs):
        if name.startswith("control"):
            return lambda: (lib.unwrap2D(*args), libc.malloc(1))
        return lambda: lib.unwrap2D(*args, **kwargs)

    def watched(args, kwargs):
        objects = {"None": None, "True": True, "False": False, "type list": original}
        for i, item in enumerate(original):
            objects["type list item %d" % i] = item
        for i, value in enumerate(args + tuple(kwargs.values())):
            objects["argument %d" % i] = value
            if isinstance(value, list) and value:
                objects["argument %d item -1" % i] = value[-1]
        return objects

    def run(call, count):
        failures = set()
        for _ in range(count):
            try:
                call()
            except Exception as error:
                failures.add("%s: %s" % (type(error).__name__, str(error)[:60]))
        return failures

    def snapshot(objects):
        # Counted into an int64 array: a list of the counts would itself refer to the
        # small integers that are among the watched objects.
        return np.fromiter((sys.getrefcount(v) for v in objects.values()), np.int64,
                           len(objects))

    def measure(call, objects, run=run, restore=None):
        # After a warm-up, the resident set and the reference counts around
        # BATCHES x BATCH calls.
        run(call, WARM_UP)
        if restore is not None:
            restore()
        gc.collect()
        # Free memory of the C heap that is still resident would take a leak's blocks
        # without growing the resident set: its pages go back to the system first.
        trim()
        before = snapshot(objects)
        start = rss()
        failures = run(call, BATCHES * BATCH)
        end = rss()
        if restore is not None:
            restore()
        gc.collect()
        after = snapshot(objects)
        changed = {key: [int(b), int(a), shared(objects[key])]
                   for key, b, a in zip(objects, before, after) if a != b}
        return {"growth": end - start, "changed": changed, "failures": sorted(failures)}

    def shared(value):
        # Objects that the whole interpreter refers to, whose counts move a little
        # whatever the module does.
        return value is None or type(value) is bool or (
            type(value) is int and -5 <= value <= 256)

    report = {}
    for name, (args, kwargs) in paths.items():
        report[name] = measure(caller(name, args, kwargs), watched(args, kwargs))

    # _cffi_setup, each time with a new list and a new second object, which must be
    # released when the next call replaces them.
    class Marker:
        pass

    replaced_kept = [0]
    seen_results = set()

    def setup_run(call, count):
        previous = previous_marker = None
        for _ in range(count):
            types, marker = [f, u, ffi.typeof("void")], Marker()
            seen_results.add(repr(module._cffi_setup(types, marker, Marker())))
            # The replaced list is now held by `previous` alone (and getrefcount's
            # argument), and the replaced second object by nothing.
            if previous is not None and (sys.getrefcount(previous) != 2
                                         or previous_marker() is not None):
                replaced_kept[0] += 1
            previous, previous_marker = types, weakref.ref(marker)
            del types, marker
        return set()

    restored = []

    def restore():
        # Back to the list that the loader gave, and to the loader's error class.
        restored.append(repr(module._cffi_setup(original, cffi.VerificationError, None)))

    objects = {"None": None, "True": True, "False": False, "type list": original,
               "float *": f, "unsigned char *": u}
    released_count = []
    measured = measure(None, objects, run=setup_run, restore=restore)
    out[:] = 7.0
    lib.unwrap2D(W, O, M, side, side, 0, 0)
    measured.update(kept=replaced_kept[0], results=sorted(seen_results), restored=restored,
                    works_after_restore=bool(np.all(out != 7.0)))
    report["_cffi_setup, new lists"] = measured

    # While another list is stored, the loader's list is referred to once less.
    held = sys.getrefcount(original)
    module._cffi_setup([f, u], None, None)
    report["_cffi_setup, new lists"]["original_count"] = [held, sys.getrefcount(original)]
    module._cffi_setup(original, cffi.VerificationError, None)

    # _cffi_setup refused by the parser: nothing stored, nothing kept.
    types, marker = [f, u], Marker()
    objects = {"None": None, "type list": original, "new list": types, "marker": marker}
    report["_cffi_setup, two arguments"] = measure(
        lambda: module._cffi_setup(types, marker), objects)
    print(json.dumps(report))
    """
)

# The error each path ends in, as (type, start of the message); None for a success.
EXPECTED_OUTCOME = {
    "success, buffers": None,
    "success, lists copied": None,  # temporaries for argument 0 and 2, freed on return
    "six arguments": ("TypeError", "unwrap2D() takes exactly 7 arguments"),
    "keyword argument": ("TypeError", "unwrap2D() takes no keyword arguments"),
    "width a string": ("TypeError", "an integer is required"),  # after both copies
    "height beyond int32": ("OverflowError", "integer 2147483648 does not fit"),
    "wrap flag None": ("TypeError", "an integer is required"),  # the third integer
    "mask a string": ("TypeError", "initializer for ctype 'unsigned char *'"),
    "mask item beyond a byte": ("OverflowError", "integer 256 does not fit"),  # mid-copy
    "wrapped item not a number": ("TypeError", "must be real number"),
    "output a list": ("TypeError", "unwrap2D argument 1 (out) must be writable"),
    "output None": ("TypeError", "initializer for ctype 'float *'"),
    "wrapped a short list": ("ValueError", "unwrap2D argument 0 (wrapped) holds 255"),
    "mask a short list": ("ValueError", "unwrap2D argument 2 (mask) holds 255"),
    "mask NULL": ("ValueError", "unwrap2D argument 2 (mask) is a NULL pointer"),
    "too large for the engine": ("ValueError", "unwrap2D image of 65536 x 65536"),
    "control: leaks malloc(1)": None,
    "_cffi_setup, new lists": None,
    "_cffi_setup, two arguments": ("TypeError", "function takes exactly 3 arguments"),
}


# None, True, False and the small integers are referred to from all over the
# interpreter, and their counts drift by a few dozen between two points of the same
# script (seen up to 17 with both compiled modules loaded); a reference gained or lost
# once a call would move them by 20,000.
SHARED_DRIFT = 64


def assert_references_unchanged(changed):
    for key, (before, after, shared) in changed.items():
        if shared:
            assert abs(after - before) <= SHARED_DRIFT, (key, before, after)
        else:
            raise AssertionError(f"the count of {key} went from {before} to {after}")


@pytest.fixture(scope="module")
def report():
    run = subprocess.run([sys.executable, "-W", "error", "-c", SCRIPT, str(WARM_UP_CALLS),
                          str(BATCH_CALLS), str(BATCHES)], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_every_path_was_measured(report):
    assert sorted(report) == sorted(EXPECTED_OUTCOME)


@pytest.mark.parametrize("path", [p for p in EXPECTED_OUTCOME if not p.startswith("control")])
def test_repeated_calls_keep_memory_flat_and_references_unchanged(report, path):
    measured = report[path]
    expected = EXPECTED_OUTCOME[path]
    if expected is None:
        assert measured["failures"] == []
    else:
        # Every one of the calls failed, and in the same way.
        assert len(measured["failures"]) == 1
        error, message = measured["failures"][0].split(": ", 1)
        assert error == expected[0] and message.startswith(expected[1]), measured["failures"]
    assert_references_unchanged(measured["changed"])
    assert measured["growth"] < RSS_BOUND, f"grew by {measured['growth']} bytes"


def test_leak_of_the_smallest_allocation_per_call_exceeds_the_bound(report):
    assert report["control: leaks malloc(1)"]["growth"] > 2 * RSS_BOUND


def test_repeated_setup_releases_what_it_replaces_and_can_be_restored(report):
    measured = report["_cffi_setup, new lists"]
    assert measured["results"] == ["True"]  # the loader had set the module up already
    assert measured["kept"] == 0  # each replaced list and second object was released
    assert measured["restored"] == ["True", "True"]  # after the warm-up, and at the end
    # Replacing the loader's list lets go of it (its count after the restoring call is
    # checked with the other references).
    held, replaced = measured["original_count"]
    assert replaced == held - 1
    assert measured["works_after_restore"]
