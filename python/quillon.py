"""Check and repair PNG files with libquillon, through ctypes.

    import quillon
    report = quillon.check(data)                   # the object --json prints
    fixed, report = quillon.repair(data, correct=True)

The module loads the shared library libquillon.so.0 (the directory named by
the environment variable QUILLON_LIBRARY first, when it is set, then the
system's search path); it has no compiled part of its own.  Every call makes
a context of its own, so calls on different threads run independently.
"""

import ctypes
import ctypes.util
import json
import os

__all__ = ["check", "repair", "version", "QuillonError"]

_OPTIONS = {
    "correct": 1,
    "salvage": 2,
    "salvage_limit": 3,
    "optimize": 4,
    "strip": 5,
    "max": 6,
}

_STRIP = {"none": 0, "crc": 1, "unsafe": 2, "unused": 3, "transform": 4, "color": 5, "all": 6}

_WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


class QuillonError(Exception):
    """A call of the library failed (not a damaged file: that is a report)."""


def _load():
    names = []
    where = os.environ.get("QUILLON_LIBRARY")
    if where:
        names.append(where if where.endswith(".so.0") else os.path.join(where, "libquillon.so.0"))
    names.append("libquillon.so.0")
    found = ctypes.util.find_library("quillon")
    if found:
        names.append(found)
    error = None
    for name in names:
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError as e:
            error = e
    else:
        raise ImportError(f"libquillon.so.0 cannot be loaded: {error}")
    lib.quillon_version.restype = ctypes.c_char_p
    lib.quillon_result_text.restype = ctypes.c_char_p
    lib.quillon_result_text.argtypes = [ctypes.c_int]
    lib.quillon_context_new.restype = ctypes.c_void_p
    lib.quillon_context_free.argtypes = [ctypes.c_void_p]
    lib.quillon_set_option.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint64]
    lib.quillon_check_memory.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                         _WRITE, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.quillon_report_free.argtypes = [ctypes.c_void_p]
    lib.quillon_report_json.restype = ctypes.c_void_p
    lib.quillon_report_json.argtypes = [ctypes.c_void_p]
    lib.free = ctypes.CDLL(None).free
    lib.free.argtypes = [ctypes.c_void_p]
    return lib


_lib = _load()


def version():
    """The version of the library loaded."""
    return _lib.quillon_version().decode()


def _run(data, name, sink, options):
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError("data must be bytes")
    data = bytes(data)
    context = _lib.quillon_context_new()
    if not context:
        raise MemoryError("no memory for a quillon context")
    try:
        for key, value in options.items():
            if key not in _OPTIONS:
                raise TypeError(f"unknown option {key!r}")
            if key == "strip" and isinstance(value, str):
                if value not in _STRIP:
                    raise ValueError(f"unknown strip level {value!r}")
                value = _STRIP[value]
            rc = _lib.quillon_set_option(context, _OPTIONS[key], int(value))
            if rc < 0:
                raise ValueError(f"bad value for {key}: {value!r}")
        report = ctypes.c_void_p()
        rc = _lib.quillon_check_memory(context, data, len(data), name.encode() if name else None,
                                       sink, None, ctypes.byref(report))
        if rc < 0:
            raise QuillonError(_lib.quillon_result_text(rc).decode())
        try:
            text = _lib.quillon_report_json(report)
            if not text:
                raise MemoryError("no memory for the report")
            try:
                return json.loads(ctypes.string_at(text).decode())
            finally:
                _lib.free(text)
        finally:
            _lib.quillon_report_free(report)
    finally:
        _lib.quillon_context_free(context)


def check(data, name="-", **options):
    """Checks the PNG stream in data; returns the report as the object the
    program prints with --json.  Options: correct, salvage, salvage_limit,
    optimize, strip (a level name or number), max."""
    return _run(data, name, _WRITE(), options)


def repair(data, name="-", **options):
    """Checks and repairs the PNG stream in data; returns the repaired bytes
    (None when no output was made: an unreadable file that was not salvaged,
    or a failed output) and the report, as check gives it."""
    pieces = []

    def take(_opaque, buffer, length):
        pieces.append(ctypes.string_at(buffer, length))
        return 0

    report = _run(data, name, _WRITE(take), options)
    if report.get("verdict") in ("unreadable", "not written"):
        return None, report
    return b"".join(pieces), report
