// numpy's C interface for this module: one API table per extension module, filled by
// import_array in the module's init (the file that defines FAST_KERNELS_IMPORT_ARRAY).
#pragma once

#define PY_ARRAY_UNIQUE_SYMBOL orbisto_fast_kernels_ARRAY_API
// Built against numpy 2 headers, the module still loads on any numpy from 1.23 on; an older
// numpy makes import_array fail with ImportError.
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#ifndef FAST_KERNELS_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
