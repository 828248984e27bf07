"""Writing that never damages what a user has: every output is written to a temporary
file in its target's folder and renamed over the target only once it is complete and
on disk. An interrupt, a full disk or a failing library leaves the old file (or none),
never a partial one."""

import contextlib
import errno
import os
import secrets
import stat

from .common import extension

try:
    import resource
except ImportError:  # not on every platform; the file-size limit is then never the cause
    resource = None

# The causes a writer cannot help: the disk or the user's quota is full, or the file
# would pass the process's file-size limit.
SPACE_ERRORS = frozenset({errno.ENOSPC, errno.EDQUOT, errno.EFBIG})

# Below this much free space a failed write is put down to a full disk: a library that
# words the failure its own way has then met the end of the disk.
FULL_DISK_BYTES = 1 << 20

# Data handed to the disk per write call.
CHUNK_BYTES = 1 << 24


class OutputError(OSError):
    """An output that cannot be written (a full disk, a file-size limit, a folder that
    refuses new files): ``path`` is the output, and the message is one line that names
    it, in the form ``no space left on device writing PATH``."""

    def __init__(self, path, code, reason=None):
        self.path = os.fspath(path)
        reason = reason or os.strerror(code)
        super().__init__(code, f"{reason[:1].lower()}{reason[1:]} writing {self.path}")

    def __str__(self):
        return self.strerror


def same_file(a, b):
    """Whether the paths ``a`` and ``b`` name one file: the same path, a symbolic link
    to the other (or both to one file, even one not written yet), or a hard link."""
    if os.path.normcase(os.path.abspath(a)) == os.path.normcase(os.path.abspath(b)):
        return True
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:  # either one missing, or not reachable: not one file
        return False


def _partial_name(target):
    """A name in ``target``'s folder that no file has, hidden, ending in the target's
    extension (libraries such as nibabel choose the encoding by it)."""
    folder, name = os.path.split(target)
    ext = extension(name)
    stem = name[:len(name) - len(ext)] if ext else name
    return os.path.join(folder, f".{stem}.{secrets.token_hex(4)}.partial{ext}")


def _create(target):
    """A new empty file beside ``target``, with the usual mode of new files (0o666 less
    the umask), and its path."""
    for _ in range(100):
        path = _partial_name(target)
        try:
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        os.close(descriptor)
        return path
    raise FileExistsError(errno.EEXIST, "no free temporary name", target)


def _check_replaceable(path, target, mode):
    """Raise OutputError where ``target`` (``path`` resolved, of ``mode``) is a folder,
    or a file its owner may not write: renaming over it would get past that."""
    if mode is None:
        return
    if stat.S_ISDIR(mode):
        raise OutputError(path, errno.EISDIR)
    if not os.access(target, os.W_OK):
        raise OutputError(path, errno.EACCES)


def _mode(target):
    try:
        return os.stat(target).st_mode
    except OSError:
        return None


def check_folder_writable(path, directory=False):
    """Raise OutputError unless a file can be created in the folder that ``path`` is
    to be written to: a probe file is created there and removed. With ``directory``
    the output is itself a folder (a zarr store), which may replace a folder there."""
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise OutputError(path, errno.ENOENT, f"no such directory {os.path.dirname(path) or '.'}")
    mode = _mode(target)
    if directory:
        _check_replaceable_folder(path, target, mode)
        mode = None
    else:
        _check_replaceable(path, target, mode)
    if mode is not None and not stat.S_ISREG(mode):
        return  # a device or a pipe, written to directly
    try:
        probe = _create(target)
    except OSError as exc:
        raise OutputError(path, exc.errno or errno.EACCES, exc.strerror) from None
    os.remove(probe)


def _space_error(exc, partial, folder):
    """The errno of a full disk or a file-size limit if that is why ``exc`` was raised,
    else None. Libraries do not all keep the errno (numpy says "N requested and M
    written", GDAL and HDF5 word it their own way): then the file and the disk tell."""
    seen = exc
    while seen is not None:
        if isinstance(seen, OSError) and seen.errno in SPACE_ERRORS:
            return seen.errno
        seen = seen.__cause__ or seen.__context__
    if resource is not None:
        limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
        with contextlib.suppress(OSError):
            if limit != resource.RLIM_INFINITY and os.stat(partial).st_size >= limit:
                return errno.EFBIG
    with contextlib.suppress(OSError):
        disk = os.statvfs(folder)
        if disk.f_bavail * disk.f_frsize < FULL_DISK_BYTES:
            return errno.ENOSPC
    return None


