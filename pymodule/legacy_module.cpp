// The compiled half of phasemerge's cffi binding: the module that cffi's Verifier loads.
//
// It is laid out like the modules that cffi's own verifier generates, so that cffi's
// Python side can load it unchanged: a single-phase module with the methods
// "unwrap2D" and "_cffi_setup", and the backend's function table (the capsule
// _cffi_backend._C_API) copied at import. Arguments are converted through that table,
// exactly as a generated wrapper does, so errors read the same as cffi's. On top of
// that the wrapper refuses calls that would make the engine read or write outside the
// caller's memory, or write into storage that is thrown away.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <cstring>

#include "phasemerge.h"

#ifndef PHASEMERGE_LEGACY_MODULE
#error "PHASEMERGE_LEGACY_MODULE (the module's name) is set by the build"
#endif
#define PHASEMERGE_STRING_OF(name) #name
#define PHASEMERGE_STRING(name) PHASEMERGE_STRING_OF(name)
#define PHASEMERGE_JOIN_OF(a, b) a##b
#define PHASEMERGE_JOIN(a, b) PHASEMERGE_JOIN_OF(a, b)

namespace {

constexpr const char *MODULE_NAME = PHASEMERGE_STRING(PHASEMERGE_LEGACY_MODULE);
constexpr int BACKEND_ENTRY_COUNT = 25;
constexpr int ARRAY_ARGUMENT_COUNT = 3;
constexpr int INTEGER_ARGUMENT_COUNT = 4;

// The backend's ctype descriptor is opaque here: only the backend reads it.
struct CTypeDescriptor;

using ToInt32Entry = int (*)(PyObject *);
using ErrnoEntry = void (*)(void);
using PreparePointerEntry = Py_ssize_t (*)(CTypeDescriptor *, PyObject *, char **);
using ConvertArrayEntry = int (*)(char *, CTypeDescriptor *, PyObject *);

constexpr int ENTRY_TO_INT32 = 5;
constexpr int ENTRY_RESTORE_ERRNO = 13;
constexpr int ENTRY_SAVE_ERRNO = 14;
constexpr int ENTRY_PREPARE_POINTER = 23;
constexpr int ENTRY_CONVERT_ARRAY = 24;

// Module state. The interpreter lock guards all of it; backendTable is written once, at
// import, and only read afterwards (entries 13 and 14 are called without the lock).
void *backendTable[BACKEND_ENTRY_COUNT];
PyObject *cTypeList = nullptr;
PyObject *checkErrorClass = nullptr;
PyObject *cTypeClass = nullptr;  // _cffi_backend.CType: what a descriptor must be

template <typename Entry>
Entry backendEntry(int index) {
    return reinterpret_cast<Entry>(backendTable[index]);
}

// ---------------------------------------------------------------------------------
// Import

bool attachBackend() {
    PyObject *backend = PyImport_ImportModule("_cffi_backend");
    if (backend == nullptr) return false;
    bool attached = false;
    PyObject *ctypeClass = nullptr;
    PyObject *capsule = PyObject_GetAttrString(backend, "_C_API");
    if (capsule != nullptr) {
        if (!PyCapsule_CheckExact(capsule)) {
            PyErr_SetNone(PyExc_ImportError);
        } else {
            void *table = PyCapsule_GetPointer(capsule, "cffi");
            if (table != nullptr) ctypeClass = PyObject_GetAttrString(backend, "CType");
            // Copied only once everything is in hand: a failed import leaves it empty.
            if (ctypeClass != nullptr) {
                std::memcpy(backendTable, table, sizeof backendTable);
                Py_XSETREF(cTypeClass, ctypeClass);
                attached = true;
            }
        }
    }
    Py_XDECREF(capsule);
    Py_DECREF(backend);
    return attached;
}

PyObject *setupTypes(PyObject *self, PyObject *args);
PyObject *unwrapPhase(PyObject *self, PyObject *args);

PyMethodDef moduleMethods[] = {
    {"unwrap2D", unwrapPhase, METH_VARARGS, nullptr},
    {"_cffi_setup", setupTypes, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1: the state is process-wide, and a repeated load of the same file gets a
// copy of the first module rather than a second initialisation.
PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT, MODULE_NAME, nullptr, -1, moduleMethods,
    nullptr,               nullptr,     nullptr, nullptr,
};

// ---------------------------------------------------------------------------------
// _cffi_setup(types, errorClass, library)

PyObject *setupTypes(PyObject *, PyObject *args) {
    const bool wasSetUp = cTypeList != nullptr;
    PyObject *types = nullptr;
    PyObject *errorClass = nullptr;
    PyObject *library = nullptr;
    // Parsed into locals so that a failed call leaves the stored references alone.
    if (!PyArg_ParseTuple(args, "OOO", &types, &errorClass, &library)) return nullptr;
    Py_INCREF(types);
    Py_INCREF(errorClass);
    // The old references go only after the new ones are stored: releasing them can run
    // arbitrary code, which must already see a consistent state.
    Py_XSETREF(cTypeList, types);
    Py_XSETREF(checkErrorClass, errorClass);
    return PyBool_FromLong(wasSetUp);
}

// ---------------------------------------------------------------------------------
// unwrap2D(wrapped, out, mask, width, height, wrapX, wrapY)

struct ArrayArgument {
    CTypeDescriptor *descriptor = nullptr;  // owned reference, as a PyObject
    char *data = nullptr;
    void *temporary = nullptr;   // zero-filled copy made by the backend, or null
    Py_ssize_t temporaryBytes = 0;
    Py_ssize_t knownElements = -1;  // length of an object passed directly, when it has one
};

struct UnwrapCall {
    ArrayArgument arrays[ARRAY_ARGUMENT_COUNT];
    int integers[INTEGER_ARGUMENT_COUNT] = {};
};

void releaseCall(UnwrapCall &call) {
    for (ArrayArgument &array : call.arrays) {
        std::free(array.temporary);
        Py_XDECREF(reinterpret_cast<PyObject *>(array.descriptor));
        array = ArrayArgument();
    }
}

// Fetches item `index` of the stored type list, which must be the ctype `expected`.
// Entry 23 dereferences the descriptor as a pointer ctype, so anything else has to be
// stopped here. A new reference is taken: converting an argument can run Python code,
// and that code may replace the stored list.
bool fetchDescriptor(Py_ssize_t index, const char *expected, CTypeDescriptor *&descriptor) {
    if (cTypeList == nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "unwrap2D called before _cffi_setup: load the module through "
                        "cffi.verifier.Verifier(...).load_library()");
        return false;
    }
    if (!PyList_Check(cTypeList)) {
        PyErr_Format(PyExc_TypeError,
                     "the type list given to _cffi_setup must be a list, not %.200s",
                     Py_TYPE(cTypeList)->tp_name);
        return false;
    }
    if (PyList_GET_SIZE(cTypeList) <= index) {
        PyErr_Format(PyExc_TypeError,
                     "the type list given to _cffi_setup has %zd items; unwrap2D needs "
                     "item %zd",
                     PyList_GET_SIZE(cTypeList), index);
        return false;
    }
    PyObject *item = PyList_GET_ITEM(cTypeList, index);
    // cname alone identifies the pointer type: no other ctype is named "float *".
    bool matches = Py_TYPE(item) == reinterpret_cast<PyTypeObject *>(cTypeClass);
    if (matches) {
        PyObject *name = PyObject_GetAttrString(item, "cname");
        if (name == nullptr) return false;
        matches = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, expected) == 0;
        Py_DECREF(name);
    }
    if (!matches) {
        PyErr_Format(PyExc_TypeError,
                     "item %zd of the type list given to _cffi_setup must be the ctype '%s', "
                     "not %.200R",
                     index, expected, item);
        return false;
    }
    Py_INCREF(item);
    descriptor = reinterpret_cast<CTypeDescriptor *>(item);
    return true;
}

