// gfexmd.Recording, bound by the module's initialisation after the live dtypes.
#pragma once

#include <pybind11/pybind11.h>

namespace gfexmd {

void BindRecording(pybind11::module_& m);

}  // namespace gfexmd