def _flush_to_disk(path, directory=False):
    flags = os.O_RDONLY | (getattr(os, "O_DIRECTORY", 0) if directory else 0)
    descriptor = os.open(path, flags)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def replace_atomically(path, write):
    """Call ``write(partial)`` to write a temporary file beside ``path``, flush it to disk
    and rename it over ``path``. On any failure, an interrupt included, the temporary
    file is removed and ``path`` is as it was. A symbolic link at ``path`` stays, and the
    file it points to is replaced; a device or a pipe there is written to directly.

    OutputError where the disk, the file-size limit or the folder is the cause; every
    other error of ``write`` as it was raised.
    """
    with OutputGroup() as group:
        group.write(path, write)


def write_bytes(path, buffer):
    """Write ``buffer`` (bytes or a buffer) to ``path`` through Python's own file calls,
    whose errors carry their errno."""
    view = memoryview(buffer).cast("B")
    with open(path, "wb") as stream:
        for start in range(0, len(view), CHUNK_BYTES):
            stream.write(view[start:start + CHUNK_BYTES])


# --- outputs that are folders ------------------------------------------------------------
#
# A folder cannot be renamed over a folder that holds files, so a zarr store is written
# to a new hidden folder beside its target; once complete, the old store (if any) is
# renamed aside, the new one renamed into its place, and the old one removed. A failure
# while writing removes the new folder and leaves the old store as it was; only between
# the two renames (two calls, no data moved) is there no store at the target's name.


def _check_replaceable_folder(path, target, mode):
    """Raise OutputError where ``target`` is there and is not a folder: a zarr store
    replaces a store, never a file."""
    if mode is not None and not stat.S_ISDIR(mode):
        raise OutputError(path, errno.ENOTDIR, "not a directory (a zarr store is one)")
    if mode is not None and not os.access(target, os.W_OK):
        raise OutputError(path, errno.EACCES)


def _create_folder(target):
    for _ in range(100):
        path = _partial_name(target)
        try:
            os.mkdir(path)
        except FileExistsError:
            continue
        return path
    raise FileExistsError(errno.EEXIST, "no free temporary name", target)


def replace_directory_atomically(path, write):
    """Call ``write(partial)`` to fill a new folder beside ``path``, then put it in the
    place of ``path`` (a folder, or nothing), every file and folder in it flushed to disk
    first. On any failure, an interrupt included, the new folder is removed and ``path``
    is as it was. OutputError where the disk or the folder is the cause; every other
    error of ``write`` as it was raised."""
    with OutputGroup() as group:
        group.write(path, write, directory=True)


# --- the outputs of one run, put in place together ---------------------------------------
#
# Every output is written to a hidden sibling of its target. Once all are written, each
# is flushed to disk (a folder: every file and folder in it), then they are put in place
# one after another. An old file is first given a second name (a hard link, or where the
# file system has none a rename) and an old folder renamed aside, so that a failure
# while the outputs are being put in place can give every target its old content back.
# The old names are removed once every output is in place. The last output to be put in
# place needs no second name: nothing can fail after it.


class _Staged:
    """One output of a group: what the caller named, the file or folder it resolves to,
    the hidden sibling written in its place (the target itself for a device or a pipe,
    written to directly), and the mode of what was there (None: nothing)."""

    def __init__(self, path, target, partial, mode, directory, direct):
        self.path, self.target, self.partial = path, target, partial
        self.mode, self.directory, self.direct = mode, directory, direct
        self.old = None
        self.placed = False


def _flush_tree(folder):
    """Every file and folder under ``folder`` (itself included) flushed to disk, the
    files before the folders that name them."""
    for root, folders, names in os.walk(folder, topdown=False):
        for name in names:
            _flush_to_disk(os.path.join(root, name))
        with contextlib.suppress(OSError):  # not every file system syncs a folder
            _flush_to_disk(root, directory=True)


def _remove(path, directory):
    import shutil

    if directory:
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(OSError):
            os.remove(path)