// The number of elements behind an object whose data the backend hands out directly:
// a cdata array (ffi.new("float[]", n), ffi.from_buffer("float[]", a)) or a bytes
// object knows it; a cdata pointer does not, and -1 says so.
Py_ssize_t directLength(PyObject *object) {
    if (PyBytes_Check(object)) return PyBytes_GET_SIZE(object);
    const Py_ssize_t length = PyObject_Length(object);
    if (length < 0) PyErr_Clear();
    return length;
}

// Turns one Python object into the engine's pointer: the object's own data when the
// backend can hand it out, otherwise a zero-filled temporary copy.
bool convertArray(PyObject *object, ArrayArgument &array) {
    const Py_ssize_t bytes = backendEntry<PreparePointerEntry>(ENTRY_PREPARE_POINTER)(
        array.descriptor, object, &array.data);
    if (bytes < 0) return false;
    if (bytes == 0) {
        array.knownElements = directLength(object);
        return true;
    }
    array.temporary = std::calloc(static_cast<std::size_t>(bytes), 1);
    if (array.temporary == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    array.temporaryBytes = bytes;
    array.data = static_cast<char *>(array.temporary);
    return backendEntry<ConvertArrayEntry>(ENTRY_CONVERT_ARRAY)(array.data, array.descriptor,
                                                                object) >= 0;
}

bool convertInteger(PyObject *object, int &value) {
    value = backendEntry<ToInt32Entry>(ENTRY_TO_INT32)(object);
    return !(value == -1 && PyErr_Occurred());
}

// Width x height, or 0 for an empty image (the engine does nothing when either is < 1).
long long pixelCountOf(int width, int height) {
    if (width < 1 || height < 1) return 0;
    return static_cast<long long>(width) * static_cast<long long>(height);
}

const char *const ARGUMENT_NAMES[ARRAY_ARGUMENT_COUNT] = {"wrapped", "out", "mask"};
const std::size_t ELEMENT_SIZES[ARRAY_ARGUMENT_COUNT] = {sizeof(float), sizeof(float),
                                                         sizeof(unsigned char)};

bool reportEngineStatus(int status, const UnwrapCall &call) {
    switch (status) {
    case PHASEMERGE_OK:
        return true;
    case PHASEMERGE_NO_MEMORY:
        PyErr_NoMemory();
        return false;
    case PHASEMERGE_TOO_LARGE:
        PyErr_Format(PyExc_ValueError,
                     "unwrap2D image of %d x %d pixels is too large: at most %lld pixels "
                     "are supported",
                     call.integers[0], call.integers[1], unwrap2DMaxPixels());
        return false;
    default:
        PyErr_SetString(PyExc_RuntimeError, "unwrap2D: the engine failed unexpectedly");
        return false;
    }
}

// The engine trusts its pointers to hold width x height elements; these are the cases
// where the wrapper can tell that they do not, or that the result would be lost.
bool validateArrays(const UnwrapCall &call) {
    const ArrayArgument &out = call.arrays[1];
    if (out.temporary != nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "unwrap2D argument 1 (out) must be writable memory that cffi can "
                        "pass directly (a cdata 'float[]' or 'float *', or ffi.from_buffer "
                        "of a writable buffer); the result would be lost in a temporary copy");
        return false;
    }
    const long long pixels = pixelCountOf(call.integers[0], call.integers[1]);
    if (pixels == 0) return true;
    if (pixels > unwrap2DMaxPixels()) return reportEngineStatus(PHASEMERGE_TOO_LARGE, call);
    for (int i = 0; i < ARRAY_ARGUMENT_COUNT; ++i) {
        const ArrayArgument &array = call.arrays[i];
        if (array.data == nullptr) {
            PyErr_Format(PyExc_ValueError,
                         "unwrap2D argument %d (%s) is a NULL pointer but the image has "
                         "%lld pixels",
                         i, ARGUMENT_NAMES[i], pixels);
            return false;
        }
        const long long elements =
            array.temporary != nullptr
                ? static_cast<long long>(static_cast<std::size_t>(array.temporaryBytes) /
                                         ELEMENT_SIZES[i])
                : static_cast<long long>(array.knownElements);
        if (elements >= 0 && elements < pixels) {
            PyErr_Format(PyExc_ValueError,
                         "unwrap2D argument %d (%s) holds %lld elements but width x height "
                         "is %d x %d = %lld",
                         i, ARGUMENT_NAMES[i], elements, call.integers[0], call.integers[1],
                         pixels);
            return false;
        }
    }
    return true;
}

