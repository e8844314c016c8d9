// numpy's C interface for this module: one API table per extension module, filled by
// import_array in the module's init (the file that defines BAR_RESAMPLER_IMPORT_ARRAY).
#pragma once

#define PY_ARRAY_UNIQUE_SYMBOL orbisto_bar_resampler_ARRAY_API
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#ifndef BAR_RESAMPLER_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