class OutputGroup:
    """The outputs of one run, which appear together: each is written to a hidden
    sibling of its target (:meth:`write`, or :meth:`partial` and the caller's own
    writes), and leaving the ``with`` block puts all of them in place, each flushed to
    disk first. A failure at any point before the last one is in place, an interrupt
    included, removes every hidden sibling and leaves every target as it was.

    A symbolic link at a target stays, and the file it points to is replaced; a device
    or a pipe there is written to directly. OutputError where the disk, the file-size
    limit or the folder is the cause; every other error as it was raised."""

    def __init__(self):
        self._staged = []
        self._writing = None
        self._in_place = False  # every output is in place: nothing is to be undone

    def __enter__(self):
        return self

    def partial(self, path, directory=False):
        """The hidden sibling to write ``path``'s content to (a new empty file, or with
        ``directory`` a new empty folder), put in place when the group closes."""
        target = os.path.realpath(path)
        mode = _mode(target)
        if directory:
            _check_replaceable_folder(path, target, mode)
        else:
            _check_replaceable(path, target, mode)
        if not directory and mode is not None and not stat.S_ISREG(mode):
            # A device or a pipe (a link to /dev/null): nothing there to keep, and renaming
            # over it would replace the device itself.
            staged = _Staged(path, target, target, mode, directory, direct=True)
        else:
            try:
                partial = _create_folder(target) if directory else _create(target)
            except OSError as exc:
                raise OutputError(path, exc.errno or errno.EACCES, exc.strerror) from None
            staged = _Staged(path, target, partial, mode, directory, direct=False)
        self._staged.append(staged)
        return staged.partial

    def write(self, path, write, directory=False):
        """``write(partial)`` into the hidden sibling of ``path`` (see :meth:`partial`)."""
        partial = self.partial(path, directory)
        self._writing = self._staged[-1]
        write(partial)
        self._writing = None
        return partial

    def _flush(self):
        for staged in self._staged:
            if staged.direct:
                continue
            self._writing = staged
            if staged.directory:
                _flush_tree(staged.partial)
            else:
                if staged.mode is not None:  # the replaced file's permissions, not the umask's
                    os.chmod(staged.partial, stat.S_IMODE(staged.mode))
                _flush_to_disk(staged.partial)
        self._writing = None

    def _place(self, staged, last):
        self._writing = staged
        if staged.mode is not None and (staged.directory or not last):
            staged.old = _partial_name(staged.target).replace(".partial", ".old")
            if staged.directory:
                os.rename(staged.target, staged.old)
            else:
                try:
                    os.link(staged.target, staged.old)
                except OSError:  # a file system without hard links
                    os.rename(staged.target, staged.old)
        try:
            os.replace(staged.partial, staged.target)
        except BaseException:
            if staged.old is not None and not os.path.lexists(staged.target):
                os.rename(staged.old, staged.target)
                staged.old = None
            elif staged.old is not None:
                _remove(staged.old, False)  # a second name of the file still in place
                staged.old = None
            raise
        staged.placed = True

    def _restore(self):
        """Every target put in place given its old content back (or removed where there
        was none), last placed first."""
        if self._in_place:
            return
        for staged in reversed(self._staged):
            if not staged.placed:
                continue
            with contextlib.suppress(OSError):
                if staged.old is not None:
                    if staged.directory:
                        aside = _partial_name(staged.target)
                        os.rename(staged.target, aside)
                        os.rename(staged.old, staged.target)
                        staged.partial = aside
                    else:
                        os.replace(staged.old, staged.target)
                    staged.old = None
                else:
                    os.rename(staged.target, staged.partial)
                staged.placed = False

    def _commit(self):
        self._flush()
        movable = [staged for staged in self._staged if not staged.direct]
        for index, staged in enumerate(movable):
            self._place(staged, last=index == len(movable) - 1)
        self._in_place = True
        for staged in movable:
            if staged.old is not None:
                _remove(staged.old, staged.directory)
        for folder in dict.fromkeys(os.path.dirname(s.target) for s in movable):
            with contextlib.suppress(OSError):  # not every file system syncs a folder
                _flush_to_disk(folder, directory=True)

    def _fail(self, exc):
        """Every target as it was, every hidden sibling removed; ``exc`` as OutputError
        where the disk or the folder is its cause."""
        self._restore()
        if self._in_place:
            for staged in self._staged:
                if staged.old is not None:
                    _remove(staged.old, staged.directory)
        if isinstance(exc, OutputError):
            exc = None  # named already
        culprit = self._writing
        codes = []
        if isinstance(exc, Exception):
            candidates = [culprit] if culprit is not None else self._staged
            for staged in candidates:
                code = _space_error(exc, staged.partial, os.path.dirname(staged.target))
                if code is not None:
                    codes.append((staged, code))
                    break
        for staged in self._staged:
            if not staged.direct and not staged.placed:
                _remove(staged.partial, staged.directory)
        if not isinstance(exc, Exception):
            return None
        if codes:
            staged, code = codes[0]
            return OutputError(staged.path, code)
        if isinstance(exc, OSError):
            for staged in self._staged:
                if exc.filename in (staged.partial, staged.target) and not staged.directory:
                    return OutputError(staged.path, exc.errno or errno.EIO, exc.strerror)
        return None

    def __exit__(self, kind, exc, traceback):
        if exc is None:
            try:
                self._commit()
            except BaseException as failure:
                converted = self._fail(failure)
                if converted is not None:
                    raise converted from None
                raise
            return False
        converted = self._fail(exc)
        if converted is not None:
            raise converted from None
        return False