constexpr int ENGINE_FAILED = -1;

// No C++ exception may leave through the interpreter's frames.
int runEngine(const UnwrapCall &call) noexcept {
    try {
        return unwrap2DStatus(reinterpret_cast<const float *>(call.arrays[0].data),
                              reinterpret_cast<float *>(call.arrays[1].data),
                              reinterpret_cast<const unsigned char *>(call.arrays[2].data),
                              call.integers[0], call.integers[1], call.integers[2],
                              call.integers[3]);
    } catch (...) {
        return ENGINE_FAILED;
    }
}

// Arguments are converted strictly in order, each failure ending the call with the
// backend's own error; the checks of this wrapper come only after all of them.
bool convertArguments(PyObject *const objects[], UnwrapCall &call) {
    const char *const descriptorNames[ARRAY_ARGUMENT_COUNT] = {"float *", "float *",
                                                               "unsigned char *"};
    const Py_ssize_t descriptorItems[ARRAY_ARGUMENT_COUNT] = {0, 0, 1};
    for (int i = 0; i < ARRAY_ARGUMENT_COUNT; ++i) {
        if (!fetchDescriptor(descriptorItems[i], descriptorNames[i], call.arrays[i].descriptor))
            return false;
        if (!convertArray(objects[i], call.arrays[i])) return false;
    }
    for (int i = 0; i < INTEGER_ARGUMENT_COUNT; ++i) {
        if (!convertInteger(objects[ARRAY_ARGUMENT_COUNT + i], call.integers[i])) return false;
    }
    return true;
}

PyObject *unwrapPhase(PyObject *, PyObject *args) {
    PyObject *objects[ARRAY_ARGUMENT_COUNT + INTEGER_ARGUMENT_COUNT];
    if (!PyArg_ParseTuple(args, "OOOOOOO:unwrap2D", &objects[0], &objects[1], &objects[2],
                          &objects[3], &objects[4], &objects[5], &objects[6]))
        return nullptr;

    UnwrapCall call;
    bool succeeded = convertArguments(objects, call) && validateArrays(call);
    if (succeeded) {
        PyThreadState *thread = PyEval_SaveThread();
        backendEntry<ErrnoEntry>(ENTRY_RESTORE_ERRNO)();
        const int status = runEngine(call);
        backendEntry<ErrnoEntry>(ENTRY_SAVE_ERRNO)();
        PyEval_RestoreThread(thread);
        succeeded = reportEngineStatus(status, call);
    }
    releaseCall(call);
    if (!succeeded) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

// The initialiser's name is PyInit_ followed by the module's name, as the import system
// looks it up.
PyMODINIT_FUNC PHASEMERGE_JOIN(PyInit_, PHASEMERGE_LEGACY_MODULE)(void) {
    PyObject *module = PyModule_Create(&moduleDefinition);
    if (module == nullptr) return nullptr;
    if (!attachBackend()) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
